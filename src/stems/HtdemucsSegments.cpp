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

/** Adds the weighted source of the segment at padded position `start` to
    the pass's sums; below `coveredUntil` (where earlier segments of the pass
    reached) it adds, above it the sums hold nothing yet and it assigns. */
void addSegmentOutput (const UninitialisedFloats& output, int sourceIndex, const std::vector<float>& weights, int start,
                       int length, int coveredUntil, HtdemucsBuffers& sums)
{
    const float* left = output.data() + ((size_t) sourceIndex * 2) * htdemucsSegmentSamples;
    const float* right = left + htdemucsSegmentSamples;
    float* sumLeft = sums.sumLeft.data() + start;
    float* sumRight = sums.sumRight.data() + start;
    float* sumWeight = sums.sumWeight.data() + start;
    const int overlapping = std::clamp (coveredUntil - start, 0, length);
    for (int j = 0; j < overlapping; ++j)
    {
        const float w = weights[(size_t) j];
        sumLeft[j] += w * left[j];
        sumRight[j] += w * right[j];
        sumWeight[j] += w;
    }
    for (int j = overlapping; j < length; ++j)
    {
        const float w = weights[(size_t) j];
        sumLeft[j] = w * left[j];
        sumRight[j] = w * right[j];
        sumWeight[j] = w;
    }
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
    helper is idle. */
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
            foldedUntil = 0;
        }
        // Outputs past `length` belong to the silence after the end.
        addSegmentOutput (output, segmenting.sourceIndex, *segmenting.weights, place.start, place.length, coveredUntil, buffers);
        coveredUntil = std::max (coveredUntil, place.start + place.length);
        fold (place.finalUntil);
    }

private:
    /** The pass's share of the positions whose sums are complete, up to padded `until`. */
    void fold (int until)
    {
        const int shift = segmenting.shifts[pass];
        const int from = std::max (foldedUntil, shift) - shift, to = until - shift;
        foldedUntil = std::max (foldedUntil, until);
        if (to <= from)
            return;
        const float* sumLeft = buffers.sumLeft.data() + shift;
        const float* sumRight = buffers.sumRight.data() + shift;
        const float* sumWeight = buffers.sumWeight.data() + shift;
        const bool first = pass == 0, averaged = pass == lastPass && pass > 0;
        for (int i = from; i < to; ++i)
        {
            const float weight = sumWeight[i];
            const float l = weight > 0.0f ? sumLeft[i] / weight : 0.0f;
            const float r = weight > 0.0f ? sumRight[i] / weight : 0.0f;
            left[i] = first ? l : left[i] + l;
            right[i] = first ? r : right[i] + r;
            if (averaged)
            {
                left[i] *= passGain;
                right[i] *= passGain;
            }
        }
        if (pass == lastPass && finalised)
            finalised (from, to);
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
    int foldedUntil = 0;   // padded; what the result holds of the pass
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
