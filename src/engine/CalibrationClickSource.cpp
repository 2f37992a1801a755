/*
 * Plays a short series of precomputed clicks and records when each one began, both as a sample
 * position and in high-resolution ticks. A request stores its values first and then raises a
 * serial; the audio callback compares that serial with the last one it took, adopts the request,
 * and renders from its own plain fields. Results travel back through atomics, with the emitted
 * count stored after the entries it covers. prepareToPlay must have built the click before blocks
 * are rendered, and it may touch the audio thread's fields only because no callback runs then.
 */
#include "engine/CalibrationClickSource.h"

#include <cmath>
#include <limits>

namespace quorvalen
{

CalibrationClickSource::CalibrationClickSource()
{
    for (auto& time : clickTimes)
        time.store (0, std::memory_order_relaxed);
}

void CalibrationClickSource::requestStart (int count, double intervalMs, float clickGain) noexcept
{
    requestedCount.store (juce::jlimit (1, maxClicks, count), std::memory_order_relaxed);
    requestedIntervalMs.store (intervalMs, std::memory_order_relaxed);
    // The finite test comes first because jlimit lets NaN through. Such a gain becomes 0: the
    // clicks are silent but are still counted and timed.
    requestedGain.store (std::isfinite (clickGain) ? juce::jlimit (0.0f, 1.0f, clickGain) : 0.0f, std::memory_order_relaxed);
    requestKind.store (Request::start, std::memory_order_relaxed);
    // The release order makes the values stored above visible to the audio thread once it reads
    // the new serial, so this line has to stay last.
    requestSerial.fetch_add (1, std::memory_order_release);
}

void CalibrationClickSource::requestStop() noexcept
{
    requestKind.store (Request::stop, std::memory_order_relaxed);
    requestSerial.fetch_add (1, std::memory_order_release);
}

bool CalibrationClickSource::isRunning() const noexcept
{
    // Differing serials mean the audio thread has not taken the latest request, so its published
    // state is still the old one. Once they match, the acquire guarantees that runningPublished is
    // at least as new as that request.
    if (requestSerial.load (std::memory_order_relaxed) != seenSerial.load (std::memory_order_acquire))
        return requestKind.load (std::memory_order_relaxed) == Request::start;

    return runningPublished.load (std::memory_order_relaxed);
}

int CalibrationClickSource::getEmittedCount() const noexcept
{
    // A start that the audio thread has not taken yet restarts the count.
    if (requestSerial.load (std::memory_order_relaxed) != seenSerial.load (std::memory_order_acquire)
        && requestKind.load (std::memory_order_relaxed) == Request::start)
        return 0;

    // Pairs with the release store in getNextAudioBlock: a caller that reads 3 here can read
    // entries 0 to 2 complete.
    return emittedCount.load (std::memory_order_acquire);
}

int64_t CalibrationClickSource::getClickSample (int index) const noexcept
{
    // A new start resets the count but not the entries, so an index at or above getEmittedCount
    // may still hold a position from an earlier run.
    return index >= 0 && index < maxClicks ? clickSamples[(size_t) index].load (std::memory_order_relaxed) : 0;
}

int64_t CalibrationClickSource::getClickTime (int index) const noexcept
{
    if (index < 0 || index >= maxClicks)
        return 0;

    return clickTimes[(size_t) index].load (std::memory_order_relaxed);
}

void CalibrationClickSource::prepareToPlay (int, double deviceRateHz)
{
    // Every length below uses the effective rate: at a rate of 0 the click
    // would otherwise divide by zero.
    const double rate = deviceRateHz > 0.0 ? deviceRateHz : fallbackSampleRateHz;
    sampleRateHz.store (rate, std::memory_order_relaxed);
    renderedSamples = 0;

    // At 48000 Hz this gives 1920 samples of click, 72 of attack and 384 of release. The minimum
    // of 1 keeps the divisions below defined at very low rates.
    const int length = juce::jmax (1, (int) (rate * 40.0 / 1000.0));
    const int attack = juce::jmax (1, (int) (rate * 1.5 / 1000.0));
    const int release = juce::jmax (1, (int) (rate * 8.0 / 1000.0));
    click.assign ((size_t) length, 0.0f);

    for (int k = 0; k < length; ++k)
    {
        double window = 1.0;
        // Raised-cosine ramps avoid a hard edge at either end. At 48000 Hz the window is 0 at k =
        // 0, 0.5 at k = 36 and 1 from k = 72; the release starts at k = 1536, still at 1.
        if (k < attack)
            window = 0.5 - 0.5 * std::cos (juce::MathConstants<double>::pi * k / attack);
        else if (k >= length - release)
            window = 0.5 - 0.5 * std::cos (juce::MathConstants<double>::pi * (length - k) / release);

        click[(size_t) k] = (float) (std::sin (juce::MathConstants<double>::twoPi * clickFrequencyHz * k / rate) * window);
    }

    // The serials are left alone, so a request that is still pending is taken by the next block
    // and uses the new rate.
    active = false;
    pendingClicks = 0;
    clickIndex = -1;
    publishState();
}

void CalibrationClickSource::takePendingRequest() noexcept
{
    const auto serial = requestSerial.load (std::memory_order_acquire);
    // Only the latest serial matters: several requests posted between two blocks collapse into the
    // last one.
    if (serial == seenSerial.load (std::memory_order_relaxed))
        return;

    if (requestKind.load (std::memory_order_relaxed) == Request::start)
    {
        emittedCount.store (0, std::memory_order_relaxed);
        gain = requestedGain.load (std::memory_order_relaxed);
        clickIndex = -1;
        const double intervalSamplesExact = requestedIntervalMs.load (std::memory_order_relaxed)
                                            * sampleRateHz.load (std::memory_order_relaxed) / 1000.0;
        // 500 ms at 48000 Hz gives 24000 samples. Casting a double beyond the int range is
        // undefined, so large values take the int maximum; anything below 1, and NaN, which fails
        // both comparisons, becomes 1.
        intervalSamples = intervalSamplesExact >= 1.0 && intervalSamplesExact < (double) std::numeric_limits<int>::max()
                              ? (int) intervalSamplesExact
                              : (intervalSamplesExact >= 1.0 ? std::numeric_limits<int>::max() : 1);
        countdownSamples = intervalSamples;
        pendingClicks = requestedCount.load (std::memory_order_relaxed);
        active = true;
    }
    else
    {
        // emittedCount is kept, so the clicks played before the stop can still be read.
        active = false;
        pendingClicks = 0;
        clickIndex = -1;
    }

    publishState();
    // Stored after the state, with release order, so a reader that finds the serials equal also
    // sees the state and count belonging to this request.
    seenSerial.store (serial, std::memory_order_release);
}

void CalibrationClickSource::publishState() noexcept
{
    runningPublished.store (active || pendingClicks != 0, std::memory_order_relaxed);
}

void CalibrationClickSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    takePendingRequest();
    info.clearActiveBufferRegion();
    // The position advances in idle blocks too, so click positions count from the device start and
    // not from the calibration start.
    const auto blockStartSample = renderedSamples;
    renderedSamples += juce::jmax (info.numSamples, 0);

    if (! active || info.numSamples <= 0 || info.buffer == nullptr)
        return;

    const auto blockStartTicks = juce::Time::getHighResolutionTicks();
    const auto ticksPerSecond = (double) juce::Time::getHighResolutionTicksPerSecond();
    const double rate = sampleRateHz.load (std::memory_order_relaxed);
    const int clickLength = (int) click.size();
    const int channels = info.buffer->getNumChannels();

    for (int i = 0; i < info.numSamples; ++i)
    {
        if (clickIndex < 0 && pendingClicks > 0 && --countdownSamples <= 0)
        {
            const int emitted = emittedCount.load (std::memory_order_relaxed);
            if (emitted < maxClicks)
            {
                // The clock is read once per block and the offset comes from the sample index: i =
                // 240 at 48000 Hz lies 5 ms after the block's start.
                clickTimes[(size_t) emitted].store (blockStartTicks + (int64_t) (i * ticksPerSecond / rate),
                                                    std::memory_order_relaxed);
                clickSamples[(size_t) emitted].store (blockStartSample + i, std::memory_order_relaxed);
                emittedCount.store (emitted + 1, std::memory_order_release);
            }

            countdownSamples = intervalSamples;
            clickIndex = 0;
            --pendingClicks;
        }

        if (clickIndex >= 0 && clickIndex < clickLength)
        {
            const float sample = gain * click[(size_t) clickIndex];
            for (int channel = 0; channel < channels; ++channel)
                info.buffer->addSample (channel, info.startSample + i, sample);

            // clickIndex outlives the call, so a click cut off by the end of a block continues in
            // the next one.
            if (++clickIndex >= clickLength)
                clickIndex = -1;
        }
    }

    // The last click must sound to its end first; clearing active as soon as none are pending
    // would cut it at the block boundary.
    if (pendingClicks == 0 && clickIndex < 0)
        active = false;

    publishState();
}

} // namespace quorvalen
