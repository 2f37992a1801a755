#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace quorvalen
{

/** The monitored input on its way from the input device's thread to the output
    device's, so the user hears what they record. The capture tap pushes every
    block it processes; the output mixer plays it at unity, a mono input on
    every output channel. The path's delay stays short: a backlog beyond
    `backlogSeconds` (or two blocks) is dropped down to one block.

    A single-producer (input device thread), single-consumer (output device
    thread) ring over storage fixed at construction, so a device restart at
    another rate never reallocates under the input thread. Only the consumer
    moves the read position: switching the monitor on and a device start or
    stop request that what is buffered be dropped, and the next output block
    drops it. While off, the input adds nothing and the output plays silence.
    A push already running when the monitor goes off and on again may still
    land after the switch: one block of input from just before, never older. */
class InputMonitorSource : public juce::AudioSource
{
public:
    /** A quarter second at 192 kHz; a faster device gets a shorter FIFO. */
    static constexpr int capacitySamples = 48000;
    static constexpr int minFifoSamples = 1024;
    static constexpr double fifoSeconds = 0.25;
    static constexpr double backlogSeconds = 0.12;
    static constexpr double defaultRateHz = 48000.0;

    /** Silent and inactive, sized as for a 48 kHz device. */
    InputMonitorSource();

    // Thread: output device start and stop (no output block runs meanwhile).
    /** Sizes the FIFO to `fifoSeconds` of `sampleRateHz` (48 kHz when not
        above 0), at least `minFifoSamples`, and drops what is buffered. */
    void prepareToPlay (int samplesPerBlockExpected, double sampleRateHz) override;
    /** Drops what is buffered. */
    void releaseResources() override;

    // Thread: output device.
    /** Clears the region, then plays what the input delivered: output channel
        i takes FIFO channel min (i, 1); too little input leaves the end of
        the region silent. Silent while inactive. */
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

    // Thread: message.
    /** Switching on drops what was buffered, so input from an earlier time
        the monitor was on never plays. */
    void setActive (bool shouldBeActive);

    // Thread: any.
    bool isActive() const noexcept;
    int getFifoSizeSamples() const noexcept;

    // Thread: input device.
    /** Appends the block; what does not fit in the FIFO is lost. FIFO channel
        i takes input channel min (i, channelCount - 1), so a mono input fills
        both; a null channel gives zeros. Nothing while inactive. */
    void push (const float* const* channels, int channelCount, int numSamples) noexcept;

private:
    void applyRate (double sampleRateHz) noexcept;
    void requestDrop() noexcept;
    void writeRing (int channel, const float* source, int64_t position, int numSamples) noexcept;
    void readRing (int channel, float* destination, int64_t position, int numSamples) const noexcept;

    std::array<std::vector<float>, 2> ring;  // capacitySamples each, zeroed at construction

    // Positions are samples since construction and only grow; a ring index is
    // a position modulo capacitySamples. writePosition is stored only by the
    // producer, readPosition only by the consumer.
    std::atomic<int64_t> writePosition { 0 };
    std::atomic<int64_t> readPosition { 0 };
    /** The write position when a drop was last requested: the consumer reads from no earlier. */
    std::atomic<int64_t> dropBefore { 0 };

    std::atomic<bool> active { false };
    std::atomic<int> fifoSamples { 0 };
    std::atomic<int> backlogSamples { 0 };

    JUCE_DECLARE_NON_COPYABLE (InputMonitorSource)
};

} // namespace quorvalen
