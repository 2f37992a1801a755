#include "stems/HtdemucsSegments.h"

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

void separateInSegments (const juce::AudioBuffer<float>& mixture, const HtdemucsSegmenting& segmenting,
                         HtdemucsBuffers& buffers, juce::AudioBuffer<float>& result, const std::function<void()>& runModel,
                         const std::function<void()>& segmentDone)
{
    jassert (segmenting.weights != nullptr && segmenting.weights->size() == (size_t) htdemucsSegmentSamples);
    // Consecutive segments touch or overlap, so every padded position of a
    // pass is reached and assigned first.
    jassert (segmenting.stride >= 1 && segmenting.stride <= htdemucsSegmentSamples);
    const int numSamples = mixture.getNumSamples();
    result.setSize (2, numSamples, false, false, true);
    const auto longestPass = (size_t) numSamples + (size_t) *std::max_element (segmenting.shifts.begin(), segmenting.shifts.end());
    for (auto* sums : { &buffers.sumLeft, &buffers.sumRight, &buffers.sumWeight })
        if (sums->size() < longestPass)
            sums->resize (longestPass);

    bool firstPass = true;
    for (const int shift : segmenting.shifts)
    {
        const int paddedLength = numSamples + shift;
        int coveredUntil = 0;
        for (int start = 0; start < paddedLength; start += segmenting.stride)
        {
            const int length = std::min (paddedLength - start, htdemucsSegmentSamples);
            fillSegmentInput (mixture, shift, start, length, buffers.input);
            runModel();
            // Outputs past `length` belong to the silence after the end.
            addSegmentOutput (buffers.output, segmenting.sourceIndex, *segmenting.weights, start, length, coveredUntil, buffers);
            coveredUntil = std::max (coveredUntil, start + length);
            segmentDone();
        }
        float* left = result.getWritePointer (0);
        float* right = result.getWritePointer (1);
        for (int i = 0; i < numSamples; ++i)
        {
            const float weight = buffers.sumWeight[(size_t) (shift + i)];
            const float l = weight > 0.0f ? buffers.sumLeft[(size_t) (shift + i)] / weight : 0.0f;
            const float r = weight > 0.0f ? buffers.sumRight[(size_t) (shift + i)] / weight : 0.0f;
            left[i] = firstPass ? l : left[i] + l;
            right[i] = firstPass ? r : right[i] + r;
        }
        firstPass = false;
    }
    if (segmenting.shifts.size() > 1)
        result.applyGain (1.0f / (float) segmenting.shifts.size());
}

} // namespace quorvalen
