#pragma once

#include "mixdown/MixdownRequest.h"

#include <juce_core/juce_core.h>

namespace quorvalen
{
class Replies;
struct LoudnessMeasurement;

/** The events the backend sends about a mixdown. One mixdown runs at a time,
    guarded by Services::mixdownJob: the start sets running (and clears
    cancel) before the job is queued, the job clears running on every exit,
    the cancel request sets cancel only while running.
    Every sender builds its payload afresh, keys in a fixed order.
    Thread: any (the job's thread, or message for refusals). */

/** "MIXDOWN_FAILED" {"code": "invalid", "error": text}: a refused request. */
void sendMixdownRejected (Replies& replies, const juce::String& text);

/** "MIXDOWN_FAILED" {"code": the code's name, "error": text}. */
void sendMixdownFailed (Replies& replies, MixdownFailureCode code, const juce::String& text);

/** Logs the failure (WARN, "mixdown") and sends it: the one way the job reports one. */
void reportMixdownFailure (Replies& replies, MixdownFailureCode code, const juce::String& text);

/** "MIXDOWN_PROGRESS" {"percent", "stage"}, percent clamped to 0..100. */
void sendMixdownProgress (Replies& replies, double percent, const juce::String& stage);

/** What the gain decision and the second pass of a normalising mixdown did;
    all zero when the mixdown only analysed. */
struct AppliedLoudness
{
    double appliedGainDb = 0.0;
    bool limitedByTruePeak = false;
    juce::int64 pass2ClippedSamples = 0;
    double pass2PostGainPeak = 0.0;
};

/** "MIXDOWN_DONE" {"filePath", "durationMs", "loudness", "warning"}:
    "loudness" only when `loudness` is given (null when the mode was off),
    "warning" only when not empty. */
void sendMixdownDone (Replies& replies, const juce::File& outputFile, double durationMs,
                      const LoudnessMeasurement* loudness, const AppliedLoudness& applied,
                      const juce::String& warning);

} // namespace quorvalen
