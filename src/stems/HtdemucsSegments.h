#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

namespace quorvalen
{

/** The fixed segment of the HTDemucs models: 343980 samples (7.8 s at 44.1 kHz). */
constexpr int htdemucsSegmentSamples = 343980;
/** Their output: four sources (drums, bass, other, vocals) of two channels each. */
constexpr int htdemucsSourceCount = 4;
/** The largest shift of the vocal model's extra passes. */
constexpr int htdemucsMaxShiftSamples = 22050;

/** The blend of overlapping segments: weight[k] = min (343980 - k, k + 1) / 171990,
    about 1 in the middle and about 0 at both ends. */
std::vector<float> triangularSegmentWeights();

/** Samples between segment starts for an overlap (clamped to 0 … 0.95) of
    consecutive segments: 0.25 gives 257985, 0.1 gives 309582. */
int segmentStrideSamples (double overlap) noexcept;

/** The shifts of `passes` passes (at least one): maxShift × i / passes, truncated,
    repeats removed. 4 passes of 22050 give 0, 5512, 11025, 16537. */
std::vector<int> htdemucsShiftOffsets (int passes, int maxShiftSamples);

/** Where a stem lies in the model's output: drums 0, bass 1, other 2, anything else (vocals) 3. */
int htdemucsSourceIndex (const juce::String& stem) noexcept;

/** How many segments the passes run: the sum over the shifts of ceil ((N + shift) / stride). */
int htdemucsSegmentCount (int numSamples, int stride, const std::vector<int>& shifts) noexcept;

/** Allocates floats without setting them: for buffers every use overwrites
    before reading, where zeroing megabytes is wasted time. */
template <typename T>
struct UninitialisedAllocator : std::allocator<T>
{
    template <typename U>
    struct rebind
    {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <typename U>
    UninitialisedAllocator (const UninitialisedAllocator<U>&) noexcept {}
    template <typename U>
    void construct (U* p) noexcept (std::is_nothrow_default_constructible_v<U>) { ::new ((void*) p) U; }
    template <typename U, typename... Args>
    void construct (U* p, Args&&... args) { ::new ((void*) p) U (std::forward<Args> (args)...); }
};
using UninitialisedFloats = std::vector<float, UninitialisedAllocator<float>>;

/** The host buffers of one separation, made once per job and shared by its
    stems, so none of their megabytes is allocated (and faulted in) again per
    stem or per segment. The model's input [2][343980] and output
    [4][2][343980], planar: bound once per model; each segment overwrites the
    input and the model the output. The overlap-add sums of a pass, indexed by
    padded position: each segment assigns where no earlier one of its pass
    reached, so they are never cleared. Thread: the separating one. */
struct HtdemucsBuffers
{
    UninitialisedFloats input = UninitialisedFloats (2 * (size_t) htdemucsSegmentSamples);
    UninitialisedFloats output = UninitialisedFloats ((size_t) htdemucsSourceCount * 2 * (size_t) htdemucsSegmentSamples);
    UninitialisedFloats sumLeft, sumRight, sumWeight;
};

/** One separation's segmenting and overlap-add, the model aside. */
struct HtdemucsSegmenting
{
    int stride = 257985;
    std::vector<int> shifts { 0 };
    int sourceIndex = 3;
    const std::vector<float>* weights = nullptr;  // htdemucsSegmentSamples of them
};

/** Cuts the (normalised) stereo mixture into segments, for every shift a
    pass over the mixture delayed by that shift, with silence before it and
    after its end; for each segment fills buffers.input, calls runModel (which
    leaves the model's output in buffers.output, or throws) and then
    segmentDone; blends the chosen source of the outputs with the weights and
    averages the passes into `result`: two channels of N samples in the scale
    of the input, its memory reused when it has room. Thread: the separating one. */
void separateInSegments (const juce::AudioBuffer<float>& mixture, const HtdemucsSegmenting& segmenting,
                         HtdemucsBuffers& buffers, juce::AudioBuffer<float>& result, const std::function<void()>& runModel,
                         const std::function<void()>& segmentDone);

} // namespace quorvalen
