#include "BusGraph.h"

#include "InsertChain.h"

namespace quorvalen
{
namespace
{
constexpr float defaultSaturationMix = 1.0f;
constexpr float defaultBitCrusherRate = 1.0f;

/** A chain's latency as delay compensation counts it: 0..one second of samples. */
int clampedLatency (const InsertChain& chain, int maximumSamples)
{
    return juce::jlimit (0, maximumSamples, chain.getTotalLatencySamples());
}
} // namespace

//==============================================================================
void BusGraph::setTrackTone (const juce::String& trackId, float bassDb, float midDb, float trebleDb, float filter,
                             bool immediate)
{
    if (trackId.isEmpty())
        return;

    storedSettings[trackId].tone = StoredSettings::Tone { bassDb, midDb, trebleDb, filter };
    if (auto* runtime = findRuntime (trackId))
        runtime->fx.getTone().setTargets (bassDb, midDb, trebleDb, filter, immediate);
}

void BusGraph::setTrackLeveler (const juce::String& trackId, float amount, bool immediate)
{
    if (trackId.isEmpty())
        return;

    const auto value = clampUnitOrZero (amount);
    storedSettings[trackId].leveler = value;
    if (auto* runtime = findRuntime (trackId))
        runtime->fx.getLeveler().setAmount (value, immediate);
}

void BusGraph::setTrackPunch (const juce::String& trackId, float amount, bool immediate)
{
    if (trackId.isEmpty())
        return;

    const auto value = clampUnitOrZero (amount);
    storedSettings[trackId].punch = value;
    if (auto* runtime = findRuntime (trackId))
        runtime->fx.getPunch().setTarget (value, immediate);
}

void BusGraph::setTrackSaturation (const juce::String& trackId, float drive, float mix, bool immediate)
{
    if (trackId.isEmpty())
        return;

    const StoredSettings::Saturation value { clampUnitOrZero (drive), clampUnitOrOne (mix) };
    storedSettings[trackId].saturation = value;
    if (auto* runtime = findRuntime (trackId))
        runtime->fx.getSaturation().setTargets (value.drive, value.mix, immediate);
}

void BusGraph::setTrackBitCrusher (const juce::String& trackId, float rate, int bits, float boost, float mix,
                                   bool immediate)
{
    if (trackId.isEmpty())
        return;

    const StoredSettings::Crusher value { clampBitCrusherRate (rate),
                                          juce::jlimit (bitCrusherMinBits, bitCrusherMaxBits, bits),
                                          clampUnitOrZero (boost), clampUnitOrZero (mix) };
    storedSettings[trackId].bitCrusher = value;
    if (auto* runtime = findRuntime (trackId))
        runtime->fx.getBitCrusher().setTargets (value.rate, (float) value.bits, value.boost, value.mix, immediate);
}

void BusGraph::setTrackSends (const juce::String& trackId, float reverbSend, float delaySend)
{
    if (trackId.isEmpty())
        return;

    const StoredSettings::Sends value { clampUnitOrZero (reverbSend), clampUnitOrZero (delaySend) };
    storedSettings[trackId].sends = value;
    if (auto* runtime = findRuntime (trackId))
    {
        runtime->reverbSend.store (value.reverb, std::memory_order_relaxed);
        runtime->delaySend.store (value.delay, std::memory_order_relaxed);
    }
}

void BusGraph::setTrackPan (const juce::String& trackId, float pan)
{
    if (trackId.isEmpty())
        return;

    const auto value = clampPan (pan);
    storedSettings[trackId].pan = value;
    if (auto* runtime = findRuntime (trackId))
        runtime->pan.store (value, std::memory_order_relaxed);
}

//==============================================================================
void BusGraph::resetAutomatedParameter (const juce::String& trackId, TrackParameterId parameterId)
{
    if (trackId.isEmpty())
        return;

    const juce::ScopedLock lock (structureLock);
    auto* runtime = findRuntime (trackId);
    if (runtime == nullptr)
        return;

    // Without a stored entry every value falls back to the effect's default.
    const auto stored = storedSettings.find (trackId);
    const StoredSettings none;
    const auto& settings = stored != storedSettings.end() ? stored->second : none;

    const auto tone = settings.tone.value_or (StoredSettings::Tone { 0.0f, 0.0f, 0.0f, 0.0f });
    const auto saturation = settings.saturation.value_or (StoredSettings::Saturation { 0.0f, defaultSaturationMix });
    const auto crusher = settings.bitCrusher.value_or (
        StoredSettings::Crusher { defaultBitCrusherRate, bitCrusherMaxBits, 0.0f, 0.0f });
    const auto sends = settings.sends.value_or (StoredSettings::Sends { 0.0f, 0.0f });
    constexpr bool immediate = false;  // the effects glide back

    auto& fx = runtime->fx;
    switch (parameterId)
    {
        case TrackParameterId::filter:          fx.getTone().setFilter (tone.filter, immediate); break;
        case TrackParameterId::pan:             runtime->pan.store (settings.pan.value_or (0.0f), std::memory_order_relaxed); break;
        case TrackParameterId::toneBass:        fx.getTone().setBassDb (clampToneDb (tone.bassDb), immediate); break;
        case TrackParameterId::toneMid:         fx.getTone().setMidDb (clampToneDb (tone.midDb), immediate); break;
        case TrackParameterId::toneTreble:      fx.getTone().setTrebleDb (clampToneDb (tone.trebleDb), immediate); break;
        case TrackParameterId::reverbSend:      runtime->reverbSend.store (sends.reverb, std::memory_order_relaxed); break;
        case TrackParameterId::delaySend:       runtime->delaySend.store (sends.delay, std::memory_order_relaxed); break;
        case TrackParameterId::leveler:         fx.getLeveler().setAmount (clampUnitOrZero (settings.leveler.value_or (0.0f)), immediate); break;
        case TrackParameterId::punch:           fx.getPunch().setTarget (clampUnitOrZero (settings.punch.value_or (0.0f)), immediate); break;
        case TrackParameterId::saturationDrive: fx.getSaturation().setDrive (clampUnitOrZero (saturation.drive), immediate); break;
        case TrackParameterId::saturationMix:   fx.getSaturation().setMix (clampUnitOrOne (saturation.mix), immediate); break;
        case TrackParameterId::bitCrusherRate:  fx.getBitCrusher().setRate (clampBitCrusherRate (crusher.rate), immediate); break;
        case TrackParameterId::bitCrusherBits:  fx.getBitCrusher().setBits ((float) crusher.bits, immediate); break;
        case TrackParameterId::bitCrusherBoost: fx.getBitCrusher().setBoost (clampUnitOrZero (crusher.boost), immediate); break;
        case TrackParameterId::bitCrusherMix:   fx.getBitCrusher().setMix (clampUnitOrZero (crusher.mix), immediate); break;
        case TrackParameterId::level:           fx.setLevelGain (1.0f, immediate); break;
        default: break;
    }
}

void BusGraph::applyTrackSettings (TrackRuntime& runtime)
{
    // Immediate: a clip joining the track must not start inside a glide.
    constexpr bool immediate = true;
    auto& fx = runtime.fx;

    if (const auto stored = storedSettings.find (runtime.trackId); stored != storedSettings.end())
    {
        const auto& settings = stored->second;
        if (const auto& tone = settings.tone)
            fx.getTone().setTargets (tone->bassDb, tone->midDb, tone->trebleDb, tone->filter, immediate);
        if (settings.leveler)
            fx.getLeveler().setAmount (clampUnitOrZero (*settings.leveler), immediate);
        if (settings.punch)
            fx.getPunch().setTarget (clampUnitOrZero (*settings.punch), immediate);
        if (const auto& saturation = settings.saturation)
            fx.getSaturation().setTargets (clampUnitOrZero (saturation->drive), clampUnitOrOne (saturation->mix), immediate);
        if (const auto& crusher = settings.bitCrusher)
            fx.getBitCrusher().setTargets (clampBitCrusherRate (crusher->rate), (float) crusher->bits,
                                           clampUnitOrZero (crusher->boost), clampUnitOrZero (crusher->mix), immediate);
        if (const auto& sends = settings.sends)
        {
            runtime.reverbSend.store (sends->reverb, std::memory_order_relaxed);
            runtime.delaySend.store (sends->delay, std::memory_order_relaxed);
        }
        if (settings.pan)
            runtime.pan.store (*settings.pan, std::memory_order_relaxed);
    }

    const auto chain = chains.find (runtime.trackId);
    fx.setInsertProcessor (chain != chains.end() ? chain->second.get() : nullptr);
}

void BusGraph::setReverbParameters (float size, float decay, float tone, float mix, bool immediate)
{
    sendEffects.setReverbParameters (size, decay, tone, mix, immediate);
}

void BusGraph::setDelayParameters (double timeMs, float feedback, float tone, float mix, bool immediate,
                                   bool applyTimeNow)
{
    sendEffects.setDelayParameters (timeMs, feedback, tone, mix, immediate, applyTimeNow);
}

//==============================================================================
void BusGraph::withPluginChain (const juce::String& trackId, const std::function<void (InsertChain&)>& edit)
{
    if (trackId.isEmpty() || ! edit)
        return;

    const juce::ScopedLock lock (structureLock);

    auto existing = chains.find (trackId);
    if (existing == chains.end())
    {
        if (! chainFactory)
            return;
        auto chain = chainFactory();
        if (chain == nullptr)
            return;
        chain->setPlayHead (playHead);
        if (blockSize > 0)
            chain->prepare (sampleRate, blockSize);
        existing = chains.emplace (trackId, std::move (chain)).first;
    }

    auto& chain = *existing->second;
    edit (chain);
    chain.publish();

    if (auto* runtime = findRuntime (trackId))
        runtime->fx.setInsertProcessor (&chain);

    // The old slot list is freed by the first collect after which no block
    // holds a snapshot older than this one.
    rebuildRenderSnapshot();
    updateDelayCompensation();
    collectLocked();
}

InsertChain* BusGraph::findPluginChain (const juce::String& trackId) const
{
    const auto it = chains.find (trackId);
    return it != chains.end() ? it->second.get() : nullptr;
}

void BusGraph::removeTrackState (const juce::String& trackId)
{
    if (trackId.isEmpty())
        return;

    const juce::ScopedLock lock (structureLock);
    storedSettings.erase (trackId);
    if (auto* runtime = findRuntime (trackId))
        runtime->fx.setInsertProcessor (nullptr);

    // The chain dies only once no block can reach it through the old pointer.
    rebuildRenderSnapshot();
    if (const auto chain = chains.find (trackId); chain != chains.end())
    {
        renderSnapshots.retire (std::move (chain->second));
        chains.erase (chain);
    }
    updateDelayCompensation();
    collectLocked();
}

void BusGraph::setPlayHead (juce::AudioPlayHead* newPlayHead)
{
    const juce::ScopedLock lock (structureLock);
    playHead = newPlayHead;
    for (auto& [id, chain] : chains)
        chain->setPlayHead (playHead);
}

//==============================================================================
void BusGraph::updateDelayCompensation()
{
    const int oneSecondSamples = sampleRate > 0.0 ? (int) sampleRate : 0;

    int maximum = 0;
    for (const auto& [id, chain] : chains)
        maximum = std::max (maximum, clampedLatency (*chain, oneSecondSamples));
    maximumPluginLatency.store (maximum, std::memory_order_relaxed);

    // Every track waits for the slowest chain; its own chain already makes up part of that.
    for (auto& [id, runtime] : runtimes)
    {
        const auto chain = chains.find (id);
        const int own = chain != chains.end() ? clampedLatency (*chain->second, oneSecondSamples) : 0;
        runtime->delayLine.setRequestedDelay (std::max (0, maximum - own));
    }
}

} // namespace quorvalen
