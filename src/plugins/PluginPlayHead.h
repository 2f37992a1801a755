#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <atomic>
#include <cstdint>

namespace quorvalen
{

/** The transport position handed to hosted plugins: 4/4 at the project tempo,
    read from the master clock. Plugins call getPosition on the audio thread; it
    only reads atomics and always reports a position. */
class PluginPlayHead : public juce::AudioPlayHead
{
public:
    static constexpr double defaultBpm = 120.0;

    PluginPlayHead (const std::atomic<int64_t>& samplePosition, const std::atomic<double>& sampleRateHz,
                    const std::atomic<bool>& transportRunning);

    juce::Optional<PositionInfo> getPosition() const override;

    /** Thread: message. */
    void setBpm (double beatsPerMinute) noexcept { bpm.store (beatsPerMinute, std::memory_order_relaxed); }
    double getBpm() const noexcept { return bpm.load (std::memory_order_relaxed); }

private:
    const std::atomic<int64_t>& samplePosition;
    const std::atomic<double>& sampleRateHz;
    const std::atomic<bool>& transportRunning;
    std::atomic<double> bpm { defaultBpm };
};

} // namespace quorvalen
