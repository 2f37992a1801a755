#include "stems/HtdemucsSegments.h"

#include <algorithm>

namespace quorvalen
{
namespace
{
constexpr double maxOverlap = 0.95;

/** The sums of one pass, indexed by padded position (mixture index + shift),
    so a shifted pass adds without translating indices. */
struct PassSums
{
    explicit PassSums (size_t paddedLength) : left (paddedLength), right (paddedLength), weight (paddedLength) {}
    std::vector<float> left, right, weight;
};

/** Copies the mixture samples that fall in the segment at padded position
    `start` into the input; everything else in it is silence. */
void fillSegmentInput (const juce::AudioBuffer<float>& mixture, int shift, int start, int length, std::vector<float>& input)
{
    const int firstValid = std::max (start, shift);
    const int validCount = std::max (0, start + length - firstValid);
    if (validCount < htdemucsSegmentSamples)
        std::fill (input.begin(), input.end(), 0.0f);
    for (int channel = 0; channel < 2; ++channel)
        std::copy_n (mixture.getReadPointer (channel, firstValid - shift), validCount,
                     input.data() + (size_t) channel * htdemucsSegmentSamples + (firstValid - start));
}

void addSegmentOutput (const std::vector<float>& output, int sourceIndex, const std::vector<float>& weights, int start,
                       int length, PassSums& sums)
{
    const float* left = output.data() + ((size_t) sourceIndex * 2) * htdemucsSegmentSamples;
    const float* right = left + htdemucsSegmentSamples;
    for (int j = 0; j < length; ++j)
    {
        const float w = weights[(size_t) j];
        sums.left[(size_t) (start + j)] += w * left[j];
        sums.right[(size_t) (start + j)] += w * right[j];
        sums.weight[(size_t) (start + j)] += w;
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

juce::AudioBuffer<float> separateInSegments (const juce::AudioBuffer<float>& mixture, const HtdemucsSegmenting& segmenting,
                                             HtdemucsBuffers& buffers, const std::function<void()>& runModel,
                                             const std::function<void()>& segmentDone)
{
    jassert (segmenting.weights != nullptr && segmenting.weights->size() == (size_t) htdemucsSegmentSamples);
    const int numSamples = mixture.getNumSamples();
    juce::AudioBuffer<float> result (2, numSamples);
    result.clear();

    for (const int shift : segmenting.shifts)
    {
        const int paddedLength = numSamples + shift;
        PassSums sums ((size_t) paddedLength);
        for (int start = 0; start < paddedLength; start += segmenting.stride)
        {
            const int length = std::min (paddedLength - start, htdemucsSegmentSamples);
            fillSegmentInput (mixture, shift, start, length, buffers.input);
            runModel();
            // Outputs past `length` belong to the silence after the end.
            addSegmentOutput (buffers.output, segmenting.sourceIndex, *segmenting.weights, start, length, sums);
            segmentDone();
        }
        for (int i = 0; i < numSamples; ++i)
        {
            const float weight = sums.weight[(size_t) (shift + i)];
            if (weight > 0.0f)
            {
                result.getWritePointer (0)[i] += sums.left[(size_t) (shift + i)] / weight;
                result.getWritePointer (1)[i] += sums.right[(size_t) (shift + i)] / weight;
            }
        }
    }
    result.applyGain (1.0f / (float) segmenting.shifts.size());
    return result;
}

} // namespace quorvalen
