/*
 * Edits the track mixing graph and hands each finished state to the renderer as an immutable
 * snapshot. Adds, removals and switches change the runtime and clip maps under structureLock,
 * build a list of render entries from the active runtimes and publish it. A removal publishes a
 * list without the source first, and only then unlinks and retires what the older list could still
 * reach; an add changes the maps first and publishes last, so that it can be undone. Retired
 * objects and actions wait in renderSnapshots until collectLocked, which the edits call at their
 * end. Requests to the renderer travel as atomic flags on the runtimes.
 */
#include "BusGraph.h"

#include "InsertChain.h"
#include "LiveTrackSource.h"
#include "core/PerformanceTrace.h"

#include <algorithm>
#include <utility>
#include <unordered_set>

namespace quorvalen
{
namespace
{
constexpr int graphChannels = 2;

/** Resizes only when the size differs, so a repeated prepare keeps its memory. */
void sizeStereoBuffer (juce::AudioBuffer<float>& buffer, int numSamples)
{
    // The last argument lets setSize keep a large enough allocation, so going from 1024 samples
    // down to 512 needs no new memory.
    if (buffer.getNumChannels() != graphChannels || buffer.getNumSamples() != numSamples)
        buffer.setSize (graphChannels, numSamples, false, false, true);
    buffer.clear();
}

// A template because RenderSource is a private type of BusGraph, which a free function cannot
// name. Sources are compared by address.
template <typename RenderSource>
auto findSource (std::vector<RenderSource>& list, const juce::PositionableAudioSource* source)
{
    return std::find_if (list.begin(), list.end(), [source] (const RenderSource& entry) { return entry.source == source; });
}

template <typename RenderSource>
bool contains (std::vector<RenderSource>& list, const juce::PositionableAudioSource* source)
{
    return findSource (list, source) != list.end();
}

/** Removes the first occurrence; true when there was one. */
template <typename RenderSource>
bool removeFirst (std::vector<RenderSource>& list, const juce::PositionableAudioSource* source)
{
    const auto it = findSource (list, source);
    if (it == list.end())
        return false;
    // Erasing keeps the order of the rest, which the snapshot copies and renders unbounded sources
    // in; swapping with the last element would change it.
    list.erase (it);
    return true;
}
} // namespace

//==============================================================================
BusGraph::TrackRuntime::TrackRuntime (juce::String id)
    : trackId (std::move (id))
{
}

void BusGraph::TrackRuntime::prepareToPlay (int blockSizeSamples, double sampleRateHz)
{
    sampleRate = sampleRateHz;
    // A block size of 0 or less becomes 1, so the scratch buffer always has room for a sample.
    blockSize = std::max (1, blockSizeSamples);
    scratch.setSize (graphChannels, blockSize, false, false, true);
    scratch.clear();
    constantPowerPanGains (pan.load (std::memory_order_relaxed), lastPanLeft, lastPanRight);
    beatRepeat.prepare (sampleRateHz);

    // Up to one second of compensation: chains reporting more are clamped to it.
    const int maximumDelaySamples = sampleRateHz > 0.0 ? (int) sampleRateHz : 0;
    // At 48000 Hz the line holds up to 48000 samples per channel; a rate of 0 gives a line without
    // any delay.
    delayLine.prepare (graphChannels, maximumDelaySamples, blockSize);

    // Prepares whatever the runtime holds, including sources that joined as byOwner: that setting
    // only spares them the prepare on the add, not one after a device change.
    for (const auto& entry : sources)
        entry.source->prepareToPlay (blockSize, sampleRateHz);
    for (auto* live : liveSources)
        live->prepareToPlay (blockSize, sampleRateHz);

    fx.prepare (sampleRateHz, graphChannels);
}

void BusGraph::TrackRuntime::releaseResources()
{
    for (const auto& entry : sources)
        entry.source->releaseResources();
    for (auto* live : liveSources)
        live->releaseResources();
    fx.reset();
    delayLine.reset();
}

//==============================================================================
BusGraph::BusGraph()
{
    // Puts a snapshot in place before the first edit, so a block on a graph without tracks has an
    // empty list to read.
    publishEmptySnapshot();
}

// The owner detached the graph: the render snapshots go first (declared
// last), running what is still retired while the maps it names are alive.
BusGraph::~BusGraph() = default;

void BusGraph::setInsertChainFactory (InsertChainFactory factory)
{
    const juce::ScopedLock lock (structureLock);
    // Replacing the factory leaves the chains already in the map as they are.
    chainFactory = std::move (factory);
}

void BusGraph::prepareToPlay (int newBlockSize, double newSampleRate)
{
    const juce::ScopedLock lock (structureLock);
    // At least 1, because a block size of 0 is how the add functions and findOrCreateRuntime
    // recognise a graph that has not been prepared yet.
    blockSize = std::max (1, newBlockSize);
    sampleRate = newSampleRate;

    sizeStereoBuffer (trackBuffer, blockSize);
    sizeStereoBuffer (reverbSendBuffer, blockSize);
    sizeStereoBuffer (delaySendBuffer, blockSize);
    sendEffects.prepare (sampleRate, blockSize);

    for (auto& [id, chain] : chains)
        chain->prepare (sampleRate, blockSize);
    for (auto& [id, runtime] : runtimes)
        runtime->prepareToPlay (blockSize, sampleRate);

    // Comes after the chains and runtimes are prepared: the latency limit is one second at the new
    // rate, and the delay lines have just been sized for it.
    updateDelayCompensation();
    // The sources give their spans at the device rate, which may have changed.
    if (! runtimes.empty())
        rebuildRenderSnapshot();
}

void BusGraph::releaseResources()
{
    const juce::ScopedLock lock (structureLock);
    for (auto& [id, runtime] : runtimes)
        runtime->releaseResources();
    for (auto& [id, chain] : chains)
        chain->releaseResources();
}

//==============================================================================
void BusGraph::orderBySoundingSpan (RenderEntry& entry)
{
    // The spans are copied here, once per snapshot. A source whose span changes later is still
    // placed by the old one until noteSoundingSpansChanged has a new snapshot built.
    for (auto& source : entry.sources)
        source.span = source.reporting != nullptr ? source.reporting->getSoundingSpan() : SoundingSpan {};

    // Unbounded first, in the order added; then by where they start sounding,
    // which is what lets a block find its few sources by a search.
    const auto bounded = std::stable_partition (entry.sources.begin(), entry.sources.end(),
                                                [] (const RenderSource& source) { return ! source.span.isBounded(); });
    std::stable_sort (bounded, entry.sources.end(), [] (const RenderSource& a, const RenderSource& b)
                      { return a.span.fromSamples < b.span.fromSamples; });
    // With an unbounded source A, B sounding from 48000 to 96000 and C from 0 to 24000, the order
    // becomes A, C, B, firstBounded is 1 and longestSpanSamples is 48000. No bounded source that
    // is still sounding at a position can start earlier than that position minus the longest span,
    // which limits how far back a search has to look.
    entry.firstBounded = (size_t) std::distance (entry.sources.begin(), bounded);
    entry.longestSpanSamples = 0;
    for (auto it = bounded; it != entry.sources.end(); ++it)
        entry.longestSpanSamples = std::max (entry.longestSpanSamples, it->span.toSamples - it->span.fromSamples);
}

std::unique_ptr<BusGraph::RenderSnapshot> BusGraph::buildRenderSnapshot() const
{
    return buildRenderSnapshotWithout ({});
}

std::unique_ptr<BusGraph::RenderSnapshot>
BusGraph::buildRenderSnapshotWithout (const std::vector<juce::PositionableAudioSource*>& excluded,
                                      const LiveTrackSource* excludedLive) const
{
    const PerformanceTracePhaseTimer phase (PerformanceTracePhase::renderSnapshotBuild);

    // Sorted once, so leaving out thousands of sources (a project's unload)
    // costs a search per source rather than a walk of the list.
    auto sortedExcluded = excluded;
    // Sorted by address, as binary_search below requires; the caller's list keeps its own order.
    std::sort (sortedExcluded.begin(), sortedExcluded.end());
    auto snapshot = std::make_unique<RenderSnapshot>();
    snapshot->entries.reserve (runtimes.size());

    for (const auto& [id, runtime] : runtimes)
    {
        // Leaving inactive runtimes out is what silences a switched-off track: its sources stay in
        // the maps and return with the next snapshot after it is switched on.
        if (! runtime->active || runtime->hasNoSources())
            continue;

        RenderEntry entry;
        // The entry does not own the runtime. The pointer stays valid for a block on an old
        // snapshot because destroyRuntime retires the runtime instead of deleting it.
        entry.runtime = runtime.get();
        entry.automation = runtime->automation;
        entry.schedule = runtime->schedule;
        if (sortedExcluded.empty())
        {
            entry.sources = runtime->sources;
        }
        else
        {
            entry.sources.reserve (runtime->sources.size());
            for (const auto& source : runtime->sources)
                if (! std::binary_search (sortedExcluded.begin(), sortedExcluded.end(), source.source))
                    entry.sources.push_back (source);
        }

        orderBySoundingSpan (entry);

        for (auto* live : runtime->liveSources)
            if (live != excludedLive)
                entry.liveSources.push_back (live);

        // The earlier check sees the runtime's own lists; this one catches a track whose last
        // sources are all excluded. Without it a removal would leave an entry for a runtime that
        // destroyRuntime is about to retire.
        if (entry.sources.empty() && entry.liveSources.empty())
            continue;

        snapshot->hasAutomation = snapshot->hasAutomation || entry.automation != nullptr;
        snapshot->hasLiveSources = snapshot->hasLiveSources || ! entry.liveSources.empty();
        snapshot->entries.push_back (std::move (entry));
    }

    return snapshot;
}

void BusGraph::publishRenderSnapshot (std::unique_ptr<RenderSnapshot> next)
{
    // No block may render a clip that joined a track before that track's settings.
    applyDeferredTrackSettings();
    const PerformanceTracePhaseTimer phase (PerformanceTracePhase::renderSnapshotPublish);
    renderSnapshots.publish (std::move (next));
    // Every snapshot is built from the whole structure: it carries the batched adds too.
    addsUnpublished = false;
}

BusGraph::AddBatch::AddBatch (BusGraph& graphToBatch) : graph (graphToBatch)
{
    const juce::ScopedLock lock (graph.structureLock);
    // A count rather than a flag, so batches may nest: with two open, the end of the inner one
    // takes it from 2 to 1 and publishes nothing.
    ++graph.openAddBatches;
}

BusGraph::AddBatch::~AddBatch()
{
    const juce::ScopedLock lock (graph.structureLock);
    // Any publication during the batch clears addsUnpublished. If a clip is added and a track's
    // automation is set after it, that edit has already carried the clip and the batch ends
    // without another copy of the list.
    if (--graph.openAddBatches == 0 && graph.addsUnpublished)
        graph.rebuildRenderSnapshot();
}

void BusGraph::deferTrackSettings (TrackRuntime& runtime)
{
    // The first clip to join sets the flag and queues the track; the exchange returns true for
    // later ones, so a hundred clips on one track leave one entry.
    if (std::exchange (runtime.settingsDeferred, true))
        return;
    // Queues the id, not the address, so that the runtime is looked up again when the settings are
    // applied.
    tracksWithDeferredSettings.push_back (runtime.trackId);
}

void BusGraph::applyDeferredTrackSettings()
{
    if (tracksWithDeferredSettings.empty())
        return;
    const PerformanceTracePhaseTimer phase (PerformanceTracePhase::trackFx);
    // An id without a runtime is skipped. Taking the flag by exchange applies the settings once
    // and lets the next batch queue the track again.
    for (const auto& trackId : tracksWithDeferredSettings)
        if (auto* runtime = findRuntime (trackId); runtime != nullptr && std::exchange (runtime->settingsDeferred, false))
            applyTrackSettings (*runtime);
    tracksWithDeferredSettings.clear();
}

void BusGraph::rebuildRenderSnapshot()
{
    publishRenderSnapshot (buildRenderSnapshot());
}

void BusGraph::publishEmptySnapshot()
{
    publishRenderSnapshot (std::make_unique<RenderSnapshot>());
}

void BusGraph::noteSoundingSpansChanged()
{
    const juce::ScopedLock lock (structureLock);
    // The batch's end publishes a snapshot built from the whole structure,
    // which reads every span again.
    if (openAddBatches > 0)
    {
        addsUnpublished = true;
        return;
    }
    rebuildRenderSnapshot();
    collectLocked();
}

void BusGraph::refreshRenderSnapshot()
{
    const juce::ScopedLock lock (structureLock);
    rebuildRenderSnapshot();
    collectLocked();
}

void BusGraph::collect()
{
    const juce::ScopedLock lock (structureLock);
    collectLocked();
}

void BusGraph::collectLocked()
{
    // A chain frees every slot list it replaced so far, so it may do so only
    // when no block holds a snapshot older than the latest one.
    if (renderSnapshots.collect())
        for (auto& [id, chain] : chains)
            chain->freeRetired();
}

size_t BusGraph::getRetiredCount() const
{
    const juce::ScopedLock lock (structureLock);
    return renderSnapshots.getPendingCount();
}

BusGraph::TrackRuntime* BusGraph::findRuntime (const juce::String& trackId) const
{
    const auto it = runtimes.find (trackId);
    return it != runtimes.end() ? it->second.get() : nullptr;
}

void BusGraph::destroyRuntime (TrackRuntime& runtime)
{
    // A clip moved to another track may still name this runtime; the index
    // must never hold a pointer to a runtime that leaves the graph.
    for (auto it = clipIndex.begin(); it != clipIndex.end();)
        it = it->second == &runtime ? clipIndex.erase (it) : std::next (it);

    const auto entry = runtimes.find (runtime.trackId);
    // Ownership leaves the map before the entry is erased, as erasing it first would delete the
    // runtime while older snapshots may point to it. The runtime must be in the map when this is
    // called.
    auto owned = std::move (entry->second);
    runtimes.erase (entry);

    // A block still on an older snapshot may be inside its effects: they are
    // reset (and with them the chain's bypass ramps) only once the last one is
    // gone, and the chain is left alone if a new runtime of the track runs it by then.
    auto* raw = owned.get();
    renderSnapshots.retireAction ([this, raw] {
        if (findRuntime (raw->trackId) != nullptr)
            raw->fx.setInsertProcessor (nullptr);
        raw->fx.reset();
    });
    // Handed over after the action above, which still uses the runtime through its raw pointer and
    // so has to run before it is freed.
    renderSnapshots.retire (std::move (owned));
}

void BusGraph::retireSourceRelease (juce::PositionableAudioSource* source)
{
    // Whether the source is back is decided when the action runs, not now: a clip moved to another
    // track may be removed and added again before the collect, and releasing it then would stop a
    // source that is being rendered.
    renderSnapshots.retireAction ([this, source] {
        for (const auto& [id, runtime] : runtimes)
            if (contains (runtime->sources, source))
                return;  // added back: it is live again
        source->releaseResources();
    });
}

void BusGraph::retireSourceRelease (LiveTrackSource* source)
{
    renderSnapshots.retireAction ([this, source] {
        if (findLiveSourceRuntime (source) == nullptr)
            source->releaseResources();
    });
}

void BusGraph::retireSignalReset (TrackRuntime& runtime)
{
    // The number tells this switch from later ones. Switched off as edit 7 and on again as edit 8,
    // the track's pending reset finds 8 instead of 7 and leaves the signal alone. Counting starts
    // at 1 for the whole graph, so a new runtime of the same track, which starts at 0, does not
    // match an old reset either.
    runtime.activityEdit = ++lastActivityEdit;
    renderSnapshots.retireAction ([this, trackId = runtime.trackId, edit = runtime.activityEdit] {
        auto* current = findRuntime (trackId);
        if (current == nullptr || current->activityEdit != edit)
            return;  // gone, or switched again: a later reset (or none) applies
        current->fx.reset();
        // The track no longer renders, so a peak left from its last block would otherwise be
        // reported by the next takeTrackPeaks.
        current->peakL.store (0.0f);
        current->peakR.store (0.0f);
    });
}

//==============================================================================
BusGraph::TrackRuntime& BusGraph::findOrCreateRuntime (const juce::String& trackId, bool active, bool& created)
{
    created = false;
    if (auto* existing = findRuntime (trackId))
        return *existing;

    auto fresh = std::make_unique<TrackRuntime> (trackId);
    // The new runtime has no sources yet, so this prepares only its buffers, effects and delay
    // line; the caller prepares the source it adds. In an unprepared graph all of that waits for
    // BusGraph::prepareToPlay.
    if (blockSize > 0)
        fresh->prepareToPlay (blockSize, sampleRate);
    fresh->active = active;
    auto& runtime = *fresh;
    runtimes.emplace (trackId, std::move (fresh));
    // Set only once the runtime is in the map: callers erase the track on failure when this is
    // true, and a runtime that failed earlier is freed by its unique_ptr.
    created = true;
    return runtime;
}

void BusGraph::attachTrackState (TrackRuntime& runtime, bool created)
{
    if (created)
    {
        // Automation and schedule pointers are kept by track id, apart from the runtime, so they
        // outlast a runtime that went with its last source and reach the next one here.
        if (const auto it = automations.find (runtime.trackId); it != automations.end())
            runtime.automation = it->second;
        if (const auto it = schedules.find (runtime.trackId); it != schedules.end())
            runtime.schedule = it->second;

        // Only a new track changes what the tracks wait for.
        const PerformanceTracePhaseTimer phase (PerformanceTracePhase::latencyRecompute);
        updateDelayCompensation();
    }
    // A created runtime takes its settings at once, even within a batch; only further clips on an
    // existing one are put off, since they would apply the same settings again and again.
    if (openAddBatches > 0 && ! created)
    {
        deferTrackSettings (runtime);
    }
    else
    {
        const PerformanceTracePhaseTimer phase (PerformanceTracePhase::trackFx);
        applyTrackSettings (runtime);
    }
}

void BusGraph::addClipSource (const juce::String& trackId, const juce::String& clipId,
                              juce::PositionableAudioSource* source, const TrackSourceSettings& settings)
{
    if (source == nullptr || trackId.isEmpty() || clipId.isEmpty())
        return;

    const juce::ScopedLock lock (structureLock);

    TrackRuntime* runtime = nullptr;
    // Each flag is set right after its step succeeds, so the catch block undoes exactly the steps
    // that were completed.
    bool created = false, prepared = false, appended = false, mapped = false;

    try
    {
        runtime = &findOrCreateRuntime (trackId, settings.activatesNewTrack, created);

        // When the graph is not prepared yet nothing happens here; the later prepareToPlay reaches
        // the source through its runtime.
        if (settings.preparation == SourcePreparation::byGraph && blockSize > 0)
        {
            const PerformanceTracePhaseTimer phase (PerformanceTracePhase::sourcePreparation);
            source->prepareToPlay (blockSize, sampleRate);
            prepared = true;
        }

        // The cast is done once per add; the result is null for a source that does not report its
        // silence.
        runtime->sources.push_back ({ source, dynamic_cast<SilenceReportingSource*> (source), {} });
        appended = true;
        clipIndex[clipId] = runtime;
        mapped = true;

        attachTrackState (*runtime, created);

        // An add retires nothing, so its publication may wait for the batch's end.
        if (openAddBatches > 0)
            addsUnpublished = true;
        else
            rebuildRenderSnapshot();
    }
    catch (...)
    {
        // Nothing published reaches the source or a created runtime yet: the
        // publication is the last step, so undoing the maps is enough.
        if (mapped)
            clipIndex.erase (clipId);
        if (appended)
            removeFirst (runtime->sources, source);
        if (prepared)
            source->releaseResources();
        if (created)
            runtimes.erase (trackId);
        throw;
    }

    collectLocked();
}

BusGraph::TrackRuntime* BusGraph::findLiveSourceRuntime (const LiveTrackSource* source) const
{
    for (const auto& [id, runtime] : runtimes)
        if (std::find (runtime->liveSources.begin(), runtime->liveSources.end(), source) != runtime->liveSources.end())
            return runtime.get();
    return nullptr;
}

void BusGraph::addLiveSource (const juce::String& trackId, LiveTrackSource* source, const TrackSourceSettings& settings)
{
    if (source == nullptr || trackId.isEmpty())
        return;

    const juce::ScopedLock lock (structureLock);
    // Twice in the graph it would render twice a block, from two chains.
    if (findLiveSourceRuntime (source) != nullptr)
        return;

    TrackRuntime* runtime = nullptr;
    bool created = false, prepared = false, appended = false;

    try
    {
        runtime = &findOrCreateRuntime (trackId, settings.activatesNewTrack, created);

        if (settings.preparation == SourcePreparation::byGraph && blockSize > 0)
        {
            source->prepareToPlay (blockSize, sampleRate);
            prepared = true;
        }

        // Appended under the lock, so it is still the last element if a later step throws, and the
        // undo can simply pop it.
        runtime->liveSources.push_back (source);
        appended = true;

        attachTrackState (*runtime, created);
        // Every snapshot is built from the whole structure: batched clip adds go with it.
        rebuildRenderSnapshot();
    }
    catch (...)
    {
        // As for a clip: nothing published reaches the source or a created runtime.
        if (appended)
            runtime->liveSources.pop_back();
        if (prepared)
            source->releaseResources();
        if (created)
            runtimes.erase (trackId);
        throw;
    }

    collectLocked();
}

void BusGraph::removeLiveSource (LiveTrackSource* source, bool release)
{
    if (source == nullptr)
        return;

    const juce::ScopedLock lock (structureLock);
    auto* runtime = findLiveSourceRuntime (source);
    if (runtime == nullptr)
        return;

    // Published before the source is unlinked, so the release retired below waits for blocks that
    // hold an older snapshot. Building the new list changes nothing, so a failure there leaves the
    // source in place.
    publishRenderSnapshot (buildRenderSnapshotWithout ({}, source));

    auto& live = runtime->liveSources;
    live.erase (std::find (live.begin(), live.end(), source));
    if (release)
        retireSourceRelease (source);
    if (runtime->hasNoSources())
        destroyRuntime (*runtime);

    collectLocked();
}

void BusGraph::removeClipSource (const juce::String& clipId, juce::PositionableAudioSource* source, bool release)
{
    if (source == nullptr || clipId.isEmpty())
        return;

    const juce::ScopedLock lock (structureLock);

    const auto mapping = clipIndex.find (clipId);
    if (mapping == clipIndex.end() || mapping->second == nullptr)
        return;

    auto& runtime = *mapping->second;
    const bool wasOnlySource = runtime.sources.size() == 1 && runtime.sources.front().source == source
                               && runtime.liveSources.empty();

    publishRenderSnapshot (buildRenderSnapshotWithout ({ source }));

    removeFirst (runtime.sources, source);
    // Erased by iterator before destroyRuntime, which removes index entries of its own and could
    // leave this iterator invalid.
    clipIndex.erase (mapping);
    if (release)
        retireSourceRelease (source);

    if (wasOnlySource || runtime.hasNoSources())
        destroyRuntime (runtime);

    collectLocked();
}

void BusGraph::removeClipSources (const std::vector<ClipSourceRef>& pairs, bool release)
{
    const juce::ScopedLock lock (structureLock);

    std::vector<juce::PositionableAudioSource*> collected;
    std::unordered_set<juce::PositionableAudioSource*> taken;
    // This pass changes nothing: it gathers the sources that are really listed under their clip's
    // track, so that one snapshot can leave them all out before the first is unlinked. The set
    // keeps a repeated source from being gathered twice.
    for (const auto& pair : pairs)
    {
        if (pair.source == nullptr || pair.clipId.isEmpty() || taken.count (pair.source) != 0)
            continue;
        const auto mapping = clipIndex.find (pair.clipId);
        if (mapping != clipIndex.end() && mapping->second != nullptr && contains (mapping->second->sources, pair.source))
        {
            collected.push_back (pair.source);
            taken.insert (pair.source);
        }
    }

    if (collected.empty())
        return;

    publishRenderSnapshot (buildRenderSnapshotWithout (collected));

    // Runtimes are destroyed only after the loop, because destroyRuntime also drops index entries
    // that later pairs may look up. Each is listed once: a second destroyRuntime would search for
    // an entry that is gone.
    std::vector<TrackRuntime*> emptied;
    for (const auto& pair : pairs)
    {
        if (taken.erase (pair.source) == 0)
            continue;
        const auto mapping = clipIndex.find (pair.clipId);
        if (mapping == clipIndex.end() || mapping->second == nullptr)
            continue;

        auto* runtime = mapping->second;
        removeFirst (runtime->sources, pair.source);
        clipIndex.erase (mapping);
        if (release)
            retireSourceRelease (pair.source);
        if (runtime->hasNoSources() && std::find (emptied.begin(), emptied.end(), runtime) == emptied.end())
            emptied.push_back (runtime);
    }

    for (auto* runtime : emptied)
        destroyRuntime (*runtime);

    collectLocked();
}

void BusGraph::clear()
{
    const juce::ScopedLock lock (structureLock);

    publishEmptySnapshot();
    for (auto& [id, runtime] : runtimes)
    {
        auto* raw = runtime.get();
        // Releases the track's sources too, with no choice as in the remove functions, so their
        // owners must keep them alive until a collect has run this.
        renderSnapshots.retireAction ([raw] { raw->releaseResources(); });
        renderSnapshots.retire (std::move (runtime));
    }
    // The entries hold null pointers after the moves above. They go before collectLocked runs
    // retired actions, some of which search this map and use what they find.
    runtimes.clear();
    clipIndex.clear();
    for (auto& [id, chain] : chains)
        renderSnapshots.retire (std::move (chain));
    chains.clear();
    storedSettings.clear();
    automations.clear();
    schedules.clear();
    // A request, not a reset here: the send effects keep rendering (their
    // tails) whatever the snapshot holds, so only the audio thread may clear them.
    sendEffects.requestReset();
    // With the chains gone there is no latency left to report.
    maximumPluginLatency.store (0, std::memory_order_relaxed);
    collectLocked();
}

//==============================================================================
void BusGraph::setTrackAutomation (const juce::String& trackId, const TrackAutomation* automation)
{
    if (trackId.isEmpty())
        return;

    const juce::ScopedLock lock (structureLock);
    // Kept even when the track has no runtime yet; attachTrackState hands it over when one is
    // made.
    if (automation != nullptr)
        automations[trackId] = automation;
    else
        automations.erase (trackId);

    if (auto* runtime = findRuntime (trackId))
        runtime->automation = automation;

    // Render entries carry their own copy of the pointer, so changing the runtime alone would not
    // reach the renderer.
    rebuildRenderSnapshot();
    collectLocked();
}

void BusGraph::setTrackBeatRepeatSchedule (const juce::String& trackId, const BeatRepeatSchedule* schedule)
{
    if (trackId.isEmpty())
        return;

    const juce::ScopedLock lock (structureLock);
    if (schedule != nullptr)
        schedules[trackId] = schedule;
    else
        schedules.erase (trackId);

    if (auto* runtime = findRuntime (trackId))
    {
        runtime->schedule = schedule;
        // Beat repeat state gathered under the old schedule should not carry on under the new one.
        // It belongs to the audio thread, so it is only asked to reset.
        runtime->resetRequested.store (true, std::memory_order_release);
    }

    rebuildRenderSnapshot();
    collectLocked();
}

void BusGraph::notifyTransportStarted()
{
    const juce::ScopedLock lock (structureLock);
    // Only a flag is raised, as the automation evaluator belongs to the audio thread.
    for (auto& [id, runtime] : runtimes)
        runtime->transportStarted.store (true, std::memory_order_release);
}

void BusGraph::requestRuntimeResets()
{
    const juce::ScopedLock lock (structureLock);
    for (auto& [id, runtime] : runtimes)
        runtime->resetRequested.store (true, std::memory_order_release);
}

void BusGraph::resetDelayLines()
{
    const juce::ScopedLock lock (structureLock);
    for (auto& [id, runtime] : runtimes)
        runtime->delayLine.requestReset();
}

//==============================================================================
void BusGraph::setTrackActive (const juce::String& trackId, bool active)
{
    setTracksActive ({ trackId }, active);
}

void BusGraph::setTracksActive (const std::vector<juce::String>& trackIds, bool active)
{
    const juce::ScopedLock lock (structureLock);
    std::vector<TrackRuntime*> switched;
    for (const auto& trackId : trackIds)
    {
        auto* runtime = trackId.isNotEmpty() ? findRuntime (trackId) : nullptr;
        if (runtime == nullptr)
            continue;
        // Withdrawn before the activity check below, because a track with a pending switch-off
        // still counts as active: setting it active would otherwise skip it and leave the old
        // request to switch it off later.
        runtime->deactivateRequested.store (false);
        runtime->deactivateReady.store (false);
        // Also handles an id given twice: the second time the runtime already has the new
        // activity, so it is listed once in switched.
        if (runtime->active == active)
            continue;
        runtime->active = active;
        switched.push_back (runtime);
    }
    if (switched.empty())
        return;

    // One snapshot for them all: each publication copies the whole render
    // list, and a load switches every track of the project.
    rebuildRenderSnapshot();

    // Out of the latest snapshot: its signal state is cleared once no block renders it.
    for (auto* runtime : switched)
    {
        // The reset is retired after the publication, so blocks on the older snapshot finish with
        // their signal state intact. Switching on takes a new edit number instead, which cancels a
        // reset still waiting from an earlier switch-off.
        if (! active)
            retireSignalReset (*runtime);
        else
            runtime->activityEdit = ++lastActivityEdit;
    }

    collectLocked();
}

void BusGraph::requestTrackDeactivation (const juce::String& trackId)
{
    if (trackId.isEmpty())
        return;

    const juce::ScopedLock lock (structureLock);
    if (auto* runtime = findRuntime (trackId); runtime != nullptr && runtime->active)
    {
        // The old answer is cleared before the request is raised. The other way round, the audio
        // thread could answer in between and the clear would wipe it out, leaving
        // completeTrackDeactivation returning false.
        runtime->deactivateReady.store (false);
        runtime->deactivateRequested.store (true);
    }
}

bool BusGraph::completeTrackDeactivation (const juce::String& trackId)
{
    const juce::ScopedLock lock (structureLock);
    auto* runtime = findRuntime (trackId);
    if (runtime == nullptr || ! runtime->active)
        return true;

    // Meant to be called repeatedly until it returns true. On an active track without a request it
    // keeps returning false, since nothing sets the flag.
    if (! runtime->deactivateReady.load())
        return false;

    runtime->active = false;
    rebuildRenderSnapshot();
    // Follows the publication that drops the track, so its effects are not reset under a block
    // that still renders it.
    retireSignalReset (*runtime);
    runtime->deactivateReady.store (false);
    collectLocked();
    return true;
}

void BusGraph::takeTrackPeaks (std::vector<TrackLevel>& out)
{
    // Clearing keeps the vector's capacity, so a caller that passes the same one each time reuses
    // its storage.
    out.clear();
    out.reserve (runtimes.size());
    // Inactive runtimes get an entry too. The exchange reads and zeroes in one step, so a peak
    // raised just afterwards is kept for the next call.
    for (auto& [id, runtime] : runtimes)
        out.push_back ({ id, runtime->peakL.exchange (0.0f), runtime->peakR.exchange (0.0f) });
}

} // namespace quorvalen
