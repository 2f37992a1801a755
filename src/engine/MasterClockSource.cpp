/*
 * Renders the transport's audio one device block at a time and moves the playhead by what it
 * rendered. Each callback notes its timing and any new scrub request, then takes one path: stopped
 * (a scrub burst or the live sources), wake silence, latency pre-roll, a held gate, or the audible
 * mix. Only the latency pre-roll and the audible mix move the position. Requests and targets
 * arrive through atomics, and the callback copies them into plain members that no other thread
 * touches while blocks run.
 */
#include "engine/MasterClockSource.h"

#include "core/Logger.h"
#include "engine/BusGraph.h"
#include "engine/PlaybackActivity.h"

#include <algorithm>
#include <cmath>

namespace quorvalen
{

MasterClockSource::MasterClockSource (PlaybackActivity& activityToShare, juce::AudioSource* trackMixToPull)
    : activity (activityToShare), trackMix (trackMixToPull)
{
}

void MasterClockSource::prepareToPlay (int samplesPerBlockExpected, double rateHz)
{
    // The position counts samples, so a new rate rescales it to keep the same time: 48000 samples
    // at 48000 Hz become 44100 at 44100 Hz. The old rate must be read before the store below
    // replaces it; it is 0 at the first prepare, which leaves the position alone.
    const double previousRateHz = sampleRateHz.load (std::memory_order_relaxed);
    if (previousRateHz > 0.0 && rateHz > 0.0 && previousRateHz != rateHz)
        samplePosition.store ((int64_t) ((double) samplePosition.load() * rateHz / previousRateHz));

    sampleRateHz.store (rateHz, std::memory_order_relaxed);
    // The history and its sample count restart together, since counts taken at two rates would not
    // form one clock.
    clockHistory.reset();
    totalSamples = 0;
    wakePreRollSamples = rateHz > 0.0 ? (int) (rateHz * wakePreRollSeconds) : 0;
    preRollRemainingSamples = 0;
    latencyPreRollRemainingSamples = 0;

    logMessage (logInfo, "master", "prepareToPlay block=" + juce::String (samplesPerBlockExpected) + " sr=" + juce::String (rateHz));

    if (trackMix != nullptr)
        trackMix->prepareToPlay (samplesPerBlockExpected, rateHz);
    glue.prepare (std::isfinite (rateHz) && rateHz > 0.0 ? rateHz : 44100.0, 2);

    const float backing = backingGain.load (std::memory_order_relaxed);
    // The reset sets the ramp length; the line after it puts the gain straight at the backing
    // level, so the first block does not ramp up to it.
    busGain.reset (rateHz > 0.0 ? rateHz : 44100.0, busGainRampSeconds);
    busGain.setCurrentAndTargetValue (backing);
}

void MasterClockSource::releaseResources()
{
    logMessage (logInfo, "master", "releaseResources");
    glue.reset();
    if (trackMix != nullptr)
        trackMix->releaseResources();
}

void MasterClockSource::requestScrubBurst (int lengthSamples, int direction) noexcept
{
    scrubBurstLengthSamples.store (juce::jmax (lengthSamples, 0), std::memory_order_relaxed);
    scrubBurstDirection.store (direction < 0 ? -1 : 1, std::memory_order_relaxed);
    // Bumped last, with release order: an audio thread that sees the new serial also sees the
    // length and direction stored above. Several requests between two blocks leave just the
    // latest.
    scrubBurstSerial.fetch_add (1, std::memory_order_release);
}

void MasterClockSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    juce::ScopedNoDenormals noDenormals;
    const auto startTicks = juce::Time::getHighResolutionTicks();
    callbackCount.fetch_add (1, std::memory_order_relaxed);
    // Kept to compare after the render: if a play starts while this block renders, the block must
    // not be recorded as that play's first.
    const int generationAtStart = playGeneration.load (std::memory_order_relaxed);
    const int numSamples = info.numSamples;

    // Ahead of every early return, so that silent and stopped blocks count in the clock history as
    // well.
    recordBlockTiming (startTicks, numSamples);
    takeScrubBurstRequest();

    if (! activity.transportRunning.load (std::memory_order_relaxed))
    {
        // A stop in the middle of a pre-roll drops what is left of it, so the next start does not
        // inherit it.
        preRollRemainingSamples = 0;
        latencyPreRollRemainingSamples = 0;
        // Cleared first because both paths below may write nothing, or only the first part of the
        // region.
        info.clearActiveBufferRegion();
        if (scrubBurstRemainingSamples > 0)
            renderScrubBurst (info);
        else
            renderStoppedLiveMix (info);
        recordCallbackTime (startTicks, numSamples);
        return;
    }

    if (startPending.exchange (false, std::memory_order_acq_rel))
    {
        // An output that has been quiet for a while may be asleep: give it a
        // moment of silence (and the louder noise ramp) before the clock moves.
        if (activity.keepAwake.load (std::memory_order_relaxed) && activity.silenceRemainingSamples < 1)
        {
            preRollRemainingSamples = wakePreRollSamples;
            activity.wakeRampRemainingSamples = activity.wakeRampLengthSamples;
        }
        else
        {
            preRollRemainingSamples = 0;
        }
        // Exchanged for 0, so that a request serves one start and a later one without a request
        // gets no pre-roll.
        latencyPreRollRemainingSamples = latencyPreRollRequestSamples.exchange (0, std::memory_order_relaxed);
    }

    if (preRollRemainingSamples > 0)
    {
        // The wake silence ends on a block boundary: 12000 samples in blocks of 512 take 24
        // blocks, the last one silent throughout although only 224 samples were left.
        info.clearActiveBufferRegion();
        preRollRemainingSamples = juce::jmax (preRollRemainingSamples - numSamples, 0);
        recordCallbackTime (startTicks, numSamples);
        return;
    }

    if (latencyPreRollRemainingSamples > 0)
    {
        renderLatencyPreRoll (info);
        recordCallbackTime (startTicks, numSamples);
        return;
    }

    // A gate that faded to silence holds the clock until the transport opens it.
    const float gate = gateTarget.load (std::memory_order_relaxed);
    if (gateHeld && gate > 0.0f)
    {
        // The gate's steps still stand at 0 here, so the mix fades in from silence.
        gateHeld = false;
        gateFadeComplete.store (false, std::memory_order_relaxed);
    }

    if (gateHeld)
    {
        info.clearActiveBufferRegion();
        recordCallbackTime (startTicks, numSamples);
        return;
    }

    renderMix (info);
    if (info.buffer != nullptr && numSamples > 0)
        applyGateFade (*info.buffer, info.startSample, numSamples, gate);

    // Only this thread writes a start; the play gate only clears it. The
    // samples go first, so a reader that sees the ticks sees them too.
    if (playGeneration.load (std::memory_order_relaxed) == generationAtStart
        && playStartTicks.load (std::memory_order_acquire) == 0)
    {
        // The total already includes this block, so its length comes off: after ten blocks of 512
        // the total is 5120 and the tenth began at 4608.
        playStartSamples.store (totalSamples - numSamples, std::memory_order_relaxed);
        playStartTicks.store (startTicks, std::memory_order_release);
    }

    // The whole block counts even if the gate closed partway through it, as the mix was pulled for
    // all of it.
    advancePosition (numSamples);
    recordCallbackTime (startTicks, numSamples);
}

void MasterClockSource::renderMix (const juce::AudioSourceChannelInfo& info) noexcept
{
    if (trackMix != nullptr)
    {
        // Comparing the count before and after the pull makes a block with several starved clips
        // count once.
        const auto starvationsBefore = clipStarvations.load (std::memory_order_relaxed);
        trackMix->getNextAudioBlock (info);
        if (clipStarvations.load (std::memory_order_relaxed) != starvationsBefore)
            starvedBlocks.fetch_add (1, std::memory_order_relaxed);
    }
    else
        info.clearActiveBufferRegion();

    if (info.buffer == nullptr || info.numSamples <= 0)
        return;

    // The glue comes before the gain, so the backing level does not change the signal the glue
    // works on.
    glue.process (*info.buffer, info.startSample, info.numSamples);
    applyBusGain (*info.buffer, info.startSample, info.numSamples);
}

void MasterClockSource::renderStoppedLiveMix (const juce::AudioSourceChannelInfo& info) noexcept
{
    if (stoppedLiveMix == nullptr || info.buffer == nullptr || info.numSamples <= 0)
        return;
    if (! stoppedLiveMix->renderLiveSourcesOnly (info))
        return;
    glue.process (*info.buffer, info.startSample, info.numSamples);
    applyBusGain (*info.buffer, info.startSample, info.numSamples);
}

void MasterClockSource::renderLatencyPreRoll (const juce::AudioSourceChannelInfo& info) noexcept
{
    // Only as much as is left: the block after the last piece is the first
    // one heard, at the position the pre-roll leaves behind.
    const int n = juce::jmin (latencyPreRollRemainingSamples, info.numSamples);
    if (trackMix != nullptr && info.buffer != nullptr && n > 0)
        trackMix->getNextAudioBlock (juce::AudioSourceChannelInfo (info.buffer, info.startSample, n));
    // Cleared after the pull, which used the device's own buffer as scratch space. With 1000
    // samples to run and blocks of 512, the pulls are 512 and 488, and both blocks go out silent.
    info.clearActiveBufferRegion();
    latencyPreRollRemainingSamples -= n;
    advancePosition (n);
}

void MasterClockSource::advancePosition (int numSamples) noexcept
{
    const auto loop = timelineLoop.read (sampleRateHz.load (std::memory_order_relaxed));
    auto position = samplePosition.load (std::memory_order_relaxed);
    for (;;)
    {
        // The clips' read-ahead holds the loop start right after the loop
        // end, so the wrap is exact to the sample and needs no refill.
        auto next = position + numSamples;
        // For a loop from 10000 to 20000, a block of 512 at 19800 reaches 20312 and wraps to
        // 10312. Landing exactly on the end wraps to the start.
        if (loop.isLoop() && position < loop.endSamples && next >= loop.endSamples)
            next -= loop.lengthSamples();
        // If a seek was stored meanwhile, the exchange fails and reloads the position, and the
        // step and wrap are worked out again from the new place.
        if (samplePosition.compare_exchange_weak (position, next, std::memory_order_relaxed))
            return;
    }
}

void MasterClockSource::takeScrubBurstRequest() noexcept
{
    const auto serial = scrubBurstSerial.load (std::memory_order_acquire);
    if (serial == scrubBurstSeenSerial)
        return;

    scrubBurstSeenSerial = serial;
    // A burst that is still sounding continues without a second fade-in.
    scrubBurstFadePosition = scrubBurstRemainingSamples > 0 ? scrubFadeSamples : 0;
    // Replaced only after the line above has used the old count to tell whether a burst was still
    // sounding. A length of 0 ends the burst.
    scrubBurstRemainingSamples = scrubBurstLengthSamples.load (std::memory_order_relaxed);
    scrubBurstPlayDirection = scrubBurstDirection.load (std::memory_order_relaxed);
}

void MasterClockSource::renderScrubBurst (const juce::AudioSourceChannelInfo& info) noexcept
{
    if (info.buffer == nullptr || info.numSamples <= 0)
        return;

    const int n = juce::jmin (scrubBurstRemainingSamples, info.numSamples);
    renderMix (juce::AudioSourceChannelInfo (info.buffer, info.startSample, n));

    auto& buffer = *info.buffer;
    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
    {
        float* samples = buffer.getWritePointer (channel, info.startSample);
        // Reversed before the fades are applied, so that the fades still run in the order heard.
        if (scrubBurstPlayDirection < 0)
            std::reverse (samples, samples + n);

        for (int i = 0; i < n; ++i)
        {
            // The fade-in climbs from 1/32 to 1 and the fade-out falls from 1 to 1/32. Taking the
            // smaller lets them overlap in a short burst: one of 10 samples peaks at 5/32.
            const float fadeIn = juce::jlimit (0.0f, 1.0f, (float) (scrubBurstFadePosition + i + 1) / (float) scrubFadeSamples);
            const float fadeOut = juce::jlimit (0.0f, 1.0f, (float) (scrubBurstRemainingSamples - i) / (float) scrubFadeSamples);
            samples[i] *= juce::jmin (fadeIn, fadeOut);
        }
    }

    // Both counts carry over to the next block, so a fade can span blocks shorter than itself.
    scrubBurstFadePosition += n;
    scrubBurstRemainingSamples -= n;
}

void MasterClockSource::recordBlockTiming (int64_t startTicks, int numSamples) noexcept
{
    if (numSamples <= 0)
        return;

    // Added before the total grows, so the pair ties the start ticks to the block's first sample.
    clockHistory.add (totalSamples, startTicks);
    totalSamples += numSamples;
}

void MasterClockSource::recordCallbackTime (int64_t startTicks, int numSamples) noexcept
{
    lastBlockSizeSamples.store (numSamples, std::memory_order_relaxed);
    const double elapsedMs = juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - startTicks) * 1000.0;
    const double rateHz = sampleRateHz.load (std::memory_order_relaxed);
    // Late means longer than the block lasts, compared without a division: 512 samples at 48000 Hz
    // last about 10.7 ms, so 12 ms gives 576000 against 512000 and counts.
    if (rateHz > 0.0 && elapsedMs * rateHz > 1000.0 * numSamples)
        lateBlocks.fetch_add (1, std::memory_order_relaxed);

    auto longest = maxCallbackMs.load (std::memory_order_relaxed);
    // A reader may reset the maximum to 0 between the load and the store; the failed exchange then
    // reloads it and the comparison runs again.
    while (elapsedMs > longest && ! maxCallbackMs.compare_exchange_weak (longest, elapsedMs, std::memory_order_relaxed))
    {
    }
}

void MasterClockSource::applyBusGain (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept
{
    // One value is taken and the other numSamples - 1 are skipped, so the smoother moves on by
    // exactly one block while the buffer gets a straight ramp between the two ends. Needs at least
    // one sample, which the callers ensure.
    busGain.setTargetValue (backingGain.load (std::memory_order_relaxed));
    const float g0 = busGain.getNextValue();
    busGain.skip (numSamples - 1);
    const float g1 = busGain.getCurrentValue();

    if (g0 == 1.0f && g1 == 1.0f)
        return;

    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        buffer.applyGainRamp (channel, startSample, numSamples, g0, g1);
}

void MasterClockSource::applyGateFade (juce::AudioBuffer<float>& buffer, int startSample, int numSamples,
                                       float target) noexcept
{
    // Counted in whole steps so that a fade lasts exactly gateFadeSamples and ends on 0.
    const int targetSteps = juce::jlimit (0, gateFadeSamples, (int) std::lround (target * (float) gateFadeSamples));
    if (targetSteps == gateFadeSamples && gateSteps == gateFadeSamples)
        return;

    const int channels = buffer.getNumChannels();
    for (int i = 0; i < numSamples; ++i)
    {
        // One step per sample, kept across blocks, so a target that changes in mid-fade turns the
        // gain around from where it is, without a jump.
        gateSteps += targetSteps > gateSteps ? 1 : (targetSteps < gateSteps ? -1 : 0);
        if (gateSteps != gateFadeSamples)
        {
            const float gain = (float) gateSteps / (float) gateFadeSamples;
            for (int channel = 0; channel < channels; ++channel)
                buffer.getWritePointer (channel, startSample)[i] *= gain;
        }

        if (targetSteps == 0 && gateSteps == 0)
        {
            // Silent from here on: the rest of the block is cleared and the
            // clock holds from the next block until the gate opens.
            gateHeld = true;
            gateFadeComplete.store (true, std::memory_order_relaxed);
            // A fade from fully open that starts with a block of 512 reaches 0 at sample 239, and
            // samples 240 to 511 are cleared here.
            if (i + 1 < numSamples)
                buffer.clear (startSample + i + 1, numSamples - i - 1);
            return;
        }
    }
}

} // namespace quorvalen
