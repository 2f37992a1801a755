#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace quorvalen
{

/** Up to 16 timed 3 kHz clicks for latency calibration; the moment each click
    starts is kept in high-resolution ticks, for the calibrator to match against
    what the input hears.

    The message thread only posts start and stop requests; the audio thread
    takes them at the start of its next block and is the only writer of the
    running state, so a stop cannot be lost between two writers. */
class CalibrationClickSource : public juce::AudioSource
{
public:
    static constexpr int maxClicks = 16;
    static constexpr double fallbackSampleRateHz = 48000.0;
    static constexpr double clickFrequencyHz = 3000.0;

    CalibrationClickSource();

    // Thread: message.
    /** count is clamped to 1..16 and gain to 0..1; the interval is turned into
        samples at the device rate. */
    void requestStart (int count, double intervalMs, float gain) noexcept;
    void requestStop() noexcept;
    /** A pending request answers for the state it will bring. */
    bool isRunning() const noexcept;
    int getEmittedCount() const noexcept;
    /** High-resolution ticks at which click `index` began; 0 outside 0..15. */
    int64_t getClickTime (int index) const noexcept;
    /** Where click `index` began in the samples the device has played since
        its start (the master clock's history counts the same); 0 outside 0..15. */
    int64_t getClickSample (int index) const noexcept;

    // Thread: device start and stop (no callback runs).
    /** Rebuilds the click (at the fallback rate when the rate is not above 0)
        and cancels a running calibration: a device restart breaks its timing. */
    void prepareToPlay (int samplesPerBlockExpected, double sampleRateHz) override;
    void releaseResources() override {}

    // Thread: audio.
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

    const std::vector<float>& getClickSamples() const noexcept { return click; }
    double getSampleRateHz() const noexcept { return sampleRateHz.load (std::memory_order_relaxed); }

private:
    enum class Request
    {
        start,
        stop
    };

    void takePendingRequest() noexcept;
    void publishState() noexcept;

    std::atomic<double> sampleRateHz { fallbackSampleRateHz };
    std::vector<float> click;

    // Written by the message thread; the serial is stored last.
    std::atomic<Request> requestKind { Request::stop };
    std::atomic<int> requestedCount { 0 };
    std::atomic<double> requestedIntervalMs { 0.0 };
    std::atomic<float> requestedGain { 0.5f };
    std::atomic<uint32_t> requestSerial { 0 };

    // Written by the audio thread only (and by prepare, while no callback runs).
    std::atomic<uint32_t> seenSerial { 0 };
    std::atomic<bool> runningPublished { false };
    std::atomic<int> emittedCount { 0 };
    std::array<std::atomic<int64_t>, maxClicks> clickTimes {};
    std::array<std::atomic<int64_t>, maxClicks> clickSamples {};
    int64_t renderedSamples = 0;  // since the device started
    int intervalSamples = 1;
    int countdownSamples = 0;
    int clickIndex = -1;  // -1: no click sounding
    int pendingClicks = 0;
    bool active = false;
    float gain = 0.5f;
};

} // namespace quorvalen
