/*
 * Builds a new position report on each call from atomics owned elsewhere, deriving seconds and
 * quarter notes from the sample count.
 */
#include "plugins/PluginPlayHead.h"

namespace quorvalen
{

PluginPlayHead::PluginPlayHead (const std::atomic<int64_t>& position, const std::atomic<double>& rateHz,
                                const std::atomic<bool>& running, const std::atomic<double>& tempoBpm)
    : samplePosition (position), sampleRateHz (rateHz), transportRunning (running), bpm (tempoBpm)
{
}

juce::Optional<juce::AudioPlayHead::PositionInfo> PluginPlayHead::getPosition() const
{
    const auto samples = samplePosition.load (std::memory_order_relaxed);
    const double rateHz = sampleRateHz.load (std::memory_order_relaxed);
    // A rate of zero or less gives 0 seconds, and so quarter note 0, instead of a division by
    // zero.
    const double seconds = rateHz > 0.0 ? (double) samples / rateHz : 0.0;
    const double beatsPerMinute = getBpm();

    PositionInfo info;
    info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
    info.setBpm (beatsPerMinute);
    info.setTimeInSamples (samples);
    info.setTimeInSeconds (seconds);
    // 96000 samples at 48000 Hz are 2 seconds, which at 120 bpm make 4 quarter notes.
    info.setPpqPosition (seconds * beatsPerMinute / 60.0);
    info.setIsPlaying (transportRunning.load (std::memory_order_relaxed));
    info.setIsRecording (false);
    return info;
}

} // namespace quorvalen
