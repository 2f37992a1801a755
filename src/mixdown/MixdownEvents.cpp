/*
 * Turns the outcome of a mixdown into payload objects and broadcasts them through Replies as
 * progress, done or failed events. Refusals and job failures both end in sendMixdownFailed, so
 * they share one payload shape; only the job's path also writes a log line. Nothing is kept
 * between calls.
 */
#include "mixdown/MixdownEvents.h"

#include "core/Logger.h"
#include "core/Replies.h"
#include "mixdown/LoudnessAnalyser.h"

#include <cmath>
#include <limits>

namespace quorvalen
{
namespace
{
juce::var finiteOrNull (double value)
{
    // A void var stands for null, because JSON has no way to write the minus infinity that the
    // analyser uses for "nothing to measure".
    return std::isfinite (value) ? juce::var (value) : juce::var();
}

// The count is 64-bit but the frontend reads a 32-bit int.
int clampedCount (juce::int64 count)
{
    // Limit first, cast second: 3000000000 becomes 2147483647 instead of wrapping to a negative
    // int, and a negative count becomes 0.
    return (int) juce::jlimit<juce::int64> (0, std::numeric_limits<int>::max(), count);
}

juce::var loudnessPayload (const LoudnessMeasurement& measured, const AppliedLoudness& applied)
{
    auto* p = new juce::DynamicObject();
    // An unmeasurable result can still carry a finite ungated mean, which is sent as a number;
    // readers need the "unmeasurable" flag to tell it from a gated reading.
    p->setProperty ("integratedLufs", measured.silent ? juce::var() : finiteOrNull (measured.integratedLufs));
    p->setProperty ("truePeakDbtp", finiteOrNull (measured.truePeakDbtp));
    p->setProperty ("silent", measured.silent);
    p->setProperty ("unmeasurable", measured.unmeasurable);
    p->setProperty ("gatedBlockCount", measured.gatedBlockCount);
    p->setProperty ("appliedGainDb", applied.appliedGainDb);
    p->setProperty ("limitedByTruePeak", applied.limitedByTruePeak);
    p->setProperty ("pass2ClippedSamples", clampedCount (applied.pass2ClippedSamples));
    p->setProperty ("pass2PostGainPeak", applied.pass2PostGainPeak);
    return juce::var (p);
}
} // namespace

void sendMixdownRejected (Replies& replies, const juce::String& text)
{
    sendMixdownFailed (replies, MixdownFailureCode::invalid, text);
}

void sendMixdownFailed (Replies& replies, MixdownFailureCode code, const juce::String& text)
{
    auto* p = new juce::DynamicObject();
    p->setProperty ("code", mixdownFailureCodeName (code));
    p->setProperty ("error", text);
    replies.broadcast ("MIXDOWN_FAILED", juce::var (p));
}

void reportMixdownFailure (Replies& replies, MixdownFailureCode code, const juce::String& text)
{
    logMessage (logWarn, "mixdown", juce::String ("fail code=") + mixdownFailureCodeName (code) + " msg=" + text);
    sendMixdownFailed (replies, code, text);
}

void sendMixdownProgress (Replies& replies, double percent, const juce::String& stage)
{
    auto* p = new juce::DynamicObject();
    p->setProperty ("percent", juce::jlimit (0.0, 100.0, percent));
    p->setProperty ("stage", stage);
    replies.broadcast ("MIXDOWN_PROGRESS", juce::var (p));
}

void sendMixdownDone (Replies& replies, const juce::File& outputFile, double durationMs,
                      const LoudnessMeasurement* loudness, const AppliedLoudness& applied,
                      const juce::String& warning)
{
    auto* p = new juce::DynamicObject();
    p->setProperty ("filePath", outputFile.getFullPathName());
    p->setProperty ("durationMs", durationMs);
    // Without a measurement the key is left out entirely, not sent as null, and `applied` is then
    // ignored.
    if (loudness != nullptr)
        p->setProperty ("loudness", loudnessPayload (*loudness, applied));
    if (warning.isNotEmpty())
        p->setProperty ("warning", warning);
    replies.broadcast ("MIXDOWN_DONE", juce::var (p));
}

} // namespace quorvalen
