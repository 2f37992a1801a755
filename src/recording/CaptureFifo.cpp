#include "recording/CaptureFifo.h"

#include <algorithm>

namespace quorvalen
{

CaptureFifo::CaptureFifo (int channels, int capacity)
    : numChannels (juce::jmax (1, channels)), capacitySamples (juce::jmax (1, capacity)),
      storage ((size_t) numChannels * (size_t) capacitySamples, 0.0f)
{
    jassert (channels >= 1 && capacity >= 1);
}

// The copies are std::copy_n (memmove) rather than JUCE's vector operations:
// JUCE is built without ThreadSanitizer, which would then not see the samples
// change hands.
bool CaptureFifo::write (const float* const* channels, int numSamples) noexcept
{
    if (numSamples <= 0)
        return true;

    const auto write = writePosition.load (std::memory_order_relaxed);
    // Acquire: the consumer has finished reading the space it gave back.
    const auto buffered = write - readPosition.load (std::memory_order_acquire);
    if (numSamples > capacitySamples - buffered)
        return false;

    const int start = ringIndex (write);
    const int first = juce::jmin (numSamples, capacitySamples - start);
    for (int channel = 0; channel < numChannels; ++channel)
    {
        auto* const ring = channelStart (channel);
        std::copy_n (channels[channel], first, ring + start);
        std::copy_n (channels[channel] + first, numSamples - first, ring);
    }
    // Release: the consumer that sees the position sees the samples before it.
    writePosition.store (write + numSamples, std::memory_order_release);
    return true;
}

int CaptureFifo::getNumReady() const noexcept
{
    return (int) (writePosition.load (std::memory_order_acquire) - readPosition.load (std::memory_order_relaxed));
}

int CaptureFifo::read (float* const* destination, int maxSamples) noexcept
{
    const auto read = readPosition.load (std::memory_order_relaxed);
    const int count = (int) juce::jmin<int64_t> (writePosition.load (std::memory_order_acquire) - read,
                                                 juce::jmax (0, maxSamples));
    if (count == 0)
        return 0;

    const int start = ringIndex (read);
    const int first = juce::jmin (count, capacitySamples - start);
    for (int channel = 0; channel < numChannels; ++channel)
    {
        const auto* const ring = channelStart (channel);
        std::copy_n (ring + start, first, destination[channel]);
        std::copy_n (ring, count - first, destination[channel] + first);
    }
    // Release: the producer reuses this space only after the copies above.
    readPosition.store (read + count, std::memory_order_release);
    return count;
}

} // namespace quorvalen
