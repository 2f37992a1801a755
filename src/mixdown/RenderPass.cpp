/*
 * Renders the arrangement in blocks into an audio writer. Each block passes through master volume,
 * limiter and meters in that order, loses the frames before the write start, and goes to
 * BlockWriter, either directly or through OutputResampler. BlockWriter is the sink in both cases,
 * and its error text tells a failed write from a failed conversion. Positions and spans count
 * samples at the arrangement's rate, framesWritten counts frames at the requested one. The
 * resampler may keep frames back between blocks, so it is flushed after the loop.
 */
#include "mixdown/RenderPass.h"

#include "core/Logger.h"
#include "core/ProgressThrottle.h"
#include "engine/OfflineArrangement.h"
#include "engine/SafetyLimiter.h"
#include "engine/SendEffects.h"
#include "mixdown/LoudnessAnalyser.h"
#include "mixdown/MixdownSnapshot.h"
#include "mixdown/TpdfDither.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <limits>

namespace quorvalen
{
namespace
{
constexpr int resamplerMarginFrames = 16;

RenderPassResult failure (MixdownFailureCode code, const juce::String& text)
{
    RenderPassResult result;
    result.code = code;
    result.error = text;
    return result;
}

juce::int64 roundedSamples (double value) noexcept
{
    return (juce::int64) std::llround (value);
}

/** The pass's spans in render-rate samples: all of it starts at timeline
    sample 0, what lies before writeStart is rendered and discarded. */
struct RenderSpans
{
    juce::int64 length = 0;
    juce::int64 total = 0;
    // From here on only the effects' ring-out is left, and the loop may stop early.
    juce::int64 endBeforeEffectTail = 0;
    juce::int64 writeStart = 0;
};

// At 48000 Hz, with a length of 10000 ms, a start of 2000 ms, 512 samples of latency, a 1 s user
// tail and no delay, the effect tail is the 8 s minimum, 384000 samples. That gives length 480000,
// total 912512, endBeforeEffectTail 528512 and writeStart 96512.
RenderSpans measureSpans (const MixdownSnapshot& snapshot, const MixdownRequest& request, double rateHz, int latencySamples)
{
    const double perMs = rateHz / 1000.0;
    const double delayMs = delayTimeMsForNoteValue (snapshot.delayNoteValue, snapshot.bpm);
    const double delayTail = snapshot.delayMix > 1.0e-7f ? delayTailSeconds (delayMs, snapshot.delayFeedback) : 0.0;
    const auto effectTail = (juce::int64) std::ceil (std::max (delayTail, minimumEffectTailSeconds) * rateHz);
    const auto userTail = roundedSamples (juce::jlimit (0.0, 60.0, request.tailSeconds) * rateHz);

    RenderSpans spans;
    spans.length = roundedSamples (request.lengthMs * perMs);
    spans.total = spans.length + latencySamples + userTail + effectTail;
    spans.endBeforeEffectTail = spans.total - effectTail;
    // Plugin output arrives late by the latency, so the write start moves by as much to keep the
    // file aligned with the timeline. A sum below 0, from a negative start, is held at 0.
    spans.writeStart = juce::jlimit<juce::int64> (0, std::max<juce::int64> (spans.total, 0),
                                                  latencySamples + roundedSamples (request.startMs * perMs));
    return spans;
}

bool isUnity (float gain) noexcept
{
    const auto difference = std::abs (gain - 1.0f);
    return difference <= std::numeric_limits<float>::min()
           || difference <= std::numeric_limits<float>::epsilon() * std::max (1.0f, std::abs (gain));
}

/** Hands interleaved output to the writer: de-interleaved, analysed, dithered. */
class BlockWriter
{
public:
    BlockWriter (const RenderPassTarget& target, bool ditherOn, int capacityFrames)
        : target (target), ditherOn (ditherOn), capacity (capacityFrames),
          left ((size_t) capacityFrames), right ((size_t) capacityFrames)
    {
    }

    bool write (const float* interleaved, int frames)
    {
        // An empty block is a success: false would stop the caller's conversion.
        if (frames < 1)
            return true;
        // Refused before the copy, which would otherwise run past the end of left and right.
        if (frames > capacity)
            return fail ("Resampler produced an oversized output block.");
        for (int i = 0; i < frames; ++i)
        {
            left[(size_t) i] = interleaved[2 * i];
            right[(size_t) i] = interleaved[2 * i + 1];
        }
        const float* channels[] = { left.data(), right.data() };
        if (target.analyser != nullptr)
            target.analyser->process (channels, 2, frames);
        // Dither changes left and right in place, so it has to follow the analyser, which measures
        // the undithered signal.
        if (ditherOn && target.dither != nullptr)
            addTpdfDither (left.data(), right.data(), frames, *target.dither);
        if (! target.writer->writeFromFloatArrays (channels, 2, frames))
            return fail ("Writer failed mid-stream.");
        framesWritten += frames;
        return true;
    }

    juce::String error;
    juce::int64 framesWritten = 0;

private:
    bool fail (const juce::String& text)
    {
        error = text;
        return false;
    }

    const RenderPassTarget& target;
    const bool ditherOn;
    const int capacity;
    std::vector<float> left, right;
};

/** Left and right peaks of the block, the clipped frames counted. */
void meterAndInterleave (const juce::AudioBuffer<float>& mix, int frames, float* interleaved, RenderPassResult& result) noexcept
{
    const float* left = mix.getReadPointer (0);
    const float* right = mix.getReadPointer (1);
    float peakLeft = 0.0f, peakRight = 0.0f;
    for (int i = 0; i < frames; ++i)
    {
        const auto l = std::abs (left[i]), r = std::abs (right[i]);
        peakLeft = std::max (peakLeft, l);
        peakRight = std::max (peakRight, r);
        // A frame with both channels over counts once, and a sample of exactly 1.0 does not count.
        if (l > 1.0f || r > 1.0f)
            ++result.clippedSamples;
        interleaved[2 * i] = left[i];
        interleaved[2 * i + 1] = right[i];
    }
    result.peakAmp = std::max ({ result.peakAmp, (double) peakLeft, (double) peakRight });
}

/** About every five seconds of audio: where the render is and how loud. */
void logBlock (juce::int64 block, juce::int64 position, const juce::AudioBuffer<float>& mix, int frames)
{
    if (! isLogged (logDebug))
        return;
    logMessage (logDebug, "mixdown", "block=" + juce::String (block) + " projectFrame=" + juce::String (position)
                                         + " peakL=" + juce::String (mix.getMagnitude (0, 0, frames), 4)
                                         + " peakR=" + juce::String (mix.getMagnitude (1, 0, frames), 4));
}

bool ditherWanted (const RenderPassTarget& target, const MixdownRequest& request)
{
    // The float intermediate gets no dither here, as the second pass makes the 16-bit file and
    // dithers then.
    return ! target.floatIntermediate && request.dither && request.bitDepth == 16 && ! target.writer->isFloatingPoint();
}

} // namespace

juce::String startPastEndText (double startMs, double lengthMs)
{
    return "Mixdown start (" + juce::String (startMs, 1) + " ms) is at or past the end of the mixdown ("
           + juce::String (lengthMs, 1) + " ms).";
}

RenderPassResult runRenderPass (OfflineArrangement& arrangement, const MixdownSnapshot& snapshot,
                                const MixdownRequest& request, const RenderPassTarget& target,
                                const std::atomic<bool>& cancel)
{
    jassert (target.writer != nullptr);
    const double rateHz = arrangement.getSampleRateHz();
    auto& busGraph = arrangement.getGraph().getBusGraph();
    const auto spans = measureSpans (snapshot, request, rateHz, busGraph.getMaximumPluginLatencySamples());
    // Compared in rounded samples, not milliseconds: at 48000 Hz, a start of 999.995 ms against a
    // length of 1000 ms rounds to 48000 and fails. A length of 0 fails too, whatever the start.
    if (roundedSamples (std::max (request.startMs, 0.0) * rateHz / 1000.0) >= spans.length)
        return failure (MixdownFailureCode::invalid, startPastEndText (request.startMs, request.lengthMs));

    std::unique_ptr<OutputResampler> resampler;
    if ((double) request.sampleRate != rateHz)
    {
        resampler = std::make_unique<OutputResampler> (rateHz, (double) request.sampleRate);
        if (resampler->getInitError().isNotEmpty())
            return failure (MixdownFailureCode::invalid, "Cannot init output resampler: " + resampler->getInitError());
    }

    SafetyLimiter limiter { snapshot.safetyLimiterEnabled };
    limiter.prepare (rateHz);
    const float masterVolume = juce::jlimit (0.0f, 1.0f, snapshot.masterVolume);
    const bool volumeApplies = ! isUnity (masterVolume);

    const int blockSize = std::min (renderBlockSamples, arrangement.getBlockSizeSamples());
    juce::AudioBuffer<float> mix (2, blockSize);
    std::vector<float> interleaved ((size_t) blockSize * 2, 0.0f);
    const auto ratio = (double) request.sampleRate / rateHz;
    // At twice the rate a 4096-frame block needs 8192 + 16 = 8208 frames. When the output rate is
    // lower the ratio counts as 1, giving 4112.
    BlockWriter writer (target, ditherWanted (target, request),
                        (int) std::ceil (std::max (ratio, 1.0) * blockSize) + resamplerMarginFrames);
    const auto write = [&writer] (const float* frames, int count) { return writer.write (frames, count); };

    RenderPassResult result;
    // At 48000 Hz this is 58 blocks. It is at least 1, since the loop takes the block number
    // modulo this value.
    const auto logEveryBlocks = std::max<juce::int64> (1, (juce::int64) (rateHz * 5.0 / renderBlockSamples));
    const juce::String stage = target.floatIntermediate ? "normalize-pass1" : (target.analyzing ? "analyze" : "render");
    // A normalising mixdown keeps the rest of the scale for its second pass, which reports from
    // 46.
    const double percentSpan = target.floatIntermediate ? 45.0 : 90.0;
    ProgressThrottle progress;
    juce::String converterError;
    bool converterFailed = false;

    juce::int64 position = 0;
    for (juce::int64 block = 0; position < spans.total; ++block)
    {
        juce::ScopedNoDenormals noDenormals;
        if (cancel.load())
            return failure (MixdownFailureCode::cancelled, "Cancelled.");

        const int n = (int) std::min<juce::int64> (spans.total - position, blockSize);
        mix.clear();
        // Waits for every clip's audio, however long: a gap must not pass for a mix.
        if (! arrangement.renderNextBlock (juce::AudioSourceChannelInfo (&mix, 0, n), cancel))
            return failure (MixdownFailureCode::cancelled, "Cancelled.");
        // A file that went away since the render began leaves a gap as well.
        if (auto gap = arrangement.describeUnreadSource(); gap.isNotEmpty())
            return failure (MixdownFailureCode::decode, gap);
        if (volumeApplies)
            mix.applyGain (0, n, masterVolume);
        // Comes after the volume, so the limiter sees the level that gets written. It also runs
        // over frames that are discarded below, so its processing is unbroken when the first
        // written frame arrives.
        limiter.process (mix, 0, n);
        meterAndInterleave (mix, n, interleaved.data(), result);

        if (block % logEveryBlocks == 0)
            logBlock (block, position, mix, n);
        // With writeStart 96512 and blocks of 4096, the block at 94208 skips 2304 frames and
        // writes 1792. Blocks wholly before the write start skip all n frames, and for later ones
        // the negative difference is clamped to 0.
        const auto skip = (int) std::clamp<juce::int64> (spans.writeStart - position, 0, n);
        if (skip < n)
        {
            const float* first = interleaved.data() + 2 * skip;
            const bool written = resampler != nullptr ? resampler->process (first, n - skip, write, converterError)
                                                      : write (first, n - skip);
            if (! written)
            {
                // With no writer error the converter itself failed, as BlockWriter sets its error
                // whenever it returns false.
                converterFailed = writer.error.isEmpty();
                break;
            }
        }
        position += n;

        // Idle effects end the render only once length, latency and user tail are through. Earlier
        // they may be silent just because nothing has fed them yet.
        if (position >= spans.endBeforeEffectTail && busGraph.areSendEffectsIdle())
            break;
        if (target.progress && progress.isDue())
            target.progress ((double) position / (double) std::max<juce::int64> (spans.total, 1) * percentSpan, stage);
    }

    if (writer.error.isNotEmpty())
        return failure (MixdownFailureCode::io, writer.error);
    if (converterFailed)
        return failure (MixdownFailureCode::invalid,
                        "Final resample failed: " + (converterError.isNotEmpty() ? converterError : juce::String ("unknown")));
    // Without the flush, frames still held in the converter would be missing from the end of the
    // file. The sink can refuse here too, so the writer's error is again checked first.
    if (resampler != nullptr && ! resampler->flush (write, converterError))
    {
        if (writer.error.isNotEmpty())
            return failure (MixdownFailureCode::io, writer.error);
        return failure (MixdownFailureCode::invalid,
                        "Final resample flush failed: " + (converterError.isNotEmpty() ? converterError : juce::String ("unknown")));
    }

    result.ok = true;
    result.code = MixdownFailureCode::io;
    result.framesWritten = writer.framesWritten;
    // For a position of 912512 and a writeStart of 96512 at 48000 Hz, 816000 samples make 17000
    // ms.
    result.renderedMs = (double) std::max<juce::int64> (0, position - spans.writeStart) / (rateHz / 1000.0);
    return result;
}

// The class declares ratio before stream, so it is already set when stream's constructor reads it.
OutputResampler::OutputResampler (double inputRateHz, double outputRateHz)
    : ratio (outputRateHz / inputRateHz), stream (2, ResampleConverter::mediumSinc, ratio, resamplerMarginFrames)
{
    if (stream.getInitError() != 0)
        initError = resampleErrorText (stream.getInitError());
}

bool OutputResampler::process (const float* interleaved, int frames, const Sink& sink, juce::String& error)
{
    return succeeded (stream.push (interleaved, frames, [&sink] (const float* out, long count) { return sink (out, (int) count); }),
                      error);
}

bool OutputResampler::flush (const Sink& sink, juce::String& error)
{
    return succeeded (stream.finish ([&sink] (const float* out, long count) { return sink (out, (int) count); }), error);
}

// A sink's refusal is no converter error: the text stays as it was, and runRenderPass looks at the
// writer's error instead.
bool OutputResampler::succeeded (const ResampleStep& step, juce::String& error) const
{
    if (step.error != 0)
        error = resampleErrorText (step.error);
    return step.succeeded();
}

} // namespace quorvalen
