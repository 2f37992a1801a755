/*
 * Converts beat-repeat regions from beats to sample spans and loops a captured slice of a track's
 * signal wherever the timeline lies inside a span. The builder drops regions it cannot place and
 * hands the rest to a schedule, which sorts them. The processor then walks that list with an index
 * that moves forward while blocks follow on from one another, and finds its place by binary search
 * after a jump or a new schedule. prepare has to come first, since process does nothing while the
 * capacity is zero.
 */
#include "engine/BeatRepeat.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvalen
{
namespace
{
// Positions at or beyond 2^63 samples do not fit the timeline.
constexpr double timelineLimitSamples = 9.223372036854775807e18;

double segmentBeatsFor (const juce::String& division)
{
    if (division == "1/4")
        return 1.0;
    if (division == "1/16")
        return 0.25;
    return 0.5;
}

double positiveOr (double value, double fallback)
{
    // The finite test is needed for infinity, which would pass the comparison with zero.
    return std::isfinite (value) && value > 0.0 ? value : fallback;
}
} // namespace

BeatRepeatSchedule::BeatRepeatSchedule (std::vector<BeatRepeatSpan> spansToUse)
    : spans (std::move (spansToUse))
{
    // The processor steps through the spans by index, so they have to be in timeline order. Spans
    // with equal starts keep the order of their regions.
    std::stable_sort (spans.begin(), spans.end(),
                      [] (const BeatRepeatSpan& a, const BeatRepeatSpan& b) { return a.startSample < b.startSample; });
}

size_t BeatRepeatSchedule::firstSpanEndingAfter (int64_t timelineSample) const noexcept
{
    // The binary search relies on the ends rising along with the starts, which holds as long as
    // spans do not overlap.
    const auto found = std::partition_point (spans.begin(), spans.end(),
                                             [timelineSample] (const BeatRepeatSpan& span) { return span.endSample <= timelineSample; });
    return (size_t) (found - spans.begin());
}

std::unique_ptr<const BeatRepeatSchedule> buildBeatRepeatSchedule (const std::vector<BeatRepeatRegion>& regions,
                                                                   double sampleRateHz, double bpm)
{
    // At 48000 Hz and 120 bpm a beat is 48000 * 60 / 120 = 24000 samples, so a "1/16" segment is
    // 6000.
    const auto samplesPerBeat = positiveOr (sampleRateHz, 44100.0) * 60.0 / positiveOr (bpm, 120.0);

    std::vector<BeatRepeatSpan> spans;
    spans.reserve (regions.size());

    for (const auto& region : regions)
    {
        const auto startSamples = region.startBeat * samplesPerBeat;
        const auto lengthSamples = region.lengthBeats * samplesPerBeat;
        const auto segment = segmentBeatsFor (region.division) * samplesPerBeat;

        // llrint has no defined result for non-finite or too large values, so such regions go
        // before the rounding. The comparison is >= because the limit, as a double, is exactly
        // 2^63, one more than int64_t can hold.
        if (! (std::isfinite (startSamples) && std::isfinite (lengthSamples) && std::isfinite (segment))
            || startSamples >= timelineLimitSamples || lengthSamples >= timelineLimitSamples)
            continue;

        const auto start = (int64_t) std::llrint (startSamples);
        const auto length = (int64_t) std::llrint (lengthSamples);
        // The processor cuts segments to its capacity anyway; this only keeps the cast defined.
        const auto segmentSamples = (int32_t) std::llrint (std::min (segment, (double) std::numeric_limits<int32_t>::max()));

        // Tested after rounding, so a length of 0.4 samples, which becomes 0, is dropped as well.
        if (start < 0 || length <= 0 || segmentSamples <= 0)
            continue;

        // Compares before adding, because start + length could overflow; such a span ends at the
        // largest int64_t instead.
        const auto end = start > std::numeric_limits<int64_t>::max() - length ? std::numeric_limits<int64_t>::max()
                                                                              : start + length;
        spans.push_back ({ start, end, segmentSamples });
    }

    return std::make_unique<const BeatRepeatSchedule> (std::move (spans));
}

//==============================================================================
void BeatRepeatProcessor::prepare (double sampleRateHz)
{
    // At 48000 Hz this is 192000 samples. At least one sample is kept, as process takes a capacity
    // of zero to mean unprepared.
    const auto capacity = std::max ((int) (positiveOr (sampleRateHz, 44100.0) * maxSegmentSeconds), 1);

    if (capacity != capacitySamples || capture.getNumChannels() != capturedChannels)
    {
        capacitySamples = capacity;
        capture.setSize (capturedChannels, capacity);
    }
    // Not cleared: a repeat replays only what it recorded since reset(), so
    // the capture's pages are touched only on a track that repeats.
    reset();
}

void BeatRepeatProcessor::reset() noexcept
{
    activeSpan = nullptr;
    // With no remembered schedule, the next block that brings one searches for its span again,
    // even if its position follows on.
    lastSchedule = nullptr;
    expectedTimelineSample = -1;
    spanIndex = 0;
    segmentSamples = 0;
    capturedSamples = 0;
    playIndex = 0;
    crossfadeSamples = 0;
}

void BeatRepeatProcessor::enterSpan (const BeatRepeatSpan* span) noexcept
{
    activeSpan = span;
    capturedSamples = 0;
    playIndex = 0;
    // The cut to capacity keeps every index into the capture buffer in range. At 44100 Hz and 10
    // bpm a beat is 264600 samples and is cut to 176400.
    segmentSamples = span != nullptr ? std::min (std::max ((int) span->segmentSamples, 1), capacitySamples) : 0;
    // At most half the segment, so the fading tail and the head it blends into do not overlap. A
    // 40-sample segment gets 20, a 6000-sample one gets 32, and a one-sample segment gets none.
    crossfadeSamples = std::min (segmentSamples / 2, seamCrossfadeSamples);
}

void BeatRepeatProcessor::process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples,
                                   int64_t timelineSample, const BeatRepeatSchedule* schedule) noexcept
{
    if (numSamples <= 0 || capacitySamples <= 0)
        return;

    if (schedule != lastSchedule || timelineSample != expectedTimelineSample)
    {
        // activeSpan points into the previous schedule's vector, so it is dropped before the new
        // schedule is used.
        activeSpan = nullptr;
        lastSchedule = schedule;
        spanIndex = schedule != nullptr ? schedule->firstSpanEndingAfter (timelineSample) : 0;
        segmentSamples = capturedSamples = playIndex = crossfadeSamples = 0;
    }
    // Updated before the early returns below, so that blocks without a repeat still count as
    // continuous playback.
    expectedTimelineSample = timelineSample + numSamples;

    if (schedule == nullptr)
        return;

    const auto& spans = schedule->getSpans();

    // Outside every span until after this block: nothing to capture or replay.
    if (activeSpan == nullptr && (spanIndex >= spans.size() || spans[spanIndex].startSample >= timelineSample + numSamples))
        return;

    const auto channels = std::min (buffer.getNumChannels(), capturedChannels);
    float* data[capturedChannels] {};
    float* recorded[capturedChannels] {};
    for (int channel = 0; channel < channels; ++channel)
    {
        data[channel] = buffer.getWritePointer (channel, startSample);
        recorded[channel] = capture.getWritePointer (channel);
    }

    for (int i = 0; i < numSamples; ++i)
    {
        const auto t = timelineSample + i;

        const BeatRepeatSpan* span = nullptr;
        if (spanIndex < spans.size())
        {
            // Stepping on before testing for entry lets touching spans join without a gap: with
            // [0, 100) and [100, 200), sample 100 already belongs to the second.
            if (t >= spans[spanIndex].endSample)
                ++spanIndex;
            if (spanIndex < spans.size() && spans[spanIndex].startSample <= t && t < spans[spanIndex].endSample)
                span = &spans[spanIndex];
        }

        // Spans are told apart by address, so a touching neighbour starts its own capture. A span
        // that ends exactly with a block is left here, on the first sample of the next one.
        if (span != activeSpan)
            enterSpan (span);
        if (span == nullptr)
            continue;

        const auto c = crossfadeSamples;
        const auto seamStart = segmentSamples - c;

        if (capturedSamples < segmentSamples)
        {
            // First pass: record while the live signal plays; its last c samples
            // blend into the start of the recording, where the loop resumes.
            const auto k = capturedSamples;
            for (int channel = 0; channel < channels; ++channel)
            {
                const auto input = data[channel][i];
                // The unblended input is stored, because playback applies the crossfade itself.
                recorded[channel][k] = input;
                if (c > 0 && k >= seamStart)
                    data[channel][i] = input + (recorded[channel][k - seamStart] - input) * ((float) (k - seamStart + 1) / (float) c);
            }
            // The blend has just reached recorded sample c - 1 at full weight, so playback goes on
            // at c. With 6000 samples and c = 32, the fade covers 5968 to 5999 and the loop
            // repeats every 5968 samples.
            if (++capturedSamples == segmentSamples)
                playIndex = c;
        }
        else
        {
            const auto p = playIndex;
            for (int channel = 0; channel < channels; ++channel)
            {
                const auto x = recorded[channel][p];
                data[channel][i] = c > 0 && p >= seamStart
                                     ? (recorded[channel][p - seamStart] - x) * ((float) (p - seamStart + 1) / (float) c) + x
                                     : x;
            }
            // Back to c rather than 0, since the first c samples were already heard inside the
            // fade.
            if (++playIndex == segmentSamples)
                playIndex = c;
        }
    }
}

} // namespace quorvalen
