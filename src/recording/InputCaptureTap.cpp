/*
 * Carries each block from the capture device to the level meter, the input monitor and the take's
 * FIFO. The message thread prepares a capture, a FIFO paired with a set of counters, and publishes
 * it through one atomic pointer; the device's callback loads that pointer once per block, between
 * entering and leaving the reclaimer, so a replaced capture can be freed later without either side
 * waiting. Settings cross as single atomics and apply from a following block. A new take detaches,
 * resets the counters, then attaches, because a capture takes its share of the counters at the
 * moment it is attached.
 */
#include "recording/InputCaptureTap.h"

#include "core/CrashReport.h"
#include "recording/CaptureFifo.h"
#include "recording/InputMonitorSource.h"

#include <juce_events/juce_events.h>

#include <cmath>

namespace quorvalen
{
namespace
{
// First channel and count share one atomic word, so a block cannot pair the first channel of one
// selection with the count of another.
constexpr int firstChannelShift = 8;
constexpr int countMask = 0xff;
// Far beyond any device, and small enough that the shift cannot overflow.
constexpr int maxFirstChannel = 0xffff;

/** A lock-free maximum: the message thread takes the hold by exchange meanwhile. */
void raiseTo (std::atomic<float>& hold, float value) noexcept
{
    // A failed exchange reloads `current`, so the loop ends once the hold is at least `value`. If
    // the message thread has just swapped in 0, the retry compares with 0 and the peak lands in
    // the new hold.
    auto current = hold.load (std::memory_order_relaxed);
    while (value > current && ! hold.compare_exchange_weak (current, value, std::memory_order_relaxed))
    {
    }
}

float peakOf (const float* channel, int numSamples) noexcept
{
    // The largest magnitude lies at one of the two extremes: samples from -0.8 to 0.5 give 0.8.
    const auto range = juce::FloatVectorOperations::findMinAndMax (channel, numSamples);
    return juce::jmax (std::abs (range.getStart()), std::abs (range.getEnd()));
}
} // namespace

InputCaptureTap::InputCaptureTap() : counters (std::make_shared<Counters>()), scratch (maxChannels, defaultScratchSamples)
{
    // The buffer's memory starts out undefined.
    scratch.clear();
}

InputCaptureTap::~InputCaptureTap() = default;

//==============================================================================
void InputCaptureTap::setWriterFifo (std::shared_ptr<CaptureFifo> fifo)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (fifo == nullptr)
        return detachWriterFifo();
    // A new record for each attach, since a running callback may still be reading the published
    // one. It binds the FIFO to the counters of this moment, which is why a reset has to come
    // before the attach.
    auto next = std::make_unique<Capture>();
    next->fifo = std::move (fifo);
    next->counters = counters;
    publishCapture (std::move (next));
}

void InputCaptureTap::detachWriterFifo()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (capture != nullptr)
        publishCapture (nullptr);
    // Runs even when nothing was attached, so a repeated detach still frees captures retired
    // earlier.
    collectRetired();
}

void InputCaptureTap::publishCapture (std::unique_ptr<Capture> next)
{
    // The old capture stays owned here while the pointer changes, and is retired only afterwards.
    // Retired before the store, it could still be picked up by a block that began after its
    // retirement.
    auto previous = std::move (capture);
    capture = std::move (next);
    // Sequentially consistent, as the callback's load after it entered the
    // reclaimer: see Reclaimer.
    liveCapture.store (capture.get(), std::memory_order_seq_cst);
    reclaimer.advanceGeneration();
    reclaimer.retire (std::move (previous));
}

void InputCaptureTap::collectRetired()
{
    JUCE_ASSERT_MESSAGE_THREAD
    reclaimer.collect();
}

void InputCaptureTap::setMonitor (InputMonitorSource* monitorToFeed) noexcept
{
    // The release pairs with the callback's acquire, so a block that sees the pointer also sees
    // the finished monitor. A block already running may still push into the previous one after
    // this returns.
    JUCE_ASSERT_MESSAGE_THREAD
    monitor.store (monitorToFeed, std::memory_order_release);
}

void InputCaptureTap::setGain (float linearGain) noexcept
{
    JUCE_ASSERT_MESSAGE_THREAD
    gain.store (linearGain, std::memory_order_relaxed);
}

void InputCaptureTap::setMaxSamples (int64_t cap) noexcept
{
    JUCE_ASSERT_MESSAGE_THREAD
    maxSamples.store (cap, std::memory_order_relaxed);
}

void InputCaptureTap::setChannelSelection (int firstChannel, int channelCount) noexcept
{
    JUCE_ASSERT_MESSAGE_THREAD
    const int count = channelCount <= 0 ? 1 : juce::jmin (channelCount, maxChannels);
    // Channels 2 and 3 are stored as (2 << 8) | 2 = 514. A negative first channel becomes 0; the
    // device's real input count is applied per block in `selectChannels`.
    channelWord.store ((juce::jlimit (0, maxFirstChannel, firstChannel) << firstChannelShift) | count,
                       std::memory_order_relaxed);
}

int InputCaptureTap::getChannelWord() const noexcept
{
    return channelWord.load (std::memory_order_relaxed);
}

void InputCaptureTap::resetCounters()
{
    // The callback reaches its counters through the capture, the getters through `counters`.
    // Replaced while attached, the getters would read a record that no block adds to.
    JUCE_ASSERT_MESSAGE_THREAD
    jassert (capture == nullptr);
    // A fresh record rather than zeroes in place: a callback that began before
    // the last detach may still add to the old one.
    counters = std::make_shared<Counters>();
    signalSeen.store (false);
    collectRetired();
}

void InputCaptureTap::takePeaks (float& left, float& right) noexcept
{
    // Reading and zeroing in one step loses no peak raised in between.
    left = peakL.exchange (0.0f, std::memory_order_relaxed);
    right = peakR.exchange (0.0f, std::memory_order_relaxed);
}

bool InputCaptureTap::waitForCallbacks (int timeoutMs)
{
    // Two, because the first to finish may already have been running when the wait began, with
    // settings loaded before it. From a count of 10 the target is 12: block 11 may be under way,
    // block 12 starts after this load.
    const auto target = callbackCount.load (std::memory_order_acquire) + 2;
    const auto startMs = juce::Time::getMillisecondCounter();
    for (;;)
    {
        // Checked before the clock, so callbacks that finished during the last sleep count even if
        // the time has run out meanwhile.
        if (callbackCount.load (std::memory_order_acquire) >= target)
            return true;
        // Unsigned difference: right across the counter's wrap.
        if ((int64_t) (juce::Time::getMillisecondCounter() - startMs) >= timeoutMs)
            return false;
        juce::Thread::sleep (1);
    }
}

//==============================================================================
int64_t InputCaptureTap::getSamplesWritten() const noexcept { return counters->samplesWritten.load (std::memory_order_acquire); }
int64_t InputCaptureTap::getDroppedSamples() const noexcept { return counters->droppedSamples.load (std::memory_order_relaxed); }
// Relaxed: load `getSamplesWritten` first, whose acquire makes the ticks stored before that count
// visible.
int64_t InputCaptureTap::getFirstSampleTicks() const noexcept { return counters->firstSampleTicks.load (std::memory_order_relaxed); }
int64_t InputCaptureTap::getLastCallbackTicks() const noexcept { return lastCallbackTicks.load (std::memory_order_relaxed); }
int64_t InputCaptureTap::getCallbackCount() const noexcept { return callbackCount.load (std::memory_order_acquire); }
bool InputCaptureTap::hasReachedLimit() const noexcept { return counters->reachedLimit.load (std::memory_order_relaxed); }
bool InputCaptureTap::hasSeenSignal() const noexcept { return signalSeen.load (std::memory_order_relaxed); }
bool InputCaptureTap::hasDeviceStopped() const noexcept { return deviceStopped.load (std::memory_order_acquire); }
const SampleClockHistory& InputCaptureTap::getClockHistory() const noexcept { return counters->clockHistory; }

juce::String InputCaptureTap::getDeviceError() const
{
    // Only the characters are copied under the lock; the JUCE string is built after it is
    // released.
    std::string text;
    {
        const std::lock_guard<std::mutex> hold (errorLock);
        text = deviceError;
    }
    return juce::String (text);
}

//==============================================================================
void InputCaptureTap::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    deviceStopped.store (false, std::memory_order_release);
    lastCallbackTicks.store (0, std::memory_order_relaxed);

    // `applyGain` never grows the scratch, so this size decides which blocks can be given gain. A
    // device block of 480 gives 960 samples, one of 128 gives the minimum of 512.
    const int wantedSamples = device != nullptr
                                  ? juce::jmax (minScratchSamples, 2 * device->getCurrentBufferSizeSamples())
                                  : defaultScratchSamples;
    if (scratch.getNumSamples() != wantedSamples || scratch.getNumChannels() != maxChannels)
        scratch.setSize (maxChannels, wantedSamples);
    scratch.clear();
}

void InputCaptureTap::audioDeviceStopped()
{
    deviceStopped.store (true, std::memory_order_release);
}

void InputCaptureTap::audioDeviceError (const juce::String& errorMessage)
{
    // Converted before the lock and swapped under it. `hold` is destroyed before `text`, so the
    // old message is also freed outside the lock.
    auto text = errorMessage.toStdString();
    const std::lock_guard<std::mutex> hold (errorLock);
    deviceError.swap (text);
}

//==============================================================================
InputCaptureTap::Selection InputCaptureTap::selectChannels (int word, int numInputs) noexcept
{
    Selection selection;
    // Keeps both indices within the device's inputs. First channel 3 with a count of 2 on a
    // two-input device becomes channel 1 with a count of 1.
    selection.first = juce::jlimit (0, juce::jmax (numInputs - 1, 0), word >> firstChannelShift);
    const int requested = word & countMask;
    selection.count = requested == 0 ? 1
                                     : juce::jmin (requested, maxChannels, juce::jmax (numInputs - selection.first, 1));
    return selection;
}

bool InputCaptureTap::applyGain (Channels& working, int count, int numSamples) noexcept
{
    const auto linearGain = gain.load (std::memory_order_relaxed);
    // With a mono selection both entries are the same pointer, so this test covers one and two
    // channels alike.
    const bool missingChannel = working[0] == nullptr || working[1] == nullptr;
    if (linearGain == 1.0f && ! missingChannel)
        return true;
    // The scratch is never grown here; a longer block passes as it came.
    if (numSamples > scratch.getNumSamples())
        return ! missingChannel;

    for (int channel = 0; channel < count; ++channel)
    {
        // A missing channel becomes silence of the block's length, so the steps after this need no
        // null check.
        auto* const destination = scratch.getWritePointer (channel);
        if (working[(size_t) channel] == nullptr)
            juce::FloatVectorOperations::clear (destination, numSamples);
        else
            juce::FloatVectorOperations::copyWithMultiply (destination, working[(size_t) channel], linearGain, numSamples);
        working[(size_t) channel] = destination;
    }
    // For mono this points the second entry at the scratch too; it would otherwise still name the
    // device's buffer without gain. For two channels it changes nothing.
    working[1] = working[(size_t) count - 1];
    return true;
}

void InputCaptureTap::raisePeaks (const Channels& working, int count, int numSamples) noexcept
{
    // Measured after the gain, so the meter shows the level that is recorded, and a gain of 0
    // counts as no signal. Mono raises both holds.
    const auto left = peakOf (working[0], numSamples);
    const auto right = count == 2 ? peakOf (working[1], numSamples) : left;
    raiseTo (peakL, left);
    raiseTo (peakR, right);
    if (left > 0.0f || right > 0.0f)
        signalSeen.store (true, std::memory_order_relaxed);
}

void InputCaptureTap::writeToFifo (const Capture& into, const Channels& working, int numSamples, int64_t ticks) noexcept
{
    auto& fifo = *into.fifo;
    auto& counted = *into.counters;
    // Only the callbacks add to samplesWritten, one block at a time.
    const auto before = counted.samplesWritten.load (std::memory_order_relaxed);
    int count = numSamples;
    if (const auto cap = maxSamples.load (std::memory_order_relaxed); cap > 0)
    {
        if (before >= cap)
        {
            counted.reachedLimit.store (true, std::memory_order_relaxed);
            return;
        }
        // With a cap of 48000 and 47900 written, a block of 512 is cut to 100. The limit flag
        // rises at the next block, which finds the cap already reached.
        count = (int) juce::jmin<int64_t> (count, cap - before);
    }

    // The FIFO reads one pointer per channel it has: a wider one than
    // `working` would read past its end.
    if (fifo.getNumChannels() > maxChannels || ! fifo.write (working.data(), count))
    {
        // A refused block leaves `samplesWritten` where it was, so the accepted samples keep
        // consecutive positions and the loss shows in the clock history as a longer step in ticks.
        counted.droppedSamples.fetch_add (count, std::memory_order_relaxed);
        return;
    }

    // Only the first accepted block finds 0 here; later exchanges fail and leave its ticks in
    // place.
    int64_t unset = 0;
    counted.firstSampleTicks.compare_exchange_strong (unset, ticks, std::memory_order_relaxed);
    // `before` is the position of the block's first sample, matching ticks taken at the callback's
    // start: blocks of 480 give positions 0, 480, 960. Adding `count` first would shift the pairs
    // by a block.
    counted.clockHistory.add (before, ticks);
    // Comes last: a reader that acquires this count also sees the block's ticks and history pair.
    counted.samplesWritten.fetch_add (count, std::memory_order_release);
}

void InputCaptureTap::audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs,
                                                        float* const* outputs, int numOutputs, int numSamples,
                                                        const juce::AudioIODeviceCallbackContext&)
{
    markThreadAsBackends();  // a thread the device's library started
    // The capture is loaded once, at the start: the block writes into the
    // one it found, which stays alive until it leaves.
    reclaimer.enter();
    const auto* const into = liveCapture.load (std::memory_order_seq_cst);
    // Taken before any processing, so the time the block's work takes does not enter the clock
    // history.
    const auto ticks = juce::Time::getHighResolutionTicks();
    lastCallbackTicks.store (ticks, std::memory_order_relaxed);

    // The device may hand over output buffers with old contents, which would be heard if left
    // alone.
    if (outputs != nullptr && numSamples > 0)
        for (int channel = 0; channel < numOutputs; ++channel)
            if (outputs[channel] != nullptr)
                juce::FloatVectorOperations::clear (outputs[channel], numSamples);

    if (inputs != nullptr && numInputs > 0 && numSamples > 0)
    {
        const auto selection = selectChannels (channelWord.load (std::memory_order_relaxed), numInputs);
        // A mono selection is named twice, so a two-channel writer reads the one
        // channel twice rather than a stray pointer.
        Channels working { inputs[selection.first], inputs[selection.first + selection.count - 1] };
        // A block that cannot be read skips the meter, the monitor and the FIFO, and is not
        // counted as dropped.
        if (applyGain (working, selection.count, numSamples))
        {
            raisePeaks (working, selection.count, numSamples);
            if (auto* const monitorToFeed = monitor.load (std::memory_order_acquire))
                monitorToFeed->push (working.data(), selection.count, numSamples);
            if (into != nullptr)
                writeToFifo (*into, working, numSamples, ticks);
        }
    }

    // Release: the owner that sees the count move also sees what this callback did.
    callbackCount.fetch_add (1, std::memory_order_release);
    // After the last use of `into`: left earlier, the capture could be freed in the middle of the
    // block.
    reclaimer.leave();
}

} // namespace quorvalen
