#include "engine/OffsetSource.h"
#include "engine/scratch/PatternReplaySnapshot.h"
#include "engine/scratch/PlatterModel.h"
#include "engine/scratch/ScratchReplayAudio.h"

#include "engine/ClipPlaybackParameters.h"
#include "engine/WarpStretcher.h"

#include <algorithm>
#include <cmath>

namespace quorvalen
{
namespace
{
constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t int64Min = std::numeric_limits<int64_t>::min();

// An input longer than this counts as endless: a start added to it could overflow.
constexpr int64_t maxKnownLengthSamples = (int64_t (1) << 61) - 1;

// A read that loses to the writer this often takes the last consistent
// timing: the rendering thread never waits for the message thread.
constexpr int timingReadAttempts = 4;

// Edge ramps are at most this long: long enough to take the click out of a
// region cut mid-waveform, short enough not to be heard as a fade.
constexpr int64_t maxEdgeRampSamples = 32;

// A stop's span leaves room in the scratch buffer for the interpolator's
// neighbours either side of the positions of one chunk.
constexpr int stopSpanMarginSamples = 8;

int64_t saturatingAdd (int64_t a, int64_t b) noexcept
{
    int64_t sum = 0;
    if (__builtin_add_overflow (a, b, &sum))
        return b > 0 ? int64Max : int64Min;
    return sum;
}

int64_t saturatingSubtract (int64_t a, int64_t b) noexcept
{
    int64_t difference = 0;
    if (__builtin_sub_overflow (a, b, &difference))
        return b < 0 ? int64Max : int64Min;
    return difference;
}

bool isKnownLength (int64_t lengthSamples) noexcept
{
    return lengthSamples <= maxKnownLengthSamples;
}

/** The tempo ratio positions are mapped through: the stretcher's while it
    is active, else 1 (a stretcher at unity passes time through unchanged). */
double mappingTempoRatio (const WarpStretcher* warp) noexcept
{
    return warp != nullptr && warp->isActive() ? WarpStretcher::clampRatio (warp->tempoRatio.load()) : 1.0;
}

int64_t toSourceSamples (int64_t timelineSamples, double tempoRatio) noexcept
{
    return tempoRatio == 1.0 ? timelineSamples : (int64_t) ((double) timelineSamples * tempoRatio);
}

void clear (float* const* channels, int numChannels, int offset, int numSamples) noexcept
{
    if (numSamples > 0)
        for (int channel = 0; channel < numChannels; ++channel)
            std::fill_n (channels[channel] + offset, numSamples, 0.0f);
}

/** Samples [from, from + count) of the prepared audio into each channel at
    the offset; a channel the audio lacks takes its last one, as a mono
    file plays on both sides. */
void copyPrepared (const juce::AudioBuffer<float>& audio, float* const* channels, int numChannels, int destinationOffset,
                   int64_t from, int64_t count) noexcept
{
    const auto lastChannel = audio.getNumChannels() - 1;
    for (int channel = 0; channel < numChannels; ++channel)
        std::copy_n (audio.getReadPointer (std::min (channel, lastChannel), (int) from), count,
                     channels[channel] + destinationOffset);
}

/** Catmull-Rom through span[index - 1 .. index + 2] at fraction t past
    span[index]; indices outside the span take its nearest sample. Exact on
    a straight line, so a ramp read at any speed stays a ramp. */
float catmullRom (const float* span, int spanLength, int64_t index, float t) noexcept
{
    const auto at = [&] (int64_t k) { return span[std::clamp (k, (int64_t) 0, (int64_t) spanLength - 1)]; };
    const auto before = at (index - 1), s0 = at (index), s1 = at (index + 1), s2 = at (index + 2);
    return s0 + 0.5f * t * ((s1 - before)
                            + t * ((2.0f * before - 5.0f * s0 + 4.0f * s1 - s2)
                                   + t * (3.0f * (s0 - s1) + s2 - before)));
}
} // namespace

//==============================================================================
struct OffsetSource::RenderParameters
{
    // Null when absent or unusable (fewer than 2 points, no span, stop off).
    const ClipEnvelope* envelope = nullptr;
    const ClipFadeRegions* fades = nullptr;
    const BackspinSettings* backspin = nullptr;
    const BrakeSettings* brake = nullptr;
    const PatternReplaySnapshot* scratchReplay = nullptr;
    const ScratchReplayAudio* scratchAudio = nullptr;  // only with audio in it
    WarpStretcher* stretcher = nullptr;
    bool reversed = false;
    double tempoRatio = 1.0;  // see mappingTempoRatio
};

struct OffsetSource::Region
{
    int64_t start = 0, inPoint = 0;
    int64_t length = 0;          // source samples; below 1 when unbounded
    bool bounded = false;        // false when the file's length is unknown and no length was given
    int64_t timelineLength = 0;  // the length after stretching
    int64_t end = int64Max;      // timeline sample after the last one; int64Max when unbounded
};

struct OffsetSource::Stop
{
    StopShape shape;
    bool backwards = false;        // a backspin
    int64_t lengthSamples = 0;     // the stop time T, never longer than the region
    int64_t startTimelineSamples = 0;
};

//==============================================================================
OffsetSource::OffsetSource (juce::PositionableAudioSource& inputToUse) : input (inputToUse) {}

OffsetSource::~OffsetSource() = default;

void OffsetSource::setTiming (Timing timing) noexcept
{
    // One writer: odd while the triple is being written, so a reader that
    // saw the same even count before and after read one whole triple.
    timingSequence.fetch_add (1, std::memory_order_relaxed);
    std::atomic_thread_fence (std::memory_order_release);
    startSamples.store (timing.startSamples, std::memory_order_relaxed);
    inPointSamples.store (timing.inPointSamples, std::memory_order_relaxed);
    lengthSamples.store (timing.lengthSamples, std::memory_order_relaxed);
    timingSequence.fetch_add (1, std::memory_order_release);
}

// Sequentially consistent exchanges: the owner advances its reclaimer's
// generation after each one, and that pair (store here, load of another
// variable there) needs one total order; see Reclaimer.
const ClipEnvelope* OffsetSource::setEnvelope (const ClipEnvelope* next) noexcept { return envelope.exchange (next); }
const ClipFadeRegions* OffsetSource::setFades (const ClipFadeRegions* next) noexcept { return fades.exchange (next); }
const BackspinSettings* OffsetSource::setBackspin (const BackspinSettings* next) noexcept { return backspin.exchange (next); }
const BrakeSettings* OffsetSource::setBrake (const BrakeSettings* next) noexcept { return brake.exchange (next); }

const PatternReplaySnapshot* OffsetSource::setScratchReplay (const PatternReplaySnapshot* next) noexcept
{
    return scratchReplay.exchange (next);
}

const ScratchReplayAudio* OffsetSource::setScratchAudio (const ScratchReplayAudio* next) noexcept
{
    return scratchAudio.exchange (next);
}

WarpStretcher* OffsetSource::setStretcher (WarpStretcher* next) noexcept
{
    auto* previous = stretcher.exchange (next);

    // A fresh stretcher knows nothing of the region. The flag covers a new
    // stretcher allocated where a freed one was; the render also re-seeks on
    // any stretcher other than the one it rendered last, which covers a render
    // that was still using the old one when it consumed the flag.
    if (next != nullptr && next != previous)
        warpResyncRequested.store (true);

    return previous;
}

void OffsetSource::setAwaitingStretcher (bool awaiting) noexcept
{
    // Sequentially consistent, as the setters' exchanges: a render that sees
    // the wait over loads the stretcher after it and finds the new one.
    awaitingStretcher.store (awaiting);
}

void OffsetSource::setAwaitingScratchAudio (bool awaiting) noexcept
{
    // As the stretcher's wait: a render that sees it over finds the audio.
    awaitingScratchAudio.store (awaiting);
}

void OffsetSource::setReversed (bool shouldPlayReversed) noexcept
{
    reversed.store (shouldPlayReversed, std::memory_order_release);
}

void OffsetSource::requestWarpResync() noexcept
{
    warpResyncRequested.store (true);
}

//==============================================================================
OffsetSource::Timing OffsetSource::readTiming() const noexcept
{
    for (int attempt = 0; attempt < timingReadAttempts; ++attempt)
    {
        const auto before = timingSequence.load (std::memory_order_acquire);
        if ((before & 1u) != 0)
            continue;

        const Timing timing { startSamples.load (std::memory_order_relaxed),
                              inPointSamples.load (std::memory_order_relaxed),
                              lengthSamples.load (std::memory_order_relaxed) };
        std::atomic_thread_fence (std::memory_order_acquire);

        if (timingSequence.load (std::memory_order_relaxed) == before)
        {
            cachedTiming = timing;
            return timing;
        }
    }

    return cachedTiming;
}

OffsetSource::RenderParameters OffsetSource::loadParameters() const noexcept
{
    RenderParameters parameters;

    if (const auto* e = envelope.load(); e != nullptr && e->isUsable())
        parameters.envelope = e;
    if (const auto* f = fades.load(); f != nullptr && (f->hasFadeIn || f->hasFadeOut))
        parameters.fades = f;
    if (const auto* b = backspin.load(); b != nullptr && b->isOn())
        parameters.backspin = b;
    if (const auto* b = brake.load(); b != nullptr && b->isOn())
        parameters.brake = b;
    parameters.scratchReplay = scratchReplay.load();
    if (const auto* a = scratchAudio.load(); a != nullptr && a->hasAudio())
        parameters.scratchAudio = a;

    parameters.stretcher = stretcher.load();
    parameters.reversed = reversed.load (std::memory_order_acquire);
    parameters.tempoRatio = mappingTempoRatio (parameters.stretcher);
    return parameters;
}

OffsetSource::Region OffsetSource::regionOf (const Timing& timing, double tempoRatio) const noexcept
{
    Region region;
    region.start = timing.startSamples;
    region.inPoint = timing.inPointSamples;
    region.length = timing.lengthSamples;

    if (region.length < 1)
    {
        const int64_t inputLength = input.getTotalLength();
        if (isKnownLength (inputLength) && inputLength > region.inPoint)
            region.length = saturatingSubtract (inputLength, region.inPoint);
    }

    region.timelineLength = tempoRatio == 1.0 ? region.length : stretchedLength (region.length, tempoRatio);
    region.bounded = region.length >= 1 && region.timelineLength >= 1;

    if (region.bounded)
        region.end = saturatingAdd (region.start, region.timelineLength);

    return region;
}

//==============================================================================
void OffsetSource::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    sampleRateHz = sampleRate;
    scratchSamples = std::max (samplesPerBlockExpected, minScratchSamples);
    // Made again by the next render that needs them.
    if (scratch != nullptr && scratch->a.getNumSamples() != scratchSamples)
        scratch.reset();

    input.prepareToPlay (samplesPerBlockExpected, sampleRate);

    if (auto* warp = stretcher.load())
        warp->prepare (samplesPerBlockExpected);
}

void OffsetSource::sizeScratch()
{
    if (scratch != nullptr && scratch->a.getNumSamples() == scratchSamples)
        return;
    if (scratch == nullptr)
        scratch = std::make_unique<Scratch>();
    scratch->a.setSize (maxChannels, scratchSamples);
    scratch->b.setSize (maxChannels, scratchSamples);
}

void OffsetSource::releaseResources()
{
    input.releaseResources();
}

void OffsetSource::setNextReadPosition (juce::int64 newPosition)
{
    const auto distance = newPosition > lastBlockEnd ? newPosition - lastBlockEnd : lastBlockEnd - newPosition;
    const bool isJump = lastBlockEnd < 0 || distance > jumpThresholdSamples;

    position = newPosition;
    const auto timing = readTiming();
    auto* warp = stretcher.load();

    auto sourcePosition = timing.inPointSamples;
    if (newPosition >= timing.startSamples)
        sourcePosition += toSourceSamples (newPosition - timing.startSamples, mappingTempoRatio (warp));
    input.setNextReadPosition (sourcePosition);

    if (isJump)
    {
        discontinuity = true;
        if (warp != nullptr)
            warp->resetRequested = true;
    }
}

juce::int64 OffsetSource::getTotalLength() const
{
    const int64_t inputLength = input.getTotalLength();
    if (! isKnownLength (inputLength))
        return int64Max;

    const auto timing = readTiming();
    const auto tempoRatio = mappingTempoRatio (stretcher.load());
    auto total = timing.startSamples;

    if (inputLength > 0)
        total = saturatingAdd (total, tempoRatio == 1.0 ? inputLength : stretchedLength (inputLength, tempoRatio));

    // The file's tail ends at start + length only for an in-point of 0: a
    // region that begins before the file ends later, and its end must count.
    if (const auto region = regionOf (timing, tempoRatio); region.bounded)
        total = std::max (total, region.end);

    return total;
}

//==============================================================================
void OffsetSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    const auto numSamples = info.numSamples;
    if (info.buffer == nullptr || numSamples < 1)
        return;

    const auto blockStart = position;
    const auto blockEnd = blockStart + numSamples;
    if (awaitingStretcher.load() || awaitingScratchAudio.load())
    {
        // The stretcher that comes re-seeks to the region at its first render.
        info.clearActiveBufferRegion();
        position = blockEnd;
        lastBlockEnd = blockEnd;
        discontinuity = true;
        return;
    }

    const auto parameters = loadParameters();
    const auto region = regionOf (readTiming(), parameters.tempoRatio);
    position = blockEnd;

    if (region.start >= blockEnd || blockStart >= region.end)
    {
        info.clearActiveBufferRegion();
        return;
    }

    // The region is bounded by at least one sample on each side of this
    // block, so at least one sample of it lies inside the block.
    const auto renderStart = std::max (blockStart, region.start);
    const auto renderEnd = std::min (region.end, blockEnd);
    const auto lead = (int) (renderStart - blockStart);
    const auto count = (int) (renderEnd - renderStart);
    const auto numChannels = std::min (info.buffer->getNumChannels(), maxChannels);

    for (int channel = numChannels; channel < info.buffer->getNumChannels(); ++channel)
        info.buffer->clear (channel, info.startSample, numSamples);

    float* destination[maxChannels] {};
    for (int channel = 0; channel < numChannels; ++channel)
        destination[channel] = info.buffer->getWritePointer (channel, info.startSample + lead);

    clear (destination, numChannels, -lead, lead);
    clear (destination, numChannels, count, numSamples - lead - count);

    if (parameters.scratchReplay != nullptr)
    {
        renderScratchReplay (destination, numChannels, renderStart, count, region, *parameters.scratchReplay,
                             parameters.scratchAudio);
        lastRenderedEnd = renderEnd;
        discontinuity = true;  // the stretcher, if any, did not follow the pattern
        applyGainStage (destination, numChannels, renderStart, count, region, parameters);
        lastBlockEnd = blockEnd;
        return;
    }

    // A reversed region has no stop; a backspin wins over a brake.
    Stop stop;
    if (! parameters.reversed && region.bounded)
    {
        if (parameters.backspin != nullptr)
            stop = { parameters.backspin->shape(), true, parameters.backspin->lengthSamples, 0 };
        else if (parameters.brake != nullptr)
            stop = { parameters.brake->shape(), false, parameters.brake->lengthSamples, 0 };

        stop.lengthSamples = std::min (stop.lengthSamples, region.timelineLength);
        stop.startTimelineSamples = region.end - stop.lengthSamples;
    }

    const auto beforeStop = stop.lengthSamples > 0
                              ? (int) std::max ((int64_t) 0, std::min (stop.startTimelineSamples, renderEnd) - renderStart)
                              : count;

    if (beforeStop > 0)
    {
        if (parameters.stretcher != nullptr)
            renderWarped (destination, numChannels, renderStart, beforeStop, region, parameters);
        else
            readSourceRegion (destination, numChannels, renderStart - region.start + region.inPoint, beforeStop,
                              parameters.reversed, region);
    }

    if (beforeStop < count)
    {
        float* stopDestination[maxChannels] {};
        for (int channel = 0; channel < numChannels; ++channel)
            stopDestination[channel] = destination[channel] + beforeStop;

        const auto stopFrom = renderStart + beforeStop;
        renderStop (stopDestination, numChannels, count - beforeStop, stopFrom - stop.startTimelineSamples, stop,
                    region, parameters.tempoRatio);
    }

    lastRenderedEnd = renderEnd;
    discontinuity = false;
    applyGainStage (destination, numChannels, renderStart, count, region, parameters);
    lastBlockEnd = blockEnd;
}

//==============================================================================
void OffsetSource::renderScratchReplay (float* const* destination, int numChannels, int64_t renderStart, int numSamples,
                                        const Region& region, const PatternReplaySnapshot& pattern,
                                        const ScratchReplayAudio* prepared) noexcept
{
    // Where each sample reads is a function of its timeline position alone, so
    // the pattern sounds the same whatever the block boundaries, live or offline.
    sizeScratch();
    auto* const* span = scratch->a.getArrayOfWritePointers();
    const auto spanLimit = (int64_t) scratch->a.getNumSamples();
    const auto fileRateHz = sampleRateHz > 0.0 ? sampleRateHz : 44100.0;

    // The record the platter moves over, [recordStart, recordEnd) in its own
    // samples: the prepared audio whole, or the region's window of the file.
    const auto recordRateHz = prepared != nullptr ? prepared->sampleRateHz : fileRateHz;
    const auto recordStart = prepared != nullptr ? (int64_t) 0 : region.inPoint;
    const auto recordEnd = prepared != nullptr ? (int64_t) prepared->buffer->getNumSamples()
                                               : (region.bounded ? region.inPoint + region.length : int64Max);
    const auto recordSamplesPerTimelineSample = recordRateHz / fileRateHz;

    constexpr int chunkLimit = 256;
    double positions[chunkLimit];
    float amplitudes[chunkLimit];
    double rates[chunkLimit];
    for (int done = 0; done < numSamples;)
    {
        // A chunk's reads fit one span buffer, with the interpolator's taps on either side.
        int n = 0;
        double lowest = 0.0, highest = 0.0;
        for (; n < std::min (chunkLimit, numSamples - done); ++n)
        {
            const auto elapsed = renderStart + done + n - region.start;
            const auto frame = samplePatternAt (pattern, (juce::int64) ((double) elapsed * 1000000.0 / fileRateHz));
            const auto position = (double) recordStart + turnsToSeconds (frame.turns) * recordRateHz;
            const auto lo = n == 0 ? position : std::min (lowest, position);
            const auto hi = n == 0 ? position : std::max (highest, position);
            if (n > 0 && (int64_t) (hi - lo) + 2 * platterSincHalfWidth + 2 > spanLimit)
                break;
            lowest = lo;
            highest = hi;
            positions[n] = position;
            rates[n] = std::abs (frame.velocity) * recordSamplesPerTimelineSample;
            amplitudes[n] = frame.finished ? 0.0f : (float) frame.deckGain * (float) platterMotionGate (frame.velocity);
        }

        const auto spanStart = (int64_t) std::floor (lowest) - platterSincHalfWidth;
        const auto spanLength = std::min ((int64_t) std::floor (highest) + platterSincHalfWidth + 1 - spanStart, spanLimit);
        clear (span, numChannels, 0, (int) spanLength);
        // Only the record holds sound: outside it the taps read silence.
        const auto readFrom = std::max (spanStart, recordStart);
        const auto readTo = std::min (spanStart + spanLength, recordEnd);
        if (readTo > readFrom)
        {
            if (prepared != nullptr)
                copyPrepared (*prepared->buffer, span, numChannels, (int) (readFrom - spanStart), readFrom, readTo - readFrom);
            else
                readInput (span, numChannels, (int) (readFrom - spanStart), readFrom, readTo - readFrom);
        }

        for (int i = 0; i < n; ++i)
            for (int channel = 0; channel < numChannels; ++channel)
                destination[channel][done + i] = amplitudes[i] == 0.0f ? 0.0f
                    : amplitudes[i] * platterSincValue (span[channel], (int) spanLength, positions[i] - (double) spanStart, rates[i]);
        done += n;
    }
}

void OffsetSource::readInput (float* const* channels, int numChannels, int destinationOffset, int64_t sourcePosition,
                              int64_t numSamples) noexcept
{
    // Only the part inside the file is read; the caller cleared the rest.
    auto from = std::max (sourcePosition, (int64_t) 0);
    auto to = sourcePosition + numSamples;

    if (const int64_t inputLength = input.getTotalLength(); isKnownLength (inputLength))
        to = std::min (to, std::max (inputLength, (int64_t) 0));

    if (to <= from)
        return;

    juce::AudioBuffer<float> view (channels, numChannels, destinationOffset + (int) (from - sourcePosition),
                                   (int) (to - from));
    input.setNextReadPosition (from);
    input.getNextAudioBlock (juce::AudioSourceChannelInfo (view));
}

void OffsetSource::readSourceRegion (float* const* channels, int numChannels, int64_t sourcePosition, int numSamples,
                                     bool playReversed, const Region& region) noexcept
{
    clear (channels, numChannels, 0, numSamples);
    const auto offsetInRegion = sourcePosition - region.inPoint;

    if (! playReversed)
    {
        if (! region.bounded)
        {
            readInput (channels, numChannels, 0, sourcePosition, numSamples);
            return;
        }

        const auto first = std::max (offsetInRegion, (int64_t) 0);
        const auto last = std::min (region.length, offsetInRegion + numSamples);
        if (last > first)
            readInput (channels, numChannels, (int) (first - offsetInRegion), region.inPoint + first, last - first);
        return;
    }

    // Backwards needs the region's last sample to start from.
    if (! region.bounded)
        return;

    // Offset r into the region plays source sample inPoint + length - 1 - r:
    // each chunk reads its mirror image forwards into the second scratch and copies it
    // back to front.
    sizeScratch();
    const auto chunkLimit = scratch->b.getNumSamples();
    auto* const* mirrored = scratch->b.getArrayOfWritePointers();

    for (int done = 0; done < numSamples;)
    {
        const auto chunk = std::min (chunkLimit, numSamples - done);
        clear (mirrored, numChannels, 0, chunk);

        const auto mirrorStart = region.length - offsetInRegion - done - chunk;
        const auto first = std::max (mirrorStart, (int64_t) 0);
        const auto last = std::min (region.length, mirrorStart + chunk);
        if (last > first)
            readInput (mirrored, numChannels, (int) (first - mirrorStart), region.inPoint + first, last - first);

        for (int channel = 0; channel < numChannels; ++channel)
            std::reverse_copy (mirrored[channel], mirrored[channel] + chunk, channels[channel] + done);

        done += chunk;
    }
}

void OffsetSource::renderWarped (float* const* destination, int numChannels, int64_t renderStart, int numSamples,
                                 const Region& region, const RenderParameters& parameters) noexcept
{
    auto& warp = *parameters.stretcher;

    // The flag is consumed whatever else holds, so one request causes one re-seek.
    const bool resyncRequested = warpResyncRequested.exchange (false);
    const bool otherStretcher = parameters.stretcher != lastWarpedStretcher;
    lastWarpedStretcher = parameters.stretcher;

    if (resyncRequested || otherStretcher || discontinuity || lastRenderedEnd != renderStart)
    {
        warp.seekPosition = region.inPoint + toSourceSamples (renderStart - region.start, parameters.tempoRatio);
        warp.reseekRequested = true;
    }

    const auto warpChannels = std::min (warp.getNumChannels(), maxChannels);
    sizeScratch();
    auto* const* stretched = scratch->a.getArrayOfWritePointers();

    for (int done = 0; done < numSamples;)
    {
        const auto chunk = std::min (scratch->a.getNumSamples(), numSamples - done);
        clear (stretched, warpChannels, 0, chunk);

        // A reversed warped region stretches the mirrored source.
        warp.render (stretched, chunk, [&] (float* const* channels, int64_t sourcePosition, int frames)
                     { readSourceRegion (channels, warp.getNumChannels(), sourcePosition, frames, parameters.reversed, region); });

        for (int channel = 0; channel < numChannels; ++channel)
        {
            if (warpChannels == 1 || channel < warpChannels)
                std::copy_n (stretched[warpChannels == 1 ? 0 : channel], chunk, destination[channel] + done);
            else
                std::fill_n (destination[channel] + done, chunk, 0.0f);
        }

        done += chunk;
    }
}

void OffsetSource::renderStop (float* const* destination, int numChannels, int numSamples, int64_t firstElapsedSamples,
                               const Stop& stop, const Region& region, double tempoRatio) noexcept
{
    // The stop reads the file directly, never through the stretcher: its
    // speed curve already sets the pitch, and a stretcher would add latency
    // in the middle of the region.
    const auto stopSamples = (double) stop.lengthSamples;
    const auto offsetAtStop = stop.startTimelineSamples - region.start;
    double origin = 0.0, scale = tempoRatio, fastestStep = tempoRatio;

    if (stop.backwards)
    {
        // A backspin that would run past the in-point is slowed uniformly so
        // that it comes to rest exactly there.
        origin = (double) region.inPoint + (double) offsetAtStop * tempoRatio;
        const auto fullDistance = stopDistance (stop.shape, stopSamples, stopSamples) * tempoRatio;
        const auto room = std::max (origin - (double) region.inPoint, 0.0);
        scale = (fullDistance > room && fullDistance > 0.0 ? room / fullDistance : 1.0) * tempoRatio;
        fastestStep = stop.shape.initialSpeed * scale;
    }
    else
    {
        origin = (double) (region.inPoint + toSourceSamples (offsetAtStop, tempoRatio));
    }

    const auto positionAt = [&] (int64_t elapsedSamples)
    {
        const auto travelled = stopDistance (stop.shape, stopSamples, (double) elapsedSamples) * scale;
        return stop.backwards ? std::max (origin - travelled, (double) region.inPoint) : origin + travelled;
    };

    sizeScratch();
    const auto scratchLength = scratch->a.getNumSamples();
    const auto chunkLimit = std::max (1, (int) ((scratchLength - stopSpanMarginSamples) / std::max (fastestStep, 1.0)));
    auto* const* span = scratch->a.getArrayOfWritePointers();

    for (int done = 0; done < numSamples;)
    {
        const auto chunk = std::min (chunkLimit, numSamples - done);
        const auto firstElapsed = firstElapsedSamples + done;
        const auto a = positionAt (firstElapsed), b = positionAt (firstElapsed + chunk - 1);

        auto spanStart = (int64_t) std::floor (std::min (a, b)) - 1;
        if (stop.backwards)
            spanStart = std::max (spanStart, region.inPoint);
        const auto spanLength = (int) std::clamp ((int64_t) std::ceil (std::max (a, b)) - spanStart + 3, (int64_t) 1,
                                                  (int64_t) scratchLength);
        readSourceRegion (span, numChannels, spanStart, spanLength, false, region);

        for (int i = 0; i < chunk; ++i)
        {
            const auto elapsed = firstElapsed + i;
            const auto x = positionAt (elapsed) - (double) spanStart;
            const auto index = (int64_t) std::floor (x);
            const auto fraction = (float) (x - (double) index);
            const auto gain = stopGain (stop.shape, stopSamples, (double) elapsed);

            for (int channel = 0; channel < numChannels; ++channel)
                destination[channel][done + i] = catmullRom (span[channel], spanLength, index, fraction) * gain;
        }

        done += chunk;
    }
}

void OffsetSource::applyGainStage (float* const* destination, int numChannels, int64_t renderStart, int numSamples,
                                   const Region& region, const RenderParameters& parameters) const noexcept
{
    const auto edgeSamples = region.bounded ? std::clamp ((region.end - region.start) / 2, (int64_t) 1, maxEdgeRampSamples)
                                            : (int64_t) 0;
    const auto* gainEnvelope = sampleRateHz > 0.0 ? parameters.envelope : nullptr;
    const auto* fadeRegions = parameters.fades;

    if (gainEnvelope == nullptr && fadeRegions == nullptr && edgeSamples == 0)
        return;

    // An end without a transition fade gets the short ramp instead, so a
    // region cut mid-waveform does not click.
    const bool rampIn = edgeSamples > 0 && (fadeRegions == nullptr || ! fadeRegions->hasFadeIn);
    const bool rampOut = edgeSamples > 0 && (fadeRegions == nullptr || ! fadeRegions->hasFadeOut);
    const auto rampOutSteps = (float) std::max (edgeSamples - 1, (int64_t) 1);
    int64_t envelopeCursor = 0;

    const auto applyOver = [&] (int from, int to)
    {
        for (int i = from; i < to; ++i)
        {
            const auto a = renderStart + i;
            auto gain = 1.0f;

            if (gainEnvelope != nullptr)
                gain *= gainEnvelope->gainAt ((double) (a - region.start) * 1000.0 / sampleRateHz, envelopeCursor);
            if (fadeRegions != nullptr)
                gain *= fadeGainAt (*fadeRegions, a);
            if (rampIn && a < region.start + edgeSamples)
                gain *= (float) (a - region.start) / (float) edgeSamples;
            if (rampOut && a >= region.end - edgeSamples)
                gain *= (float) (region.end - a - 1) / rampOutSteps;

            if (gain != 1.0f)
                for (int channel = 0; channel < numChannels; ++channel)
                    destination[channel][i] *= gain;
        }
    };

    if (gainEnvelope != nullptr || fadeRegions != nullptr)
    {
        applyOver (0, numSamples);
        return;
    }

    // Only the edge ramps: leave the middle of the region untouched.
    const auto rampInEnd = (int) std::clamp (region.start + edgeSamples - renderStart, (int64_t) 0, (int64_t) numSamples);
    const auto rampOutStart = (int) std::clamp (region.end - edgeSamples - renderStart, (int64_t) rampInEnd,
                                                (int64_t) numSamples);
    applyOver (0, rampInEnd);
    applyOver (rampOutStart, numSamples);
}

} // namespace quorvalen
