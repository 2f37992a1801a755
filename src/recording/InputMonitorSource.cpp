/*
 * Passes input samples from the capture callback to the output callback through a ring with one
 * producer, `push`, and one consumer, `getNextAudioBlock`. The read and write positions are
 * running sample counts that only grow and are wrapped when the ring is indexed, so their
 * difference is the amount waiting. Other threads never move the read position; they post a drop
 * mark that the consumer applies at its next block. A fill limit on the producer's side and a
 * backlog limit on the consumer's keep the monitored sound from falling far behind.
 */
#include "recording/InputMonitorSource.h"

#include <juce_events/juce_events.h>

namespace quorvalen
{

InputMonitorSource::InputMonitorSource()
{
    for (auto& channel : ring)
        channel.assign ((size_t) capacitySamples, 0.0f);
    applyRate (defaultRateHz);
}

void InputMonitorSource::applyRate (double sampleRateHz) noexcept
{
    // A zero, negative or NaN rate fails the comparison and takes the default.
    const auto rateHz = sampleRateHz > 0.0 ? sampleRateHz : defaultRateHz;
    // Limited as doubles: a rate no device has must not overflow the int.
    const auto samplesIn = [rateHz] (double seconds)
    { return (int) juce::jlimit (0.0, (double) capacitySamples, rateHz * seconds); };
    fifoSamples.store (juce::jmax (minFifoSamples, samplesIn (fifoSeconds)), std::memory_order_relaxed);
    backlogSamples.store (samplesIn (backlogSeconds), std::memory_order_relaxed);
}

void InputMonitorSource::prepareToPlay (int, double sampleRateHz)
{
    applyRate (sampleRateHz);
    // What is still queued was captured before this start and would be heard late.
    requestDrop();
}

void InputMonitorSource::releaseResources()
{
    requestDrop();
}

void InputMonitorSource::setActive (bool shouldBeActive)
{
    JUCE_ASSERT_MESSAGE_THREAD
    // The drop request goes first: a block that sees the monitor on (acquire)
    // then also sees the request, and never plays input from before. Switching
    // off needs none: the input adds nothing while off, and switching on again drops the rest.
    if (shouldBeActive)
        requestDrop();
    active.store (shouldBeActive, std::memory_order_release);
}

bool InputMonitorSource::isActive() const noexcept
{
    return active.load (std::memory_order_acquire);
}

int InputMonitorSource::getFifoSizeSamples() const noexcept
{
    return fifoSamples.load (std::memory_order_relaxed);
}

void InputMonitorSource::requestDrop() noexcept
{
    // Marks everything written so far as stale. With the write position at 5000 and the read
    // position at 4200, the next active block starts reading at 5000.
    dropBefore.store (writePosition.load (std::memory_order_acquire), std::memory_order_release);
}

void InputMonitorSource::writeRing (int channel, const float* source, int64_t position, int numSamples) noexcept
{
    auto* const destination = ring[(size_t) channel].data();
    // Splits the copy where the ring ends: with a capacity of 8, five samples at position 14 go to
    // slots 6 and 7, then 0 to 2. Without a wrap the second part has length 0. `numSamples` must
    // not exceed the capacity.
    const int start = (int) (position % capacitySamples);
    const int first = juce::jmin (numSamples, capacitySamples - start);
    if (source == nullptr)
    {
        juce::FloatVectorOperations::clear (destination + start, first);
        juce::FloatVectorOperations::clear (destination, numSamples - first);
        return;
    }
    juce::FloatVectorOperations::copy (destination + start, source, first);
    juce::FloatVectorOperations::copy (destination, source + first, numSamples - first);
}

void InputMonitorSource::readRing (int channel, float* destination, int64_t position, int numSamples) const noexcept
{
    const auto* const source = ring[(size_t) channel].data();
    const int start = (int) (position % capacitySamples);
    const int first = juce::jmin (numSamples, capacitySamples - start);
    juce::FloatVectorOperations::copy (destination, source + start, first);
    juce::FloatVectorOperations::copy (destination + first, source, numSamples - first);
}

void InputMonitorSource::push (const float* const* channels, int channelCount, int numSamples) noexcept
{
    if (channels == nullptr || channelCount <= 0 || numSamples <= 0 || ! active.load (std::memory_order_acquire))
        return;

    // Relaxed, since only this producer moves the write position.
    const auto write = writePosition.load (std::memory_order_relaxed);
    // Acquire: the consumer has finished reading the slots it gave back.
    const auto buffered = write - readPosition.load (std::memory_order_acquire);
    // Can fall below 0 when a lower rate has just shrunk the limit. With a limit of 960 and 700
    // waiting, a block of 480 gives its first 260 samples and the rest is lost.
    const auto room = juce::jmax<int64_t> (0, fifoSamples.load (std::memory_order_relaxed) - buffered);
    const int count = (int) juce::jmin<int64_t> (numSamples, room);
    if (count == 0)
        return;

    // The last given channel is repeated, so a mono input fills each ring channel.
    for (int channel = 0; channel < (int) ring.size(); ++channel)
        writeRing (channel, channels[juce::jmin (channel, channelCount - 1)], write, count);
    // Published after the copy, so the consumer never reads slots that are still being written.
    writePosition.store (write + count, std::memory_order_release);
}

void InputMonitorSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    if (info.buffer == nullptr)
        return;
    // Cleared before anything else, so an inactive monitor or a short supply leaves silence.
    info.clearActiveBufferRegion();

    const int n = info.numSamples;
    // The monitor's state before the drop request (see setActive).
    if (! active.load (std::memory_order_acquire) || n <= 0)
        return;
    const auto drop = dropBefore.load (std::memory_order_acquire);
    const auto write = writePosition.load (std::memory_order_acquire);
    // The drop mark can only move reading forward; one already passed has no effect.
    auto read = juce::jmax (readPosition.load (std::memory_order_relaxed), juce::jmin (drop, write));

    // Skips to the newest block when too much waits, which bounds the delay. For n = 512 and a
    // backlog limit of 960 the threshold is 1024: with 1500 waiting, 988 are skipped and 512
    // played.
    if (write - read > juce::jmax<int64_t> (2 * (int64_t) n, backlogSamples.load (std::memory_order_relaxed)))
        read = write - n;

    const int count = (int) juce::jmin<int64_t> (write - read, n);
    for (int channel = 0; channel < info.buffer->getNumChannels(); ++channel)
        readRing (juce::jmin (channel, (int) ring.size() - 1), info.buffer->getWritePointer (channel, info.startSample),
                  read, count);
    // Released after the copy, since this gives the slots back to `push` for overwriting,
    // including those skipped or dropped.
    readPosition.store (read + count, std::memory_order_release);
}

} // namespace quorvalen
