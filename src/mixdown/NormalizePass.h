#pragma once

#include "mixdown/ExportWriters.h"
#include "mixdown/LoudnessAnalyser.h"
#include "mixdown/MixdownRequest.h"

#include <juce_core/juce_core.h>

#include <atomic>

namespace quorvalen
{
class Replies;
struct TpdfDitherStates;

/** What the second pass of a normalising mixdown did. On failure only ok,
    code and error mean anything. */
struct NormalizePassResult
{
    bool ok = false;
    MixdownFailureCode code = MixdownFailureCode::io;
    juce::String error;
    juce::int64 framesWritten = 0;
    juce::int64 clippedSamples = 0;  // frames with either channel above 1.0 after the gain, before dither
    double postGainPeak = 0.0;       // largest absolute sample after the gain, before dither
    LoudnessMeasurement measurement;  // the first pass's analysis at the applied gain
};

/** The final file's sample format: bits per sample and, for a 32-bit WAV, float. */
struct FinalSampleFormat
{
    int bitDepth = 16;
    SampleKind sampleKind = SampleKind::integral;
};

/** The second pass: reads the first pass's 32-bit float WAV `intermediate`
    back in 4096-frame blocks, applies `gainDb` without limiting (samples
    above 1.0 are counted and written as they are), dithers when the final
    file is 16-bit integer and the request asks for it, and writes the
    request's format to `output` through createExportWriter (`encoder` is the
    `lame` program for MP3, else empty), creating `output` (its name must be
    free). Sends MIXDOWN_PROGRESS from 46 to 92 and polls `cancel` before
    every block and while the encoder runs. Every path out deletes
    `intermediate`; `output` stays only on success, its every byte written,
    flushed to disk and closed (closeExportWriter): a full disk at any write
    fails the pass with code "io".
    Thread: the mixdown job's. */
NormalizePassResult runNormalizePass (const juce::File& intermediate, const juce::File& output,
                                      const MixdownRequest& request, const juce::File& encoder,
                                      const FinalSampleFormat& finalFormat, double gainDb,
                                      const LoudnessAnalyser& analyser, TpdfDitherStates& ditherStates,
                                      Replies& replies, const std::atomic<bool>& cancel);

} // namespace quorvalen
