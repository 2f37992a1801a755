#pragma once

#include "stems/HugePages.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

namespace quorvalen
{

class StemWorker;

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

/** Allocates floats without setting them, in huge pages where the system
    gives them: for buffers every use overwrites before reading, where
    zeroing megabytes is wasted time. */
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
    T* allocate (size_t count)
    {
        auto* block = std::allocator<T>::allocate (count);
        adviseHugePages (block, count * sizeof (T));
        return block;
    }
    template <typename U>
    void construct (U* p) noexcept (std::is_nothrow_default_constructible_v<U>) { ::new ((void*) p) U; }
    template <typename U, typename... Args>
    void construct (U* p, Args&&... args) { ::new ((void*) p) U (std::forward<Args> (args)...); }
};
using UninitialisedFloats = std::vector<float, UninitialisedAllocator<float>>;

/** The host buffers of one separation, made once per job and shared by its
    stems, so none of their megabytes is allocated (and faulted in) again per
    stem or per segment. Two slots of the model's input [2][343980] and
    output [4][2][343980], planar, each bound once per model: the model runs
    on one while the previous segment's output is blended from the other and
    the next segment is filled into it; each segment overwrites its input and
    the model its output. The overlap-add sums of a pass, indexed by padded
    position: each segment assigns where no earlier one of its pass reached,
    so they are never cleared. Thread: the separating one and its helper,
    never on the same bytes at once. */
struct HtdemucsBuffers
{
    struct Slot
    {
        UninitialisedFloats input = UninitialisedFloats (2 * (size_t) htdemucsSegmentSamples);
        UninitialisedFloats output = UninitialisedFloats ((size_t) htdemucsSourceCount * 2 * (size_t) htdemucsSegmentSamples);
    };
    std::array<Slot, 2> slots;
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

/** What separateInSegments calls. */
struct SegmentCallbacks
{
    /** Runs the model on the slot's input into its output, or throws. */
    std::function<void (int slot)> runModel;
    /** After each model run, on the calling thread. */
    std::function<void()> segmentDone;
    /** Samples [from, to) of the result hold their final values and are not
        touched again: called in order, tiling 0 … N once, during the last
        pass, so a stem can be written while its later segments are
        separated. On the helper's thread or the calling one, never both at
        once. May be empty. */
    std::function<void (int from, int to)> finalised;
};

/** Cuts the (normalised) stereo mixture into segments, for every shift a
    pass over the mixture delayed by that shift, with silence before it and
    after its end; for each segment runs the model on a slot filled with it;
    blends the chosen source of the outputs with the weights and averages the
    passes into `result`: two channels of N samples in the scale of the
    input, its memory reused when it has room. The filling of the next
    segment and the blending of the previous one run on `helper` while the
    model runs, so they cost the model's time nothing where a core is free.
    Thread: the separating one; returns (or throws) only once the helper's
    share is done. */
void separateInSegments (const juce::AudioBuffer<float>& mixture, const HtdemucsSegmenting& segmenting,
                         HtdemucsBuffers& buffers, juce::AudioBuffer<float>& result, const SegmentCallbacks& callbacks,
                         StemWorker& helper);

} // namespace quorvalen
