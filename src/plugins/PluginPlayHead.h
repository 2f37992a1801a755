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
    /** Every source is read, not owned: the master clock's position, rate
        and tempo (MasterClockSource::getTempoSource, kept above 0) and the
        transport's running flag. */
    PluginPlayHead (const std::atomic<int64_t>& samplePosition, const std::atomic<double>& sampleRateHz,
                    const std::atomic<bool>& transportRunning, const std::atomic<double>& tempoBpm);

    juce::Optional<PositionInfo> getPosition() const override;

    double getBpm() const noexcept { return bpm.load (std::memory_order_relaxed); }

private:
    const std::atomic<int64_t>& samplePosition;
    const std::atomic<double>& sampleRateHz;
    const std::atomic<bool>& transportRunning;
    const std::atomic<double>& bpm;
};

} // namespace quorvalen
