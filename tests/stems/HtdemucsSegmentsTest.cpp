/*
 * Tests how a long mixture is cut into overlapping segments, run through a model and blended back
 * with triangular weights. The helper arithmetic is pinned first; then separateInSegments runs
 * with fake models that read a slot's input and write the same slot's output. ScalingModel has an
 * answer known in advance, while RampModel is compared with plainBlend, a direct computation of
 * the same blend. Buffers are filled beforehand with NaN or a wrong constant, so that reading
 * leftovers shows up in the result.
 */
#include "stems/HtdemucsSegments.h"

#include "stems/StemWorker.h"

#include "support/ParamNames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace quorvalen
{
namespace
{
TEST (HtdemucsSegments, WeightsRiseToOneInTheMiddleAndFallToAlmostZeroAtBothEnds)
{
    const auto weights = triangularSegmentWeights();
    ASSERT_EQ (weights.size(), (size_t) htdemucsSegmentSamples);
    // The length is even, 343980, so the peak of 1 falls on two neighbours, 171989 and 171990. The
    // ends are small but not zero, which keeps the weight sum positive even where a single
    // segment's edge covers a sample.
    EXPECT_FLOAT_EQ (weights.front(), 1.0f / 171990);
    EXPECT_FLOAT_EQ (weights.back(), 1.0f / 171990);
    EXPECT_FLOAT_EQ (weights[171989], 1.0f);
    EXPECT_FLOAT_EQ (weights[171990], 1.0f);
}

TEST (HtdemucsSegments, StrideShiftsAndCountsFollowTheOverlapAndPasses)
{
    // The stride is the part of a segment that does not overlap: 343980 * 0.75 = 257985, and
    // 343980 * 0.9 = 309582.
    EXPECT_EQ (segmentStrideSamples (0.25), 257985);
    EXPECT_EQ (segmentStrideSamples (0.1), 309582);
    // Overlap is held to 0.95 at most, since a stride of zero would never advance. A negative
    // overlap acts as none, so segments lie end to end.
    EXPECT_EQ (segmentStrideSamples (2.0), segmentStrideSamples (0.95));
    EXPECT_EQ (segmentStrideSamples (-1.0), htdemucsSegmentSamples);

    EXPECT_EQ (htdemucsShiftOffsets (1, 22050), std::vector<int> { 0 });
    EXPECT_EQ (htdemucsShiftOffsets (0, 22050), std::vector<int> { 0 });
    EXPECT_EQ (htdemucsShiftOffsets (2, 22050), (std::vector<int> { 0, 11025 }));
    // Offsets divide the range evenly and round down: 22050 / 4 is 5512.5, giving 5512, and three
    // quarters give 16537. Over a range of two samples only two distinct offsets exist, so four
    // passes shrink to two.
    EXPECT_EQ (htdemucsShiftOffsets (4, 22050), (std::vector<int> { 0, 5512, 11025, 16537 }));
    EXPECT_EQ (htdemucsShiftOffsets (4, 2), (std::vector<int> { 0, 1 }));

    // A segment starts at every multiple of the stride below the padded length: 0 and 257985 for
    // 441000 samples. The largest of the four shifts pads that to 457537, still two starts, hence
    // 2 * 4 = 8.
    EXPECT_EQ (htdemucsSegmentCount (441000, 257985, { 0 }), 2);
    EXPECT_EQ (htdemucsSegmentCount (441000, 257985, htdemucsShiftOffsets (4, 22050)), 8);
    // Exactly one segment long, yet there are two: the count follows the starts, and 257985 still
    // lies inside the source.
    EXPECT_EQ (htdemucsSegmentCount (343980, 257985, { 0 }), 2);

    EXPECT_EQ (htdemucsSourceIndex ("drums"), 0);
    EXPECT_EQ (htdemucsSourceIndex ("bass"), 1);
    EXPECT_EQ (htdemucsSourceIndex ("other"), 2);
    EXPECT_EQ (htdemucsSourceIndex ("vocals"), 3);
    // An unknown name falls back to the vocals index.
    EXPECT_EQ (htdemucsSourceIndex ("guitar"), 3);
}

/** A model that scales each source of the segment by its own gain and keeps
    the samples past the valid ones at a marker no blend may use. */
struct ScalingModel
{
    // Each source has a different gain, so picking the wrong source changes the result.
    static constexpr float gains[htdemucsSourceCount] = { 0.1f, 0.2f, 0.3f, 0.4f };
    HtdemucsBuffers& buffers;
    int runs = 0;

    void operator() (int slot)
    {
        ++runs;
        const auto& input = buffers.slots[(size_t) slot].input;
        auto& output = buffers.slots[(size_t) slot].output;
        for (int source = 0; source < htdemucsSourceCount; ++source)
            for (int channel = 0; channel < 2; ++channel)
            {
                const float* in = input.data() + (size_t) channel * htdemucsSegmentSamples;
                // Output is laid out by source, then channel, each a full segment long: the right
                // channel of source 1 begins at (1 * 2 + 1) = 3 segments in.
                float* out = output.data() + ((size_t) source * 2 + (size_t) channel) * htdemucsSegmentSamples;
                for (int k = 0; k < htdemucsSegmentSamples; ++k)
                    out[k] = gains[source] * in[k];
            }
    }
};

/** A model whose every source is its gain times the input plus a ramp over
    the segment, so a segment placed or weighted wrong gives other numbers. */
struct RampModel
{
    static constexpr float gains[htdemucsSourceCount] = { 0.1f, 0.2f, 0.3f, 0.4f };
    HtdemucsBuffers& buffers;

    // Runs from 0 at the segment's start to almost 0.01 * (source + 1) at its end; source 2 gives
    // 0.015 in the middle. Overlapping segments therefore disagree about the same sample, so their
    // weights affect the blend, which they do not when the model only scales.
    static float ramp (int source, int k) { return 0.01f * (float) (source + 1) * (float) k / (float) htdemucsSegmentSamples; }

    void operator() (int slot)
    {
        const auto& input = buffers.slots[(size_t) slot].input;
        auto& output = buffers.slots[(size_t) slot].output;
        for (int source = 0; source < htdemucsSourceCount; ++source)
            for (int channel = 0; channel < 2; ++channel)
            {
                const float* in = input.data() + (size_t) channel * htdemucsSegmentSamples;
                float* out = output.data() + ((size_t) source * 2 + (size_t) channel) * htdemucsSegmentSamples;
                for (int k = 0; k < htdemucsSegmentSamples; ++k)
                    out[k] = gains[source] * in[k] + ramp (source, k);
            }
    }
};

/** The blend worked out the plain way, in float: per pass, every segment's
    weighted output summed over the whole padded length first, then divided
    by the summed weights; the passes added in order and the total scaled by
    one over their count. */
juce::AudioBuffer<float> plainBlend (const juce::AudioBuffer<float>& mixture, int stride, const std::vector<int>& shifts, int source)
{
    const auto weights = triangularSegmentWeights();
    const int n = mixture.getNumSamples();
    juce::AudioBuffer<float> result (2, n);
    result.clear();
    for (size_t pass = 0; pass < shifts.size(); ++pass)
    {
        // A pass with a shift sees the mixture preceded by that many silent samples, which moves
        // the segment borders relative to the sound.
        const int shift = shifts[pass], padded = n + shift;
        std::vector<float> sums[2] = { std::vector<float> ((size_t) padded), std::vector<float> ((size_t) padded) };
        std::vector<float> weightSum ((size_t) padded);
        for (int start = 0; start < padded; start += stride)
        {
            // The last segment may be short: with 441000 samples and no shift, the one starting at
            // 257985 covers 183015.
            const int length = std::min (padded - start, htdemucsSegmentSamples);
            for (int k = 0; k < length; ++k)
            {
                const int i = start + k - shift;
                for (int channel = 0; channel < 2; ++channel)
                {
                    const float in = i >= 0 ? mixture.getSample (channel, i) : 0.0f;
                    // The result is compared bit for bit, so the order and float precision of
                    // these operations are part of the expectation. Regrouping them can change the
                    // last bits.
                    sums[channel][(size_t) (start + k)] += weights[(size_t) k] * (RampModel::gains[source] * in + RampModel::ramp (source, k));
                }
                weightSum[(size_t) (start + k)] += weights[(size_t) k];
            }
        }
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < n; ++i)
            {
                const float w = weightSum[(size_t) (i + shift)];
                const float share = w > 0.0f ? sums[channel][(size_t) (i + shift)] / w : 0.0f;
                // The first pass is assigned, not added to the cleared buffer: 0 + -0 gives +0, a
                // difference that a byte comparison would see.
                float total = pass == 0 ? share : result.getSample (channel, i) + share;
                // Scaling happens once, after the last pass, by multiplying with the reciprocal;
                // dividing by three could round differently. A single pass is left unscaled.
                if (pass + 1 == shifts.size() && pass > 0)
                    total *= 1.0f / (float) shifts.size();
                result.setSample (channel, i, total);
            }
    }
    return result;
}

struct SegmentingCase
{
    const char* name;
    // The segment count is the total over all passes, not the count for one.
    int numSamples, stride, passes, segments;
};

class SeparateInSegments : public testing::TestWithParam<SegmentingCase> {};

TEST_P (SeparateInSegments, GivesTheModelsOwnSourceForEverySampleOnce)
{
    const auto& c = GetParam();
    // A different noise per channel, so a swapped or shifted channel cannot pass.
    juce::Random random (c.numSamples);
    juce::AudioBuffer<float> mixture (2, c.numSamples);
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < c.numSamples; ++i)
            mixture.setSample (channel, i, random.nextFloat() * 2.0f - 1.0f + (float) channel);

    const auto weights = triangularSegmentWeights();
    // Buffers as a longer earlier stem left them: nothing may be read before
    // this separation writes it.
    constexpr float stale = std::numeric_limits<float>::quiet_NaN();
    HtdemucsBuffers buffers;
    for (auto& slot : buffers.slots)
        for (auto* used : { &slot.input, &slot.output })
            std::fill (used->begin(), used->end(), stale);
    for (auto* sums : { &buffers.sumLeft, &buffers.sumRight, &buffers.sumWeight })
        sums->assign ((size_t) c.numSamples + htdemucsMaxShiftSamples + 1000, stale);
    // Starts longer than the mixture, so the separation has to shrink it to the right length
    // itself.
    juce::AudioBuffer<float> result (2, c.numSamples + 1000);
    for (int channel = 0; channel < 2; ++channel)
        juce::FloatVectorOperations::fill (result.getWritePointer (channel), stale, result.getNumSamples());
    ScalingModel model { buffers };
    HtdemucsSegmenting segmenting;
    segmenting.stride = c.stride;
    segmenting.shifts = htdemucsShiftOffsets (c.passes, htdemucsMaxShiftSamples);
    // Index 1 is the source ScalingModel scales by 0.2, the factor expected below.
    segmenting.sourceIndex = htdemucsSourceIndex ("bass");
    segmenting.weights = &weights;
    int reported = 0;
    // What the result holds of each range when it is said to be final, and
    // where the ranges lie: they must tile the result in order, and no
    // sample may change after its range was handed on.
    std::vector<std::pair<int, int>> ranges;
    juce::AudioBuffer<float> atFinalising (2, c.numSamples);
    StemWorker helper;
    SegmentCallbacks callbacks;
    // Passed by reference so that the run counter checked below belongs to this model and not to a
    // copy.
    callbacks.runModel = std::ref (model);
    callbacks.segmentDone = [&] { ++reported; };
    // Takes a snapshot of the range at the moment it is declared final, to compare with the
    // finished result later.
    callbacks.finalised = [&] (int from, int to)
    {
        ranges.emplace_back (from, to);
        for (int channel = 0; channel < 2; ++channel)
            atFinalising.copyFrom (channel, from, result, channel, from, to - from);
    };
    separateInSegments (mixture, segmenting, buffers, result, callbacks, helper);

    EXPECT_EQ (model.runs, c.segments);
    EXPECT_EQ (reported, c.segments);
    ASSERT_EQ (result.getNumSamples(), c.numSamples);
    int wrong = 0;  // NaN included
    // Every segment offers 0.2 times the input for a sample, so the weighted average is the same
    // whatever the weights, apart from rounding. The comparison is negated because NaN fails every
    // less-than test and must count as wrong.
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < c.numSamples; ++i)
            wrong += ! (std::abs (result.getSample (channel, i) - 0.2f * mixture.getSample (channel, i)) < 1.0e-5f);
    EXPECT_EQ (wrong, 0);

    ASSERT_FALSE (ranges.empty());
    EXPECT_EQ (ranges.front().first, 0);
    EXPECT_EQ (ranges.back().second, c.numSamples);
    // Each range must be non-empty and begin where the previous one ended, which together with the
    // two end checks rules out gaps and overlaps.
    for (size_t i = 0; i < ranges.size(); ++i)
    {
        EXPECT_LT (ranges[i].first, ranges[i].second);
        if (i > 0)
            EXPECT_EQ (ranges[i].first, ranges[i - 1].second);
    }
    int changedLater = 0;
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < c.numSamples; ++i)
            changedLater += atFinalising.getSample (channel, i) != result.getSample (channel, i);
    EXPECT_EQ (changedLater, 0);
}

// In the deepest case the unshifted pass has five starts, 0 to 400000, and each of the two shifted
// passes pads the length past 500000 and gains a sixth: 5 + 6 + 6 = 17. These cases also drive the
// bit-for-bit test below, since it shares the fixture.
INSTANTIATE_TEST_SUITE_P (Cases, SeparateInSegments,
                          testing::Values (SegmentingCase { "ShorterThanASegment", 1000, 257985, 1, 1 },
                                           SegmentingCase { "OneSegmentAndAQuarter", 343980, 257985, 1, 2 },
                                           SegmentingCase { "TenSecondsFourPasses", 441000, 257985, 4, 8 },
                                           SegmentingCase { "FastOverlap", 700000, 309582, 1, 3 },
                                           SegmentingCase { "TwoPassesOneSample", 1, 257985, 2, 2 },
                                           SegmentingCase { "DeepOverlapThreePasses", 500000, 100000, 3, 17 }),
                          test::rowName);

TEST_P (SeparateInSegments, GivesThePlainBlendsNumbersBitForBit)
{
    const auto& c = GetParam();
    juce::Random random (c.numSamples + 7);
    juce::AudioBuffer<float> mixture (2, c.numSamples);
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < c.numSamples; ++i)
            mixture.setSample (channel, i, random.nextFloat() * 2.0f - 1.0f + (float) channel);
    const auto weights = triangularSegmentWeights();
    HtdemucsBuffers buffers;
    RampModel model { buffers };
    HtdemucsSegmenting segmenting;
    segmenting.stride = c.stride;
    segmenting.shifts = htdemucsShiftOffsets (c.passes, htdemucsMaxShiftSamples);
    segmenting.sourceIndex = htdemucsSourceIndex ("other");
    segmenting.weights = &weights;
    // Left empty, so the separation has to allocate it. The segmentDone and finalised callbacks
    // are also left unset here, so both are optional.
    juce::AudioBuffer<float> result;
    StemWorker helper;
    SegmentCallbacks callbacks;
    callbacks.runModel = std::ref (model);
    separateInSegments (mixture, segmenting, buffers, result, callbacks, helper);

    const auto expected = plainBlend (mixture, c.stride, segmenting.shifts, segmenting.sourceIndex);
    ASSERT_EQ (result.getNumSamples(), c.numSamples);
    int differing = 0;
    // Counts differing channels, not samples. Comparing bytes is stricter than comparing floats,
    // as it also tells 0 from -0.
    for (int channel = 0; channel < 2; ++channel)
        differing += std::memcmp (result.getReadPointer (channel), expected.getReadPointer (channel), sizeof (float) * (size_t) c.numSamples) != 0;
    EXPECT_EQ (differing, 0);
}

TEST (SeparateInSegments, SilencesTheInputPastTheSourcesEnd)
{
    juce::AudioBuffer<float> mixture (2, 1000);
    mixture.clear();
    for (int i = 0; i < 1000; ++i)
        mixture.setSample (0, i, 1.0f);
    const auto weights = triangularSegmentWeights();
    HtdemucsBuffers buffers;
    for (auto& slot : buffers.slots)
        std::fill (slot.input.begin(), slot.input.end(), 5.0f);  // what a longer earlier source left
    HtdemucsSegmenting segmenting;
    segmenting.weights = &weights;
    // Neither start value is an expected one, so a model that is never run fails both checks.
    float pastEnd = -1, lastValid = -1;
    juce::AudioBuffer<float> result;
    StemWorker helper;
    SegmentCallbacks callbacks;
    // Looks only at the left channel on either side of the border: 999 is the last real sample,
    // 1000 the first past the end. It writes no output, so the blended result means nothing here.
    callbacks.runModel = [&] (int slot)
    {
        pastEnd = buffers.slots[(size_t) slot].input[1000];
        lastValid = buffers.slots[(size_t) slot].input[999];
    };
    separateInSegments (mixture, segmenting, buffers, result, callbacks, helper);
    EXPECT_EQ (pastEnd, 0.0f);
    EXPECT_EQ (lastValid, 1.0f);
}
} // namespace
} // namespace quorvalen
