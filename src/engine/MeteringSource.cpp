/*
 * Finishes the output on its way to the device: it pulls the mixer, applies the master volume,
 * adds count-in or metronome clicks, limits, measures the peaks and last mixes in the keep-awake
 * noise. The clicks are placed by the clock's position from before the pull, so that has to be
 * read first. Count-in requests, the samples left and the peaks cross threads through atomics,
 * with a serial number marking each new request.
 */
#include "engine/MeteringSource.h"

#include "engine/MasterClockSource.h"
#include "engine/MetronomeClick.h"
#include "engine/PlaybackActivity.h"

namespace quorvalen
{
namespace
{
// Raises the stored peak to the value if that is higher. A failed exchange reloads the peak, so a
// reset to 0 by takePeaks in between does not lose the value.
void raisePeak (std::atomic<float>& peak, float value) noexcept
{
    auto current = peak.load (std::memory_order_relaxed);
    while (value > current && ! peak.compare_exchange_weak (current, value, std::memory_order_relaxed))
    {
    }
}
} // namespace

MeteringSource::MeteringSource (juce::AudioSource& mixerToPull, PlaybackActivity& activityToShare,
                                MasterClockSource& clock, MetronomeClick& click)
    : mixer (mixerToPull), activity (activityToShare), masterClock (clock), metronome (click)
{
}

// A length of 0 or less cancels a running count-in at the next block. The serial is bumped after
// the length is stored, so whoever sees the new serial reads the new length.
void MeteringSource::requestCountIn (int64_t lengthSamples) noexcept
{
    countInRequestSamples.store (juce::jmax<int64_t> (lengthSamples, 0), std::memory_order_relaxed);
    countInRequestSerial.fetch_add (1, std::memory_order_release);
}

// Until the audio thread has taken the latest request, this reports the full requested length, so
// a caller that has just asked does not read the previous count-in's remainder.
int64_t MeteringSource::getCountInRemainingSamples() const noexcept
{
    if (countInRequestSerial.load (std::memory_order_relaxed) != countInSeenSerial.load (std::memory_order_acquire))
        return countInRequestSamples.load (std::memory_order_relaxed);

    return countInRemainingPublished.load (std::memory_order_relaxed);
}

// Reading empties the peaks: each call returns the highest values since the last one, so two
// callers would take them from each other.
void MeteringSource::takePeaks (float& left, float& right) noexcept
{
    left = peakLeft.exchange (0.0f, std::memory_order_relaxed);
    right = peakRight.exchange (0.0f, std::memory_order_relaxed);
}

void MeteringSource::prepareToPlay (int samplesPerBlockExpected, double sampleRateHz)
{
    mixer.prepareToPlay (samplesPerBlockExpected, sampleRateHz);
    activity.prepare (sampleRateHz);
    metronome.build (sampleRateHz);
    activity.outputPrepared.store (true, std::memory_order_relaxed);

    masterGain.reset (sampleRateHz > 0.0 ? sampleRateHz : 44100.0, masterGainRampSeconds);
    // Set after the reset so that playback starts at the chosen volume instead of ramping to it.
    masterGain.setCurrentAndTargetValue (masterVolume.load (std::memory_order_relaxed));
    limiter.prepare (sampleRateHz);
}

void MeteringSource::releaseResources()
{
    activity.outputPrepared.store (false, std::memory_order_relaxed);
    limiter.reset();
    mixer.releaseResources();
}

void MeteringSource::takeCountInRequest() noexcept
{
    const auto serial = countInRequestSerial.load (std::memory_order_acquire);
    if (serial == countInSeenSerial.load (std::memory_order_relaxed))
        return;

    countInRemainingSamples = countInRequestSamples.load (std::memory_order_relaxed);
    countInElapsedSamples = 0;
    countInRemainingPublished.store (countInRemainingSamples, std::memory_order_relaxed);
    // Stored last, with release order: a reader that finds the serials equal also sees the
    // remaining count published above.
    countInSeenSerial.store (serial, std::memory_order_release);
}

void MeteringSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    juce::ScopedNoDenormals noDenormals;
    takeCountInRequest();

    // Read before the pull, because the clock moves its position on while the mixer renders.
    const auto positionBefore = masterClock.samplePosition.load (std::memory_order_relaxed);
    mixer.getNextAudioBlock (info);

    if (info.buffer == nullptr || info.numSamples <= 0)
        return;

    auto& buffer = *info.buffer;
    const int start = info.startSample;
    const int numSamples = info.numSamples;

    // Measured on the mix alone, before volume, clicks and limiter can change it; the keep-awake
    // noise gets this level. A buffer flagged as cleared is known to be silent and needs no scan.
    float blockPeak = 0.0f;
    if (! buffer.hasBeenCleared())
        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
            blockPeak = juce::jmax (blockPeak, buffer.getMagnitude (channel, start, numSamples));

    // Applied before the clicks are added, so the master volume does not scale them.
    applyMasterVolume (buffer, start, numSamples);
    renderClicks (buffer, start, numSamples, positionBefore);
    // Last before the device: the peaks show what is heard, and nothing after
    // it (the keep-awake noise is faint) can reach the ceiling.
    limiter.process (buffer, start, numSamples);
    // Taken before the noise is added, so the noise does not show in the peaks.
    updatePeaks (buffer, start, numSamples);
    activity.addKeepAwakeNoise (buffer, start, numSamples, blockPeak);
}

void MeteringSource::applyMasterVolume (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept
{
    masterGain.setTargetValue (masterVolume.load (std::memory_order_relaxed));
    const float g0 = masterGain.getNextValue();
    // The first value came from the line above, so skipping numSamples - 1 moves the smoother on
    // by one whole block. The caller has already turned away empty blocks.
    masterGain.skip (numSamples - 1);
    const float g1 = masterGain.getCurrentValue();

    constexpr float unityTolerance = 1.0e-6f;
    if (std::abs (g0 - 1.0f) <= unityTolerance && std::abs (g1 - 1.0f) <= unityTolerance)
        return;

    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        buffer.applyGainRamp (channel, startSample, numSamples, g0, g1);
}

void MeteringSource::renderClicks (juce::AudioBuffer<float>& buffer, int startSample, int numSamples,
                                   int64_t positionBefore) noexcept
{
    const double rateHz = masterClock.getSampleRateHz();

    if (countInRemainingSamples > 0)
    {
        // The block may run past the count-in's end: the next beat's click
        // belongs to whatever plays after it, not to a clipped fragment here.
        const auto countInSamples = (int) juce::jmin<int64_t> (numSamples, countInRemainingSamples);
        // With 300 samples left and a block of 512, only the first 300 can get a click, and the
        // count then stops at 0.
        metronome.render (buffer, startSample, countInSamples, countInElapsedSamples, rateHz);
        countInElapsedSamples += numSamples;
        countInRemainingSamples = juce::jmax<int64_t> (countInRemainingSamples - numSamples, 0);
        countInRemainingPublished.store (countInRemainingSamples, std::memory_order_relaxed);
        // Returns even when the count-in ends inside this block, so transport clicks start with
        // the next block at the earliest.
        return;
    }

    // Clicks follow the transport only when it advanced by exactly this block:
    // a seek during the block would put them in the wrong place.
    if (masterClock.samplePosition.load (std::memory_order_relaxed) == positionBefore + numSamples)
    {
        // Clicks are moved back by the plugins' delay to stay with the music: at position 48000
        // with a latency of 480 they are rendered for 47520. A null pointer counts as no latency.
        // A stopped or held clock leaves the position unchanged and does not get here.
        const auto* latency = pluginLatency.load (std::memory_order_relaxed);
        const int latencySamples = latency != nullptr ? latency->load (std::memory_order_relaxed) : 0;
        metronome.render (buffer, startSample, numSamples, positionBefore - latencySamples, rateHz);
    }
}

void MeteringSource::updatePeaks (const juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept
{
    if (buffer.getNumChannels() < 1)
        return;

    const float left = buffer.getMagnitude (0, startSample, numSamples);
    // A mono buffer shows the same peak on both sides; channels after the second are not measured.
    const float right = buffer.getNumChannels() > 1 ? buffer.getMagnitude (1, startSample, numSamples) : left;
    raisePeak (peakLeft, left);
    raisePeak (peakRight, right);
}

} // namespace quorvalen
