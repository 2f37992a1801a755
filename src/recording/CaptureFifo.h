#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace quorvalen
{

/** Captured samples on their way from the input device's thread to the thread
    that writes them to disk. The device thread must never lock, allocate or
    wake anyone, so this is a single-producer, single-consumer ring over
    storage fixed at construction, handed over through two atomic positions
    alone: the consumer finds new samples by polling.

    A block goes in whole or not at all, so a refused block leaves no partial
    run behind for the consumer to read; the producer counts it as dropped.
    Holds up to `getCapacitySamples` samples of every channel.

    The consumer role may change hands (the writer's thread, then its owner
    once that thread stopped), provided the hand-over itself synchronises. */
class CaptureFifo
{
public:
    // Thread: the owner, before a producer or consumer uses it.
    /** `numChannels` of `capacitySamples` each, zeroed; both at least 1. */
    CaptureFifo (int numChannels, int capacitySamples);

    // Thread: any.
    int getNumChannels() const noexcept { return numChannels; }
    int getCapacitySamples() const noexcept { return capacitySamples; }

    // Thread: producer (the input device).
    /** Appends `numSamples` from each of the `getNumChannels` pointers in
        `channels`, or refuses the whole block (false) when it does not fit in
        the free space. A block of no samples writes nothing and is accepted. */
    bool write (const float* const* channels, int numSamples) noexcept;

    // Thread: consumer.
    /** Samples written and not yet read. */
    int getNumReady() const noexcept;
    /** Moves up to `maxSamples` of the oldest samples into the
        `getNumChannels` pointers of `destination`; returns how many. */
    int read (float* const* destination, int maxSamples) noexcept;

private:
    float* channelStart (int channel) noexcept { return storage.data() + (size_t) channel * (size_t) capacitySamples; }
    int ringIndex (int64_t position) const noexcept { return (int) (position % capacitySamples); }

    const int numChannels;
    const int capacitySamples;
    std::vector<float> storage;  // channel after channel, capacitySamples each

    // Samples since construction, only growing; the ring index is a position
    // modulo capacitySamples. writePosition is stored only by the producer,
    // readPosition only by the consumer.
    std::atomic<int64_t> writePosition { 0 };
    std::atomic<int64_t> readPosition { 0 };

    JUCE_DECLARE_NON_COPYABLE (CaptureFifo)
};

} // namespace quorvalen
