#include "stems/HtdemucsSegments.h"

#include "stems/StemWorker.h"

#include <algorithm>

namespace quorvalen
{
namespace
{
constexpr double maxOverlap = 0.95;

/** Copies the mixture samples that fall in the segment at padded position
    `start` into the input; everything else in it is silence. */
void fillSegmentInput (const juce::AudioBuffer<float>& mixture, int shift, int start, int length, UninitialisedFloats& input)
{
    const int firstValid = std::max (start, shift);
    const int validCount = std::max (0, start + length - firstValid);
    if (validCount < htdemucsSegmentSamples)
        std::fill (input.begin(), input.end(), 0.0f);
    for (int channel = 0; channel < 2; ++channel)
        std::copy_n (mixture.getReadPointer (channel, firstValid - shift), validCount,
                     input.data() + (size_t) channel * htdemucsSegmentSamples + (firstValid - start));
}
} // namespace

std::vector<float> triangularSegmentWeights()
{
    std::vector<float> weights ((size_t) htdemucsSegmentSamples);
    constexpr float half = (float) (htdemucsSegmentSamples / 2);
    for (int k = 0; k < htdemucsSegmentSamples; ++k)
        weights[(size_t) k] = (float) std::min (htdemucsSegmentSamples - k, k + 1) / half;
    return weights;
}

int segmentStrideSamples (double overlap) noexcept
{
    const double clamped = juce::jlimit (0.0, maxOverlap, overlap);
    return std::max (1, (int) ((1.0 - clamped) * htdemucsSegmentSamples));
}

std::vector<int> htdemucsShiftOffsets (int passes, int maxShiftSamples)
{
    const int count = std::max (1, passes);
    std::vector<int> shifts;
    for (int i = 0; i < count; ++i)
    {
        const auto shift = (int) ((juce::int64) std::max (0, maxShiftSamples) * i / count);
        if (shifts.empty() || shifts.back() != shift)
            shifts.push_back (shift);
    }
    return shifts;
}

int htdemucsSourceIndex (const juce::String& stem) noexcept
{
    if (stem == "drums") return 0;
    if (stem == "bass") return 1;
    if (stem == "other") return 2;
    return 3;
}

int htdemucsSegmentCount (int numSamples, int stride, const std::vector<int>& shifts) noexcept
{
    int total = 0;
    for (const int shift : shifts)
        total += (numSamples + shift + stride - 1) / stride;
    return total;
}

namespace
{
/** Where one segment lies: its pass and its padded position. */
struct SegmentPlace
{
    size_t pass = 0;
    int start = 0;
    int length = 0;
    int finalUntil = 0;  // the padded position below which the pass's sums are complete once it is added
};

std::vector<SegmentPlace> placeSegments (int numSamples, const HtdemucsSegmenting& segmenting)
{
    std::vector<SegmentPlace> places;
    for (size_t pass = 0; pass < segmenting.shifts.size(); ++pass)
    {
        const int paddedLength = numSamples + segmenting.shifts[pass];
        for (int start = 0; start < paddedLength; start += segmenting.stride)
        {
            const int next = start + segmenting.stride;
            places.push_back ({ pass, start, std::min (paddedLength - start, htdemucsSegmentSamples),
                                next < paddedLength ? next : paddedLength });
        }
    }
    return places;
}

/** The blending of one separation's segments into its result, one segment
    at a time in order; on the helper's thread, or the calling one once the
    helper is idle.

    A pass's sums at a position are complete once the segment whose stride
    holds it is added: no later segment of the pass reaches back there. So
    those positions go from the segment's output straight into the result,
    and only the part the next segments overlap is kept in the sums; the
    numbers are those of summing everything first and dividing after. */
class SegmentBlend
{
public:
    SegmentBlend (const HtdemucsSegmenting& segmentingToUse, HtdemucsBuffers& buffersToUse, juce::AudioBuffer<float>& resultToUse,
                  const std::function<void (int, int)>& finalisedToCall)
        : segmenting (segmentingToUse), buffers (buffersToUse), left (resultToUse.getWritePointer (0)),
          right (resultToUse.getWritePointer (1)), finalised (finalisedToCall),
          lastPass (segmenting.shifts.size() - 1), passGain (1.0f / (float) segmenting.shifts.size())
    {
    }

    void add (const SegmentPlace& place, const UninitialisedFloats& output)
    {
        if (place.pass != pass)
        {
            pass = place.pass;
            coveredUntil = 0;
        }
        const int shift = segmenting.shifts[pass];
        const float* sourceLeft = output.data() + ((size_t) segmenting.sourceIndex * 2) * htdemucsSegmentSamples;
        const Segment segment { place.start, sourceLeft, sourceLeft + htdemucsSegmentSamples };
        // Offsets into the segment. Outputs past `length` belong to the
        // silence after the end; positions below the shift are the silence
        // before the start, final but never part of the result.
        const int overlapping = std::clamp (coveredUntil - place.start, 0, place.length);
        const int finalCount = place.finalUntil - place.start;
        const int firstInResult = std::clamp (shift - place.start, 0, finalCount);
        foldFinal (segment, firstInResult, std::max (firstInResult, std::min (overlapping, finalCount)), Sums::add);
        foldFinal (segment, std::max (firstInResult, std::min (overlapping, finalCount)), finalCount, Sums::assign);
        keepOverlapped (segment, finalCount, std::max (finalCount, overlapping), Sums::add);
        keepOverlapped (segment, std::max (finalCount, overlapping), place.length, Sums::assign);
        coveredUntil = std::max (coveredUntil, place.start + place.length);

        const int from = place.start + firstInResult - shift, to = place.finalUntil - shift;
        if (pass == lastPass && finalised && to > from)
            finalised (from, to);
    }

private:
    /** One segment's output of the stem's source, and where it lies. */
    struct Segment
    {
        int start;  // padded
        const float* left;
        const float* right;
    };
    /** Whether earlier segments of the pass left sums at a position. */
    enum class Sums
    {
        add,
        assign
    };

    /** Offsets [from, to) of the segment, whose positions are complete with
        it: the pass's share of the result. */
    void foldFinal (const Segment& segment, int from, int to, Sums sums)
    {
        const auto& weights = *segmenting.weights;
        const int shift = segmenting.shifts[pass];
        const float* sumLeft = buffers.sumLeft.data() + segment.start;
        const float* sumRight = buffers.sumRight.data() + segment.start;
        const float* sumWeight = buffers.sumWeight.data() + segment.start;
        const int toResult = segment.start - shift;  // from an offset; from >= shift - start keeps it in the result
        const bool first = pass == 0, averaged = pass == lastPass && pass > 0;
        const bool adds = sums == Sums::add;
        for (int j = from; j < to; ++j)
        {
            const float w = weights[(size_t) j];
            const float totalLeft = adds ? sumLeft[j] + w * segment.left[j] : w * segment.left[j];
            const float totalRight = adds ? sumRight[j] + w * segment.right[j] : w * segment.right[j];
            const float weight = adds ? sumWeight[j] + w : w;
            const float l = weight > 0.0f ? totalLeft / weight : 0.0f;
            const float r = weight > 0.0f ? totalRight / weight : 0.0f;
            float& outLeft = left[toResult + j];
            float& outRight = right[toResult + j];
            outLeft = first ? l : outLeft + l;
            outRight = first ? r : outRight + r;
            if (averaged)
            {
                outLeft *= passGain;
                outRight *= passGain;
            }
        }
    }

    /** Offsets [from, to) of the segment, which later segments of the pass
        overlap: into the sums. */
    void keepOverlapped (const Segment& segment, int from, int to, Sums sums)
    {
        const auto& weights = *segmenting.weights;
        float* sumLeft = buffers.sumLeft.data() + segment.start;
        float* sumRight = buffers.sumRight.data() + segment.start;
        float* sumWeight = buffers.sumWeight.data() + segment.start;
        if (sums == Sums::add)
        {
            for (int j = from; j < to; ++j)
            {
                const float w = weights[(size_t) j];
                sumLeft[j] += w * segment.left[j];
                sumRight[j] += w * segment.right[j];
                sumWeight[j] += w;
            }
            return;
        }
        for (int j = from; j < to; ++j)
        {
            const float w = weights[(size_t) j];
            sumLeft[j] = w * segment.left[j];
            sumRight[j] = w * segment.right[j];
            sumWeight[j] = w;
        }
    }

    const HtdemucsSegmenting& segmenting;
    HtdemucsBuffers& buffers;
    // Taken once, on the calling thread: the buffer object is not touched
    // again while the helper and the stem's writer work on its samples.
    float* const left;
    float* const right;
    const std::function<void (int, int)>& finalised;
    const size_t lastPass;
    const float passGain;
    size_t pass = 0;
    int coveredUntil = 0;  // padded; where earlier segments of the pass reached
};

/** Waits for the helper on every way out: its task reads the buffers. */
struct HelperDrain
{
    StemWorker& helper;
    ~HelperDrain()
    {
        try
        {
            helper.waitUntilIdle();
        }
        catch (...)
        {
            // The way out already carries an exception; a second is of no use.
        }
    }
};
} // namespace

void separateInSegments (const juce::AudioBuffer<float>& mixture, const HtdemucsSegmenting& segmenting,
                         HtdemucsBuffers& buffers, juce::AudioBuffer<float>& result, const SegmentCallbacks& callbacks,
                         StemWorker& helper)
{
    jassert (segmenting.weights != nullptr && segmenting.weights->size() == (size_t) htdemucsSegmentSamples);
    // Consecutive segments touch or overlap, so every padded position of a
    // pass is reached and assigned first.
    jassert (segmenting.stride >= 1 && segmenting.stride <= htdemucsSegmentSamples);
    jassert (! segmenting.shifts.empty());
    const int numSamples = mixture.getNumSamples();
    if (result.getNumChannels() != 2 || result.getNumSamples() != numSamples)
    {
        result.setSize (2, numSamples, false, false, true);
        adviseHugePages (result);
    }
    const auto longestPass = (size_t) numSamples + (size_t) *std::max_element (segmenting.shifts.begin(), segmenting.shifts.end());
    for (auto* sums : { &buffers.sumLeft, &buffers.sumRight, &buffers.sumWeight })
        if (sums->size() < longestPass)
            sums->resize (longestPass);

    const auto places = placeSegments (numSamples, segmenting);
    const auto fill = [&] (size_t index)
    {
        const auto& place = places[index];
        fillSegmentInput (mixture, segmenting.shifts[place.pass], place.start, place.length, buffers.slots[index % 2].input);
    };
    SegmentBlend blend (segmenting, buffers, result, callbacks.finalised);
    const auto blendOutput = [&] (size_t index) { blend.add (places[index], buffers.slots[index % 2].output); };

    fill (0);
    {
        const HelperDrain drain { helper };
        for (size_t index = 0; index < places.size(); ++index)
        {
            // The model reads and writes slot index % 2; the helper blends the
            // previous segment from the other slot and then fills it with the next.
            helper.post ([&, index]
            {
                if (index > 0)
                    blendOutput (index - 1);
                if (index + 1 < places.size())
                    fill (index + 1);
            });
            callbacks.runModel ((int) (index % 2));
            helper.waitUntilIdle();
            if (callbacks.segmentDone)
                callbacks.segmentDone();
        }
    }
    blendOutput (places.size() - 1);
}

} // namespace quorvalen
