#pragma once

#include "engine/Published.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <atomic>
#include <memory>

namespace quorvalen
{

/** The backing a scratch session plays over: a stretch of the arrangement
    rendered into a buffer, played forwards with linear resampling to the
    device rate. It stops itself at the end and raises a flag; looping is the
    session's (it seeks to 0 and plays again).

    The buffer, seeks, play and gain are one Published record rebuilt by each
    message-thread call (never waited on); the position comes back through
    atomics. Added to the engine's output mixer, beside the tracks. */
class BackingMonitorSource : public juce::AudioSource
{
public:
    BackingMonitorSource();
    ~BackingMonitorSource() override;

    //==============================================================================
    // Thread: message.

    /** Installs the buffer at position 0, stopped, gain 1. */
    void setBuffer (std::shared_ptr<const juce::AudioBuffer<float>> buffer, double sourceRateHz);
    /** Silent until the next setBuffer; the buffer stays. */
    void clear();
    /** Clamped to 0..length; applies at the next block. */
    void seekUs (juce::int64 timeUs);
    /** Playing also clears the ended flag. */
    void setPlaying (bool shouldPlay);
    void setGain (float gain);

    bool takeEndedFlag() noexcept;
    /** A buffer is installed and the position reached its last sample. */
    bool isAtEnd() const;
    juce::int64 positionUs() const;
    juce::int64 durationUs() const;

    /** Frees replaced controls no block can still reach. Call on a timer. */
    void collect();

    //==============================================================================
    // juce::AudioSource.
    /** Thread: message, while no block renders it. */
    void prepareToPlay (int samplesPerBlockExpected, double sampleRateHz) override;
    void releaseResources() override {}
    /** Thread: audio. */
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

private:
    struct Controls;
    void publishControls (std::unique_ptr<Controls> next);
    std::unique_ptr<Controls> copyControls() const;

    Published<Controls> controls;

    // Audio thread.
    double outputRateHz = 44100.0;
    double position = 0.0;
    std::uint64_t seenSeekGeneration = 0, seenPlayGeneration = 0;
    bool stoppedAtEnd = false;

    std::atomic<bool> ended { false };
    std::atomic<double> reportedPosition { 0.0 };

    JUCE_DECLARE_NON_COPYABLE (BackingMonitorSource)
};

} // namespace quorvalen
