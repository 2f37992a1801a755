#pragma once

#include "core/OneShotResample.h"
#include "mixdown/MixdownRequest.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>

namespace juce
{
class AudioFormatWriter;
}

namespace quorvalen
{
class LoudnessAnalyser;
class OfflineArrangement;
struct MixdownSnapshot;
struct TpdfDitherStates;

/** What the first pass of a mixdown did. On failure only ok, code and error
    mean anything. */
struct RenderPassResult
{
    bool ok = false;
    MixdownFailureCode code = MixdownFailureCode::io;
    juce::String error;
    juce::int64 framesWritten = 0;  // at the output rate
    double renderedMs = 0.0;        // timeline span written, tail included
    double peakAmp = 0.0;           // after the limiter, before conversion and dither, every frame rendered
    juce::int64 clippedSamples = 0;  // rendered frames with either channel above 1.0, same stage
};

/** Where the pass writes and what it reports. */
struct RenderPassTarget
{
    juce::AudioFormatWriter* writer = nullptr;
    LoudnessAnalyser* analyser = nullptr;  // fed the output before dither; null when loudness is off
    TpdfDitherStates* dither = nullptr;     // the job's generators, shared with the second pass
    /** The writer is the float intermediate of a normalising mixdown. */
    bool floatIntermediate = false;
    /** Names the progress stage "analyze" instead of "render". */
    bool analyzing = false;
    /** MIXDOWN_PROGRESS (percent, stage), at most every 50 ms. May be empty. */
    std::function<void (double percent, const juce::String& stage)> progress;
};

/** Blocks of an offline render, and the master chain's reach into its tail. */
constexpr int renderBlockSamples = 4096;
/** At least this much is rendered after the length (and the user's tail) for
    the send effects to ring out; cut short once they are idle. */
constexpr double minimumEffectTailSeconds = 8.0;

/** The first pass: pulls the arrangement (started at timeline sample 0 on
    the message thread) in blocks of renderBlockSamples at its own rate, as
    live playback pulls it (the mix glue is its clock's), then the master
    volume and the safety limiter of the snapshot, meters, discards what lies
    before the write start (startMs plus the plugin latency), converts to the
    request's rate when it differs, feeds the analyser, dithers a 16-bit
    integer final file, and writes. Each block waits for every audible
    clip's audio without a deadline (OfflineArrangement::renderNextBlock),
    so no clip is missing from the file. Polls `cancel` before every block
    and while a block waits.
    A start at or past the length fails with code invalid.
    Thread: the job's (the only one touching the arrangement meanwhile). */
RenderPassResult runRenderPass (OfflineArrangement& arrangement, const MixdownSnapshot& snapshot,
                                const MixdownRequest& request, const RenderPassTarget& target,
                                const std::atomic<bool>& cancel);

/** The text a start at or past the length fails with. Thread: any. */
juce::String startPastEndText (double startMs, double lengthMs);

/** Streaming stereo rate conversion (libsamplerate, medium-quality sinc)
    that reads exactly the frames it is given. Thread: one at a time. */
class OutputResampler
{
public:
    /** Receives converted interleaved frames; false stops the conversion. */
    using Sink = std::function<bool (const float* interleaved, int frames)>;

    OutputResampler (double inputRateHz, double outputRateHz);

    /** Empty when the converter was made; else libsamplerate's text. */
    const juce::String& getInitError() const noexcept { return initError; }
    double getRatio() const noexcept { return ratio; }

    /** Converts `frames` interleaved stereo frames. False with `error` set
        on a converter failure, or false when the sink refused. */
    bool process (const float* interleaved, int frames, const Sink& sink, juce::String& error);
    /** Ends the input: hands out what the converter still holds. */
    bool flush (const Sink& sink, juce::String& error);

private:
    bool succeeded (const ResampleStep& step, juce::String& error) const;

    double ratio = 1.0;
    ResampleStream stream;
    juce::String initError;
};

} // namespace quorvalen
