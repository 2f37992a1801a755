/*
 * Keeps two tables by track id, effect settings and plugin chains, and carries them into the track
 * runtimes that play them. Effect settings are bounded, stored sparsely and pushed to a runtime if
 * one exists; applyTrackSettings reads both tables again to bring a runtime up to date. Edits that
 * change or remove a chain run under structureLock and end in a fixed order: render snapshot
 * rebuilt, delay compensation recomputed, retired objects collected. Values the audio side reads
 * directly, such as pan, sends and the largest latency, go through relaxed atomics.
 */
#include "BusGraph.h"

#include "InsertChain.h"

namespace quorvalen
{
namespace
{
/** A chain's latency as delay compensation counts it: 0..one second of samples. */
int clampedLatency (const InsertChain& chain, int maximumSamples)
{
    // With a limit of 48000, a chain reporting 60000 samples counts as 48000 and a negative report
    // counts as 0.
    return juce::jlimit (0, maximumSamples, chain.getTotalLatencySamples());
}

/** The settings as the graph stores them: bounded like the effects bound them,
    the tone left to clamp itself. */
TrackEffectSettings boundedForStorage (const TrackEffectSettings& settings)
{
    // Starting from a copy carries the tone through untouched. It also means a newly added field
    // passes unbounded until it gets its own line here.
    auto bounded = settings;
    bounded.levelerAmount = clampUnitOrZero (settings.levelerAmount);
    bounded.punchAmount = clampUnitOrZero (settings.punchAmount);
    bounded.saturation = { clampUnitOrZero (settings.saturation.drive), clampUnitOrOne (settings.saturation.mix) };
    const auto& crusher = settings.bitCrusher;
    bounded.bitCrusher = { clampBitCrusherRate (crusher.rate), juce::jlimit (bitCrusherMinBits, bitCrusherMaxBits, crusher.bits),
                           clampUnitOrZero (crusher.boost), clampUnitOrZero (crusher.mix) };
    bounded.sends = { clampUnitOrZero (settings.sends.reverb), clampUnitOrZero (settings.sends.delay) };
    bounded.pan = clampPan (settings.pan);
    return bounded;
}

/** Every setting at the effect's own neutral value: what a track without a stored entry plays with. */
bool isNeutral (const TrackEffectSettings& settings)
{
    // Fifteen four-byte fields: four for tone, leveler and punch, two for saturation, four for the
    // crusher, two sends and pan. A new field changes the size and stops the build until the
    // comparison below and this count are extended.
    static_assert (sizeof (TrackEffectSettings) == 15 * sizeof (float), "a new setting must be compared here");
    const TrackEffectSettings neutral;
    const auto& tone = settings.tone;
    const auto& crusher = settings.bitCrusher;
    // The comparison is exact on purpose: a value a hair off neutral must keep its entry, since
    // dropping the entry would turn it into the neutral value.
    return tone.bassDb == neutral.tone.bassDb && tone.midDb == neutral.tone.midDb && tone.trebleDb == neutral.tone.trebleDb
        && tone.filter == neutral.tone.filter && settings.levelerAmount == neutral.levelerAmount
        && settings.punchAmount == neutral.punchAmount && settings.saturation.drive == neutral.saturation.drive
        && settings.saturation.mix == neutral.saturation.mix && crusher.rate == neutral.bitCrusher.rate
        && crusher.bits == neutral.bitCrusher.bits && crusher.boost == neutral.bitCrusher.boost
        && crusher.mix == neutral.bitCrusher.mix && settings.sends.reverb == neutral.sends.reverb
        && settings.sends.delay == neutral.sends.delay && settings.pan == neutral.pan;
}
} // namespace

//==============================================================================
void BusGraph::setTrackEffects (const juce::String& trackId, const TrackEffectSettings& settings, ParameterChange change)
{
    if (trackId.isEmpty())
        return;

    // Bounding comes first so that the neutral test, the table and the runtime all work from the
    // same values. An input that is clamped onto the neutral value therefore removes the entry.
    const auto bounded = boundedForStorage (settings);
    // Neutral settings are kept as no entry: a rebuild of a project of many
    // plain tracks then leaves the table small, so every look-up in it stays
    // cheap, and nothing reads an absent entry other than as neutral.
    if (isNeutral (bounded))
        storedSettings.erase (trackId);
    else
        storedSettings[trackId] = bounded;
    // The bounded values are pushed even when the entry was just erased, because the effects still
    // hold the previous settings. Without a runtime only the table changes, and applyTrackSettings
    // delivers the values later.
    if (auto* runtime = findRuntime (trackId))
        pushTrackEffects (*runtime, bounded, change);
}

// Sends every setting to its effect and reads nothing from the table, so callers must pass bounded
// values. The two sends and pan are plain atomics that take no ParameterChange, so they are stored
// the same way for a glide and an immediate change. Relaxed order is enough as each value stands
// alone: a reader may briefly see the new reverb send beside the old delay send.
void BusGraph::pushTrackEffects (TrackRuntime& runtime, const TrackEffectSettings& settings, ParameterChange change)
{
    auto& fx = runtime.fx;
    const auto& tone = settings.tone;
    const auto& crusher = settings.bitCrusher;

    fx.getTone().setTargets (tone.bassDb, tone.midDb, tone.trebleDb, tone.filter, change);
    fx.getLeveler().setAmount (settings.levelerAmount, change);
    fx.getPunch().setTarget (settings.punchAmount, change);
    fx.getSaturation().setTargets (settings.saturation.drive, settings.saturation.mix, change);
    fx.getBitCrusher().setTargets (crusher.rate, (float) crusher.bits, crusher.boost, crusher.mix, change);
    runtime.reverbSend.store (settings.sends.reverb, std::memory_order_relaxed);
    runtime.delaySend.store (settings.sends.delay, std::memory_order_relaxed);
    runtime.pan.store (settings.pan, std::memory_order_relaxed);
}

//==============================================================================
void BusGraph::resetAutomatedParameter (const juce::String& trackId, TrackParameterId parameterId)
{
    // Puts a single parameter back to its stored value and leaves the others where they are, which
    // is why this does not go through pushTrackEffects.
    if (trackId.isEmpty())
        return;

    // removeTrackState erases entries under the same lock, so it cannot pull the stored entry away
    // while the reference below points into the table.
    const juce::ScopedLock lock (structureLock);
    auto* runtime = findRuntime (trackId);
    if (runtime == nullptr)
        return;

    // Without a stored entry every value falls back to the effect's default.
    // Stored values are bounded already; the tone clamps its own.
    const auto stored = storedSettings.find (trackId);
    // A named local, because the reference below may bind to it and is used until the end of the
    // method.
    const TrackEffectSettings defaults;
    const auto& settings = stored != storedSettings.end() ? stored->second : defaults;
    const auto& tone = settings.tone;
    const auto& saturation = settings.saturation;
    const auto& crusher = settings.bitCrusher;
    constexpr auto glide = ParameterChange::glide;  // the effects glide back

    auto& fx = runtime->fx;
    switch (parameterId)
    {
        case TrackParameterId::filter:          fx.getTone().setFilter (tone.filter, glide); break;
        case TrackParameterId::pan:             runtime->pan.store (settings.pan, std::memory_order_relaxed); break;
        case TrackParameterId::toneBass:        fx.getTone().setBassDb (tone.bassDb, glide); break;
        case TrackParameterId::toneMid:         fx.getTone().setMidDb (tone.midDb, glide); break;
        case TrackParameterId::toneTreble:      fx.getTone().setTrebleDb (tone.trebleDb, glide); break;
        case TrackParameterId::reverbSend:      runtime->reverbSend.store (settings.sends.reverb, std::memory_order_relaxed); break;
        case TrackParameterId::delaySend:       runtime->delaySend.store (settings.sends.delay, std::memory_order_relaxed); break;
        case TrackParameterId::leveler:         fx.getLeveler().setAmount (settings.levelerAmount, glide); break;
        case TrackParameterId::punch:           fx.getPunch().setTarget (settings.punchAmount, glide); break;
        case TrackParameterId::saturationDrive: fx.getSaturation().setDrive (saturation.drive, glide); break;
        case TrackParameterId::saturationMix:   fx.getSaturation().setMix (saturation.mix, glide); break;
        case TrackParameterId::bitCrusherRate:  fx.getBitCrusher().setRate (crusher.rate, glide); break;
        case TrackParameterId::bitCrusherBits:  fx.getBitCrusher().setBits ((float) crusher.bits, glide); break;
        case TrackParameterId::bitCrusherBoost: fx.getBitCrusher().setBoost (crusher.boost, glide); break;
        case TrackParameterId::bitCrusherMix:   fx.getBitCrusher().setMix (crusher.mix, glide); break;
        // The level has no field in TrackEffectSettings, so it returns to unity gain whatever is
        // stored for the track.
        case TrackParameterId::level:           fx.setLevelGain (1.0f, glide); break;
        default: break;
    }
}

// Brings a runtime in line with both tables. It overwrites every setting and the insert pointer,
// so nothing left over from an earlier state survives.
void BusGraph::applyTrackSettings (TrackRuntime& runtime)
{
    // Immediate: a clip joining the track must not start inside a glide
    // (one toward neutral settings, stored as no entry, included).
    const auto stored = storedSettings.find (runtime.trackId);
    pushTrackEffects (runtime, stored != storedSettings.end() ? stored->second : TrackEffectSettings(),
                      ParameterChange::immediate);

    const auto chain = chains.find (runtime.trackId);
    // Null is passed on deliberately: it detaches any chain the runtime pointed to before.
    runtime.fx.setInsertProcessor (chain != chains.end() ? chain->second.get() : nullptr);
}

void BusGraph::setReverbParameters (float size, float decay, float tone, float mix, ParameterChange change)
{
    // These settings belong to the graph rather than to a track, so no table entry is kept and the
    // values are passed on as given.
    sendEffects.setReverbParameters (size, decay, tone, mix, change);
}

void BusGraph::setDelayParameters (double timeMs, float feedback, float tone, float mix, ParameterChange change,
                                   bool applyTimeNow)
{
    sendEffects.setDelayParameters (timeMs, feedback, tone, mix, change, applyTimeNow);
}

//==============================================================================
void BusGraph::withPluginChain (const juce::String& trackId, const std::function<void (InsertChain&)>& edit)
{
    // An empty std::function would throw when called, so it is turned away before a chain is
    // created for nothing.
    if (trackId.isEmpty() || ! edit)
        return;

    const juce::ScopedLock lock (structureLock);

    auto existing = chains.find (trackId);
    if (existing == chains.end())
    {
        // If there is no factory, or it returns null, the method leaves without calling edit and
        // without adding a table entry.
        if (! chainFactory)
            return;
        auto chain = chainFactory();
        if (chain == nullptr)
            return;
        chain->setPlayHead (playHead);
        // Preparing needs a real block size. While it is still 0 the chain joins the table without
        // this call.
        if (blockSize > 0)
            chain->prepare (sampleRate, blockSize);
        // The chain enters the table only after its play head and sizes are set, so a look-up
        // never meets a half-built one.
        existing = chains.emplace (trackId, std::move (chain)).first;
    }

    auto& chain = *existing->second;
    // The edit runs with structureLock held, so it should be brief: other structure changes wait
    // for it. Publishing follows once, after all its changes.
    edit (chain);
    chain.publish();

    if (auto* runtime = findRuntime (trackId))
        runtime->fx.setInsertProcessor (&chain);

    // The old slot list is freed by the first collect after which no block
    // holds a snapshot older than this one.
    rebuildRenderSnapshot();
    // The edit may have changed this chain's latency, and with it the maximum that every other
    // track's delay is derived from.
    updateDelayCompensation();
    collectLocked();
}

// The graph keeps ownership. Callers must not hold the pointer past a removeTrackState for the
// same id, which retires the chain.
InsertChain* BusGraph::findPluginChain (const juce::String& trackId) const
{
    const auto it = chains.find (trackId);
    return it != chains.end() ? it->second.get() : nullptr;
}

// Lists the ids that have a chain entry, whether or not the track currently has a runtime.
juce::StringArray BusGraph::getPluginChainTrackIds() const
{
    juce::StringArray trackIds;
    for (const auto& [id, chain] : chains)
        trackIds.add (id);
    return trackIds;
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
        // Retiring takes over ownership, so the erase below removes only an emptied pointer and
        // does not destroy the chain while a block may still be using it.
        renderSnapshots.retire (std::move (chain->second));
        chains.erase (chain);
    }
    // This must follow the erase: if the removed chain was the slowest, the remaining tracks can
    // now wait less.
    updateDelayCompensation();
    collectLocked();
}

void BusGraph::setPlayHead (juce::AudioPlayHead* newPlayHead)
{
    const juce::ScopedLock lock (structureLock);
    // The pointer is also remembered for chains that withPluginChain creates later.
    playHead = newPlayHead;
    for (auto& [id, chain] : chains)
        chain->setPlayHead (playHead);
}

//==============================================================================
void BusGraph::updateDelayCompensation()
{
    // With no sample rate known yet the limit is 0, so every latency counts as 0 and no track is
    // delayed.
    const int oneSecondSamples = sampleRate > 0.0 ? (int) sampleRate : 0;

    int maximum = 0;
    for (const auto& [id, chain] : chains)
        maximum = std::max (maximum, clampedLatency (*chain, oneSecondSamples));
    // For example, with chains of 512 and 128 samples and a third track without one, the maximum
    // is 512 and the delays become 0, 384 and 512. Chains of tracks without a runtime count
    // towards the maximum too.
    maximumPluginLatency.store (maximum, std::memory_order_relaxed);

    // Every track waits for the slowest chain; its own chain already makes up part of that.
    for (auto& [id, runtime] : runtimes)
    {
        const auto chain = chains.find (id);
        const int own = chain != chains.end() ? clampedLatency (*chain->second, oneSecondSamples) : 0;
        // Both loops clamp the same way, so own normally stays within the maximum. The floor
        // covers a chain whose reported latency rises between the two reads.
        runtime->delayLine.setRequestedDelay (std::max (0, maximum - own));
    }
}

} // namespace quorvalen
