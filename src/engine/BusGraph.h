#pragma once

#include "BeatRepeat.h"
#include "DelayCompensationLine.h"
#include "LoopWindow.h"
#include "Published.h"
#include "SendEffects.h"
#include "SilenceReportingSource.h"
#include "TrackAutomation.h"
#include "TrackEffectSettings.h"
#include "TrackFxChain.h"
#include "core/StringHash.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace quorvalen
{
class InsertChain;
class LiveTrackSource;

/** Who prepares a source the graph takes. */
enum class SourcePreparation
{
    byGraph,  // on the add, when the graph is prepared itself
    byOwner   // already prepared (a clip moving between tracks)
};

/** How a source joins its track. */
struct TrackSourceSettings
{
    /** Whether the track renders when this source is its first and the
        graph makes its runtime (an audible track); a track with a runtime
        keeps its activity. */
    bool activatesNewTrack = true;
    SourcePreparation preparation = SourcePreparation::byGraph;
};

/** One track's linear peaks since the previous BusGraph::takeTrackPeaks. */
struct TrackLevel
{
    juce::String trackId;
    float peakL = 0.0f;
    float peakR = 0.0f;
};

/** The track mixing graph: one runtime per track that has sources (clips or
    live sources), each rendering them, beat repeat, effects, plugin inserts and delay
    compensation, panned into the output and fed to the two send effects.

    Structural edits (sources, activity, automation, schedules, chains) run on
    the message thread under the structure lock and end by publishing a new
    immutable render snapshot. The audio thread never takes the lock: it reads
    the published snapshot for one block. A publication never waits: whatever
    only the replaced snapshot reached (a runtime, a source's release, a chain
    or its old slot list, an automation or schedule object handed over with
    retire) is retired and freed by a later collect, once no block can still
    reach it. collect runs after every structural edit and on the owner's
    timer; with no block in progress it frees at once.

    The per-track setters take no lock and publish nothing: the audio thread
    reads sends, pan and effect targets as relaxed atomics.

    An offline render drives a graph of its own from its worker thread; there
    "message" below means that worker. */
class BusGraph : public juce::AudioSource
{
public:
    /** Makes a track's plugin chain on its first withPluginChain. */
    using InsertChainFactory = std::function<std::unique_ptr<InsertChain>()>;

    struct ClipSourceRef
    {
        juce::String clipId;
        juce::PositionableAudioSource* source = nullptr;
    };

    BusGraph();
    /** The owner detaches the graph from the audio callback first. */
    ~BusGraph() override;

    //==============================================================================
    // Thread: message, before the graph renders.

    /** The transport's sample counter, read at the start of every block; null reads as 0. */
    void setPositionSource (const std::atomic<int64_t>* samplePosition) noexcept { positionSource = samplePosition; }
    /** The loop the transport's clock wraps at (not owned; null: none): a
        block near its end renders the sources that sound at its start too. */
    void setLoopSource (const LoopWindow* loop) noexcept { loopSource = loop; }
    /** Without a factory (the default) withPluginChain does nothing. */
    void setInsertChainFactory (InsertChainFactory factory);

    //==============================================================================
    // Thread: message, while no block renders (device start and stop).

    /** Sizes every buffer for blockSizeSamples (at least 1) and prepares the send
        effects, the chains and every runtime. */
    void prepareToPlay (int blockSizeSamples, double sampleRateHz) override;
    /** Releases every runtime's sources and every chain; size and rate stay. */
    void releaseResources() override;

    //==============================================================================
    // Structure. Thread: message. Empty ids and null sources do nothing.

    /** Adds a clip's source to the track's runtime, creating the runtime
        (active as given) on the track's first source; the track's stored
        settings, chain, automation and schedule are attached to a new runtime.
        If anything throws, the graph is left as it was and the exception
        propagates. Within an AddBatch the source reaches the render when
        the batch ends. */
    void addClipSource (const juce::String& trackId, const juce::String& clipId, juce::PositionableAudioSource* source,
                        const TrackSourceSettings& settings = {});
    /** Takes the source out of the render, then out of the graph; the track's
        last source takes its runtime with it (stored settings stay). With
        `release`, the source is released by the collect that finds no block
        still rendering it (not if it was added back by then): its owner keeps
        it alive until then, by handing it over with retire. */
    void removeClipSource (const juce::String& clipId, juce::PositionableAudioSource* source, bool release);

    /** While one lives, the sources addClipSource adds reach the render
        together when the last one ends, rather than each with a copy of the
        whole render list: thousands of clips added in one go would copy it
        thousands of times. Every other change publishes at once, with the
        sources added so far. Thread: message. */
    class AddBatch
    {
    public:
        explicit AddBatch (BusGraph& graphToBatch);
        ~AddBatch();

    private:
        BusGraph& graph;
        JUCE_DECLARE_NON_COPYABLE (AddBatch)
    };
    /** Adds a live source to the track, as addClipSource adds a clip's (its
        first source makes the runtime, settings and exceptions alike): it
        renders after the track's clips, through the same chain. A source the
        graph already holds (on any track) is not added again. Publishes at
        once, also within an AddBatch. */
    void addLiveSource (const juce::String& trackId, LiveTrackSource* source, const TrackSourceSettings& settings = {});
    /** Takes the source out of the render, then out of the graph, as
        removeClipSource does (the track's last source takes its runtime;
        `release` releases it at a later collect). Unknown sources do nothing. */
    void removeLiveSource (LiveTrackSource* source, bool release);

    /** The same for many sources with one publication. */
    void removeClipSources (const std::vector<ClipSourceRef>& pairs, bool release);
    /** Empties the graph: runtimes, clip index, chains, stored settings and
        the automation and schedule pointers (not freed: not owned). Play head,
        buffers, block size and rate stay. */
    void clear();

    /** Not owned. The caller hands a replaced object over with retire after
        this call. Null removes the track's object. */
    void setTrackAutomation (const juce::String& trackId, const TrackAutomation* automation);
    void setTrackBeatRepeatSchedule (const juce::String& trackId, const BeatRepeatSchedule* schedule);

    /** The next block restarts every runtime's automation evaluation and
        takes every track's pan without a ramp (play). */
    void notifyTransportStarted();
    /** The next block resets every runtime's beat repeat (stop, seek, scrub). */
    void requestRuntimeResets();
    /** The next block clears every runtime's delay compensation history (seek). */
    void resetDelayLines();
    /** Thread: any. The next block clears the send effects' tails. */
    void requestSendEffectsReset() noexcept { sendEffects.requestReset(); }

    /** Immediate: an inactive runtime leaves the render at once. Cancels a
        pending deferred deactivation. */
    void setTrackActive (const juce::String& trackId, bool active);
    /** setTrackActive for many tracks, with one publication. */
    void setTracksActive (const std::vector<juce::String>& trackIds, bool active);
    /** Deferred switch-off while playing: the audio thread renders the track
        once more (so its clips' gain ramps finish) and marks it ready. */
    void requestTrackDeactivation (const juce::String& trackId);
    /** True when the track is off (no runtime, inactive, or just switched off
        because the audio thread has rendered it since the request); false
        while the request waits for a block. */
    bool completeTrackDeactivation (const juce::String& trackId);

    /** Republishes, so a replaced automation or schedule object is no longer reachable. */
    void refreshRenderSnapshot();
    /** A source's sounding span changed (SilenceReportingSource::getSoundingSpan):
        republishes at once, or within an AddBatch when the batch ends. */
    void noteSoundingSpansChanged();

    /** Frees what the graph retired once no block can still reach it, and
        lets the chains free their old slot lists once no block holds anything
        older than the latest snapshot. Never waits. Runs after every
        structural edit; the owner also calls it on a timer. */
    void collect();
    /** Something a render snapshot reached (an automation or schedule object,
        a removed clip source), handed over after the edit that unlinked it:
        freed by the first collect that finds no block still able to reach it. */
    template <typename U>
    void retire (std::unique_ptr<U> object)
    {
        const juce::ScopedLock lock (structureLock);
        renderSnapshots.retire (std::move (object));
    }
    /** Retired entries (snapshots, runtimes, chains, releases, handed-over objects) not yet freed. */
    size_t getRetiredCount() const;

    /** One entry per runtime; each peak is taken (exchanged with 0). */
    void takeTrackPeaks (std::vector<TrackLevel>& out);

    //==============================================================================
    // Per-track settings. Thread: message. Stored for the track even without
    // a runtime (and re-applied, immediately, to every new or extended one);
    // pushed into an existing runtime at once.

    /** Stores every setting, bounded as the effects bound them: unit amounts,
        sends and boost 0..1 (not finite: 0), saturation mix 0..1 (not finite:
        1), crusher rate 0.01..1 and bits 1..16, pan -1..1 (not finite: 0); the
        tone as given, since it clamps each gain to -15..15 dB itself. `change`
        is how the effects take them (a glide lasts 20 ms); sends and pan are
        taken as they are. */
    void setTrackEffects (const juce::String& trackId, const TrackEffectSettings& settings, ParameterChange change);

    /** An automation lane went away: the parameter glides back to the track's
        stored value (or its default). Ids outside the sixteen do nothing. */
    void resetAutomatedParameter (const juce::String& trackId, TrackParameterId parameterId);

    void setReverbParameters (float size, float decay, float tone, float mix, ParameterChange change);
    void setDelayParameters (double timeMs, float feedback, float tone, float mix, ParameterChange change,
                             bool applyTimeNow);

    /** Runs `edit` on the track's chain, creating it first when there is none
        (nothing happens without a factory), then publishes the chain's new
        slot list, attaches it to the track and recomputes delay compensation.
        An exception from `edit` propagates; a chain created for it stays. */
    void withPluginChain (const juce::String& trackId, const std::function<void (InsertChain&)>& edit);
    /** The track's chain or null. */
    InsertChain* findPluginChain (const juce::String& trackId) const;
    /** Every track that has a chain, in no particular order. */
    juce::StringArray getPluginChainTrackIds() const;
    /** The track was removed: its stored settings and chain go (automation
        and schedule are the engine's to remove). */
    void removeTrackState (const juce::String& trackId);
    /** Not owned; passed to every chain, now and when created. */
    void setPlayHead (juce::AudioPlayHead* playHead);

    //==============================================================================
    // Thread: any.

    /** The latency of the slowest chain, clamped to one second of samples: how
        late every track sounds. */
    int getMaximumPluginLatencySamples() const noexcept { return maximumPluginLatency.load (std::memory_order_relaxed); }
    /** For readers that hold on to it (the metronome's shift). */
    const std::atomic<int>& getMaximumPluginLatencySource() const noexcept { return maximumPluginLatency; }
    /** Both send effects have rung out to silence: an offline render may end its tail. */
    bool areSendEffectsIdle() const noexcept { return sendEffects.isReverbIdle() && sendEffects.isDelayIdle(); }

    /** The samples the graph has rendered since it was made, counted before
        each piece of a block renders: what the sources the graph passes over
        in a block catch up by (ReadAheadSource::PlayClock::graphSamples). */
    const std::atomic<int64_t>& getRenderedSamplesSource() const noexcept { return renderedSamples; }

    /** A source whose sounding span comes within this of a block renders in
        full: a scrub burst plays up to this far from the clock, and the
        resampler reads a few samples around a span's edges. */
    static constexpr int64_t soundingSlackSamples = 4096;
    /** A source that sounds within this many samples after a block is passed
        unheard (SilenceReportingSource::passUnheard): its read-ahead then
        buffers from there and holds its first block when it sounds. Farther
        from the block, and after its span, the graph does not touch it. */
    static constexpr int64_t primeLeadSamples = 16384;

    /** Thread: message. As last prepared; 0 before. */
    int getBlockSizeSamples() const noexcept { return blockSize; }
    double getSampleRateHz() const noexcept { return sampleRate; }

    //==============================================================================
    /** Thread: audio. Fills the region with the mix of every track plus the
        send returns. Silence when unprepared or without output channels. */
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

    /** Thread: audio. The block heard while the transport is stopped: the
        tracks that hold a live source render it through their chains (beat
        repeat, effects, plugins, automation at the clock's position, sends,
        pan) and the send returns follow; their clips, and every other track,
        stay silent, and the clips' rendered-sample count does not move.
        False, with the region cleared, when no track holds a live source. */
    bool renderLiveSourcesOnly (const juce::AudioSourceChannelInfo& info);

private:
    struct TrackRuntime;
    struct RenderSource;
    struct RenderEntry;
    struct RenderSnapshot;
    struct BlockWindows;

    /** The mix of the block; with `clips` false, only the tracks' live
        sources. False when it rendered nothing (the region cleared). */
    bool renderMix (const juce::AudioSourceChannelInfo& info, bool clips);

    // Thread: message, with the lock held.
    /** Reads the entry's spans and orders its sources for the render. */
    static void orderBySoundingSpan (RenderEntry& entry);
    std::unique_ptr<RenderSnapshot> buildRenderSnapshot() const;
    std::unique_ptr<RenderSnapshot> buildRenderSnapshotWithout (const std::vector<juce::PositionableAudioSource*>& excluded,
                                                                const LiveTrackSource* excludedLive = nullptr) const;
    void publishRenderSnapshot (std::unique_ptr<RenderSnapshot> next);
    void rebuildRenderSnapshot();
    void publishEmptySnapshot();
    TrackRuntime* findRuntime (const juce::String& trackId) const;
    /** Takes the runtime out of the graph (the latest snapshot no longer
        reaches it) and retires it. */
    void destroyRuntime (TrackRuntime& runtime);
    /** Releases the source at a later collect, unless it is back in the graph by then. */
    void retireSourceRelease (juce::PositionableAudioSource* source);
    void retireSourceRelease (LiveTrackSource* source);
    /** The track's runtime, made (and registered) when it has none yet;
        `created` tells which. The caller undoes a creation if it throws later. */
    TrackRuntime& findOrCreateRuntime (const juce::String& trackId, bool active, bool& created);
    /** A created runtime takes the track's automation and schedule and
        changes what the tracks wait for; an extended one takes the track's
        settings now or, within an add batch, before the next publication. */
    void attachTrackState (TrackRuntime& runtime, bool created);
    TrackRuntime* findLiveSourceRuntime (const LiveTrackSource* source) const;
    /** Clears a switched-off runtime's signal state at a later collect, unless
        its activity changed again by then. */
    void retireSignalReset (TrackRuntime& runtime);
    void collectLocked();
    void applyTrackSettings (TrackRuntime& runtime);
    /** A clip joined the runtime inside an add batch: its settings are
        applied once, before the next publication, however many clips join. */
    void deferTrackSettings (TrackRuntime& runtime);
    void applyDeferredTrackSettings();
    /** The one place that maps the settings onto a runtime's effects, sends and pan. */
    static void pushTrackEffects (TrackRuntime& runtime, const TrackEffectSettings& settings, ParameterChange change);
    void updateDelayCompensation();

    juce::CriticalSection structureLock;
    int openAddBatches = 0;
    bool addsUnpublished = false;  // added within a batch, not yet in a published snapshot
    std::vector<juce::String> tracksWithDeferredSettings;

    std::unordered_map<juce::String, std::unique_ptr<TrackRuntime>, StringHash> runtimes;
    std::unordered_map<juce::String, TrackRuntime*, StringHash> clipIndex;
    // Bounded as setTrackEffects stores them; a track without an entry has
    // neutral settings (never set, or set to neutral).
    std::unordered_map<juce::String, TrackEffectSettings, StringHash> storedSettings;
    std::unordered_map<juce::String, std::unique_ptr<InsertChain>> chains;
    InsertChainFactory chainFactory;
    juce::AudioPlayHead* playHead = nullptr;
    std::unordered_map<juce::String, const TrackAutomation*> automations;
    std::unordered_map<juce::String, const BeatRepeatSchedule*> schedules;
    uint64_t lastActivityEdit = 0;

    // After the maps: destroyed first, so a retired action still finds them.
    Published<RenderSnapshot> renderSnapshots;

    SendEffectsProcessor sendEffects;
    // Written by prepareToPlay only, while no block renders; read by the audio thread.
    juce::AudioBuffer<float> reverbSendBuffer, delaySendBuffer, trackBuffer;
    int blockSize = 0;  // 0 until the first prepare
    double sampleRate = 0.0;
    std::atomic<int> maximumPluginLatency { 0 };
    const std::atomic<int64_t>* positionSource = nullptr;
    const LoopWindow* loopSource = nullptr;
    std::atomic<int64_t> renderedSamples { 0 };  // written by the audio thread only
    uint64_t renderedPieces = 0;  // audio thread only: pieces rendered with clips or live sources

    JUCE_DECLARE_NON_COPYABLE (BusGraph)
};

//==============================================================================
/** The render state of one track. Fields without a thread note belong to the
    message thread; the audio thread reaches the runtime only through a
    pinned snapshot. */
struct BusGraph::RenderSource
{
    juce::PositionableAudioSource* source = nullptr;
    SilenceReportingSource* reporting = nullptr;  // the same object, or null
    SoundingSpan span;  // as the source gave it when the snapshot was built
};

struct BusGraph::TrackRuntime final : public juce::AudioSource
{
    explicit TrackRuntime (juce::String id);

    // Thread: message, while no block renders this runtime.
    /** Allocates the scratch buffer, beat repeat capture and delay line; the
        first block pans from the current pan without a ramp. */
    void prepareToPlay (int blockSizeSamples, double sampleRateHz) override;
    void releaseResources() override;

    // Thread: audio.
    /** Clears the region and runs the effects over it (the graph renders with renderBlock). */
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;
    /** Writes the automated values at `position` into the effect targets,
        sends and pan; a block that does not follow the previous one jumps. */
    void applyAutomation (const TrackAutomation* automationToApply, int64_t position, int numSamples,
                          double sampleRateHz) noexcept;
    /** Sums the entry's sources that sound near the block, clips then live
        ones (gain 1), then beat repeat, effects, delay compensation, peaks and
        the deactivation hand-shake. */
    void renderBlock (const RenderEntry& entry, const BlockWindows& windows, const juce::AudioSourceChannelInfo& region,
                      int64_t position);
    /** Thread: message. No source of either kind: the runtime leaves the graph. */
    bool hasNoSources() const noexcept { return sources.empty() && liveSources.empty(); }

    const juce::String trackId;
    TrackFxChain fx;
    DelayCompensationLine delayLine;
    // In the order added, each with its silence-reporting side found once.
    std::vector<RenderSource> sources;
    std::vector<LiveTrackSource*> liveSources;  // in the order added, rendered after the clips
    bool settingsDeferred = false;  // message thread

    // Thread: message (setters) and audio (automation) write; audio reads.
    // The pan ramps across a piece from the previous piece's gains only while
    // the track plays on; its first piece takes the pan at once.
    std::atomic<float> reverbSend { 0.0f }, delaySend { 0.0f };
    std::atomic<float> pan { 0.0f };

    // Raised by the audio thread (compare-exchange maximum), taken by takeTrackPeaks.
    std::atomic<float> peakL { 0.0f }, peakR { 0.0f };

    // Requests the audio thread takes by exchange; deactivateReady is its answer.
    std::atomic<bool> transportStarted { false }, deactivateRequested { false }, deactivateReady { false },
        resetRequested { false };
    bool active = false;  // only active runtimes enter a snapshot
    uint64_t activityEdit = 0;  // the graph's count of activity changes at this runtime's latest

    const TrackAutomation* automation = nullptr;
    const BeatRepeatSchedule* schedule = nullptr;

    // Thread: audio (and prepare).
    AutomationEvaluator evaluator;
    float lastPanLeft = 1.0f, lastPanRight = 1.0f;
    uint64_t lastRenderedPiece = 0;  // the graph's renderedPieces when it last rendered; 0: never
    juce::AudioBuffer<float> scratch;
    BeatRepeatProcessor beatRepeat;
    int blockSize = 0;
    double sampleRate = 0.0;
};

/** A source as a snapshot holds it: with its silence report, when it gives one. */
/** Immutable once published. */
struct BusGraph::RenderEntry
{
    TrackRuntime* runtime = nullptr;
    // A copy taken when the snapshot was built: first those without a bounded
    // span (rendered in every block, in the order added), then from
    // firstBounded on those with one, by the start of their span.
    std::vector<RenderSource> sources;
    size_t firstBounded = 0;
    int64_t longestSpanSamples = 0;  // of the bounded ones
    const TrackAutomation* automation = nullptr;
    const BeatRepeatSchedule* schedule = nullptr;
    std::vector<LiveTrackSource*> liveSources;  // a copy, as `sources`
};

struct BusGraph::RenderSnapshot
{
    std::vector<RenderEntry> entries;
    bool hasAutomation = false;  // some entry is automated: render in pieces of at most 256 samples
    bool hasLiveSources = false;  // some entry holds a live source
};

} // namespace quorvalen
