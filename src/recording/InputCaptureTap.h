#pragma once

#include "engine/Published.h"
#include "engine/SampleClockHistory.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace quorvalen
{
class CaptureFifo;
class InputMonitorSource;

/** The callback on the capture input device. Each block it picks the recorded
    channels (one or two) out of the device's input, applies the input gain,
    raises the level meter's peak holds, notes whether any signal arrived,
    feeds the input monitor and writes into the take writer's FIFO up to a
    length cap, keeping the (samples written, tick count) history from which
    the input's real sample clock is estimated. It plays nothing.

    Ticks are `juce::Time::getHighResolutionTicks`. Every field both threads
    touch is an atomic; the callback never allocates, waits or locks, and
    wakes no one: the writer's thread polls its FIFO. The owner (the record
    session, or the calibration borrowing it) sets it up and reads it on the
    message thread while the device runs it. */
class InputCaptureTap : public juce::AudioIODeviceCallback
{
public:
    /** The scratch a gain is applied in before a device sizes it. */
    static constexpr int defaultScratchSamples = 4096;
    static constexpr int minScratchSamples = 512;
    static constexpr int maxChannels = 2;

    InputCaptureTap();
    ~InputCaptureTap() override;

    // Thread: message (the owner).
    /** Where captured samples go, a FIFO of one or two channels (a wider one
        is refused every block); null detaches, as `detachWriterFifo`. The tap
        keeps a share of it until no callback can still write into it. */
    void setWriterFifo (std::shared_ptr<CaptureFifo> fifo);
    /** Fed every processed block; null detaches. The monitor outlives the tap's callbacks. */
    void setMonitor (InputMonitorSource* monitor) noexcept;
    /** Detaches the writer FIFO without waiting: a callback already running
        may still write its block into it, so the tap keeps it (retired) until
        a later callback has begun or the device stopped, and frees it at a
        `collectRetired`. Its writer may be finished or abandoned at once:
        such a late block is lost, and the counters stay as they were at the
        detach but for it. */
    void detachWriterFifo();
    /** Frees what was retired and no callback can still reach. Never waits.
        The owner calls it on a timer; attaching and detaching call it too. */
    void collectRetired();
    /** Linear input gain; exactly 1 hands the device's buffers on untouched.
        A block longer than the scratch buffer passes without gain. */
    void setGain (float linearGain) noexcept;
    /** The take's length cap in samples; 0 or less means no cap. */
    void setMaxSamples (int64_t maxSamples) noexcept;
    /** Records `channelCount` (1 or 2; 0 or less means 1) channels from
        `firstChannel` on, limited to the device's inputs at each block. */
    void setChannelSelection (int firstChannel, int channelCount) noexcept;
    /** (firstChannel << 8) | count; 1 (channel 0 alone) at construction. */
    int getChannelWord() const noexcept;
    /** Starts what a take counts afresh: samples written and dropped, the
        first sample's ticks, the clock history, the limit and signal flags.
        Peaks, gain, cap and channels stay. Only while no writer FIFO is
        attached. A late block of the previous FIFO counts into the old
        counters, which the tap retires like the FIFO. */
    void resetCounters();
    /** The peak holds since the last call, each replaced by 0. */
    void takePeaks (float& peakL, float& peakR) noexcept;
    /** Sleeps in 1 ms steps; true once two more callbacks ran within
        `timeoutMs`. */
    bool waitForCallbacks (int timeoutMs);

    /** Samples the writer FIFO accepted since the last reset. */
    int64_t getSamplesWritten() const noexcept;
    /** Samples the writer FIFO refused since the last reset. */
    int64_t getDroppedSamples() const noexcept;
    /** Ticks of the callback whose block was the first accepted; 0 until then. */
    int64_t getFirstSampleTicks() const noexcept;
    bool hasReachedLimit() const noexcept;
    /** Readers copy it with `copyPublished`; valid until the next reset. */
    const SampleClockHistory& getClockHistory() const noexcept;

    // Thread: any.
    /** Ticks at the start of the latest callback; 0 after a device start until its first. */
    int64_t getLastCallbackTicks() const noexcept;
    /** Callbacks since construction. */
    int64_t getCallbackCount() const noexcept;
    /** A block with a non-zero peak arrived since the last reset. */
    bool hasSeenSignal() const noexcept;
    /** The device stopped on its own since it last started: a lost input. */
    bool hasDeviceStopped() const noexcept;
    juce::String getDeviceError() const;

    // Thread: input device.
    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                           int numOutputs, int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;

    // Thread: the device's, before it starts and after it stops (no callback runs).
    /** Sizes the scratch to twice the device's block, at least `minScratchSamples`
        (`defaultScratchSamples` without a device), and clears the stopped flag. */
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;

    // Thread: the device's (not its audio callback).
    void audioDeviceError (const juce::String& errorMessage) override;

private:
    struct Selection
    {
        int first = 0;
        int count = 1;
    };
    using Channels = std::array<const float*, maxChannels>;

    /** What one take counts. Only a callback adds to it; a reset starts a new one. */
    struct Counters
    {
        std::atomic<int64_t> samplesWritten { 0 };
        std::atomic<int64_t> droppedSamples { 0 };
        std::atomic<int64_t> firstSampleTicks { 0 };
        std::atomic<bool> reachedLimit { false };
        SampleClockHistory clockHistory;
    };

    /** What a callback writes into, fixed once published; it shares both
        parts, so a retired capture keeps them alive for a late block. */
    struct Capture
    {
        std::shared_ptr<CaptureFifo> fifo;
        std::shared_ptr<Counters> counters;
    };

    /** Makes `next` (or nothing) what the callbacks write into and retires
        the capture before it. */
    void publishCapture (std::unique_ptr<Capture> next);

    static Selection selectChannels (int channelWord, int numInputs) noexcept;
    /** Points `working` at the scratch when the gain or a missing channel
        needs it; false when the block cannot be read at all (a channel
        missing in a block longer than the scratch). */
    bool applyGain (Channels& working, int count, int numSamples) noexcept;
    void raisePeaks (const Channels& working, int count, int numSamples) noexcept;
    void writeToFifo (const Capture& capture, const Channels& working, int numSamples, int64_t ticks) noexcept;

    // Declared first, so it is destroyed last: captures retired before the
    // current one are freed after it.
    Reclaimer reclaimer;  // a block enters it before it loads the live capture
    std::unique_ptr<Capture> capture;  // the owner's: the one published, null while detached
    std::atomic<Capture*> liveCapture { nullptr };
    std::shared_ptr<Counters> counters;  // the owner's: what the getters read, never null
    std::atomic<InputMonitorSource*> monitor { nullptr };
    std::atomic<int> channelWord { 1 };
    std::atomic<int64_t> maxSamples { 0 };
    std::atomic<float> gain { 1.0f };

    juce::AudioBuffer<float> scratch;  // sized at device start, used by the callback only

    std::atomic<int64_t> lastCallbackTicks { 0 };
    std::atomic<int64_t> callbackCount { 0 };
    std::atomic<bool> signalSeen { false };
    std::atomic<bool> deviceStopped { false };
    std::atomic<float> peakL { 0.0f };
    std::atomic<float> peakR { 0.0f };

    // The error arrives on a device thread and is read on the message thread:
    // text is not a word, so it crosses under a lock the audio callback never
    // takes. Kept as a copy of its characters rather than a shared String, whose
    // reference count lives in JUCE, which the ThreadSanitizer build cannot see.
    mutable std::mutex errorLock;
    std::string deviceError;

    JUCE_DECLARE_NON_COPYABLE (InputCaptureTap)
};

} // namespace quorvalen
