// The whole document handed to the engine: after a load, a Save As that moved
// the artefacts, and an undo or redo the clip-level path cannot apply.
#include "project/ProjectEngineSync.h"

#include "core/Logger.h"
#include "core/MessageLoopTurns.h"
#include "core/PoolJob.h"
#include "core/Services.h"
#include "engine/ArrangementGraph.h"
#include "engine/AudioEngine.h"
#include "engine/AudioFileCache.h"
#include "engine/BusGraph.h"
#include "engine/OfflineArrangement.h"
#include "engine/SendEffects.h"
#include "engine/clips/ClipPlayer.h"
#include "engine/transport/Transport.h"
#include "mixdown/MixdownSnapshot.h"
#include "plugins/PluginCatalogue.h"
#include "plugins/PluginHost.h"
#include "plugins/PluginPlayHead.h"
#include "project/BeatRepeatSync.h"
#include "project/ClipScratchAudio.h"
#include "project/ClipSources.h"
#include "project/ProjectIds.h"
#include "project/ProjectSettingsSync.h"
#include "project/ProjectState.h"
#include "project/ProjectTreeUtils.h"
#include "project/RecoveryAutosave.h"
#include "project/ScratchPattern.h"
#include "project/TrackSync.h"
#include "project/TransitionSync.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvalen
{
using namespace project_tree;

namespace
{
//==============================================================================
// Clip sources.

/** The file path of every library item by id, the first item of an id
    winning as in ProjectState's own look-up: one pass, so a rebuild asks it
    per clip without walking the library each time. */
std::unordered_map<juce::String, juce::String> libraryFilePaths (const ProjectState& project)
{
    const auto library = project.getTree().getChildWithName (ProjectIds::LIBRARY);
    std::unordered_map<juce::String, juce::String> paths;
    paths.reserve ((size_t) library.getNumChildren());
    for (const auto& item : library)
        paths.try_emplace (readText (item, ProjectIds::id), readText (item, ProjectIds::filePath));
    return paths;
}

//==============================================================================
// The rebuild.

struct RebuildCounts
{
    int added = 0;
    int failed = 0;
    std::unordered_set<juce::String> unopenedFiles;  // each logged once
    std::vector<UnopenedClip> unopenedClips;         // in the order they were tried, cut-short ones added too
};

void rebuildTrackSettings (const ArrangementTarget& target, const ProjectState& project, const juce::String& trackId,
                           const juce::ValueTree& track)
{
    // A load takes the stored settings at once: nothing plays yet to glide from.
    target.graph.setTrackEffects (trackId, ProjectState::getTrackEffectSettings (track), ParameterChange::immediate);
    pushTrackAutomation (target.graph, project, trackId, track);
}

void rebuildClip (const ProjectState& project, ClipPlayer& clips, ClipSources& sources, const juce::String& trackId,
                  const juce::ValueTree& clip, RebuildCounts& counts)
{
    const auto clipId = readText (clip, ProjectIds::id);
    const auto itemId = readText (clip, ProjectIds::libraryItemId);
    const auto* found = sources.find (clipId);  // null for a clip without an id
    if (itemId.isEmpty() || found == nullptr)
    {
        logMessage (logWarn, "project", "skip clipId=" + clipId + " libraryItemId=" + itemId + " (no resolvable source)");
        ++counts.failed;
        counts.unopenedClips.push_back ({ clipId, "library item " + itemId.quoted() + " names no file" });
        return;
    }

    const auto& source = *found;
    juce::String error;
    if (! clips.addClip (trackId, clipId, source.playbackFile, readDouble (clip, ProjectIds::offsetMs, 0.0),
                         readDouble (clip, ProjectIds::inMs, 0.0), readDouble (clip, ProjectIds::durationMs, 0.0),
                         project.getEffectiveTrackGain (trackId), &error))
    {
        // Every clip of a file that cannot be opened fails alike: said once per file.
        if (counts.unopenedFiles.insert (source.playbackPath).second)
            logMessage (logWarn, "project", "addClip failed clipId=" + clipId + " path=" + source.filePath + " err=" + error
                                                + " (every clip of this file)");
        ++counts.failed;
        counts.unopenedClips.push_back ({ clipId, error });
        return;
    }

    ++counts.added;
    syncClipToEngine (clips, project, clip, EngineClipSettings::fresh);
    // Played all the same live, up to where the file ends; an offline render
    // refuses it as it refuses a clip left out.
    if (auto missing = clips.describeAudioMissingFromFile (clipId); missing.isNotEmpty())
        counts.unopenedClips.push_back ({ clipId, std::move (missing) });
}

/** The settings of the whole mix that the arrangement graph and its clock
    hold: mix glue, beat repeats (at the project tempo), reverb and delay. */
void applyArrangementSettings (const ArrangementTarget& target, const ProjectState& project)
{
    target.clock.setMixGlueAmount (project.getMixGlueAmount(), ParameterChange::immediate);
    syncBeatRepeatsToEngine (target.graph, project);
    pushReverbToEngine (target.graph, project, ParameterChange::immediate);
    pushDelayToEngine (target.graph, project, ParameterChange::immediate);
}

ArrangementTarget liveArrangement (Services& services)
{
    return { services.engine.getArrangementGraph(), services.engine.getMasterClock(), services.clips };
}

/** What only the live engine plays with: the output chain's master volume
    and limiter, the tempo of the metronome and the plugins, and the timeline
    loop. */
void applyOutputSettingsToEngine (Services& services)
{
    auto& engine = services.engine;
    const auto& project = services.project;
    engine.setMasterVolume (project.getMasterVolume());
    engine.setSafetyLimiterEnabled (project.isSafetyLimiterEnabled(), ParameterChange::immediate);
    engine.setBpm (project.getBpm());
    engine.setMetronomeEnabled (project.isMetronomeEnabled());
    pushLoopRegionToEngine (services);
}

/** The one mapping of the document onto an engine arrangement, live or
    offline: every clip added anew (the headers of their files read once per
    file on the pool), every
    track's settings and automation, the fades, the clip gains and the mix
    settings. Invalid transitions are pruned from the document only when
    asked to. The document is the live one for the live engine, a reading
    copy of it for an offline render (ProjectState::makeReadingCopy).

    The clips go in slices (addSome), so that a live rebuild of a large
    project holds the message thread only briefly at a time; the rest of
    the document is written at once (begin) and after the last clip
    (finish). Each clip is read from the document when its turn comes, by
    id, so an edit made between two slices is built as it stands then, and
    a clip removed meanwhile is skipped. The clips that sound near the
    playhead go first: playing waits for them. */
class ArrangementWriter
{
public:
    ArrangementWriter (Services& servicesToUse, ProjectState& documentToRead, const ArrangementTarget& targetToUse,
                       InvalidTransitions transitionsToUse)
        : services (servicesToUse), project (documentToRead), target (targetToUse), transitions (transitionsToUse)
    {
    }

    /** Track and mix settings; queues the clips, those sounding within the
        start window from playheadMs first, and the pool's reading of their
        files' headers. */
    void begin (double playheadMs)
    {
        const auto windowEndMs = playheadMs + ClipPlayer::startWindowMs;
        std::vector<QueuedClip> later;
        for (const auto& track : project.getTree())
        {
            if (! track.hasType (ProjectIds::TRACK))
                continue;
            const auto trackId = readText (track, ProjectIds::id);
            rebuildTrackSettings (target, project, trackId, track);
            for (const auto& clip : track)
            {
                if (! clip.hasType (ProjectIds::CLIP))
                    continue;
                const auto startMs = readDouble (clip, ProjectIds::offsetMs, 0.0);
                const auto lengthMs = readDouble (clip, ProjectIds::durationMs, 0.0);
                const bool soon = startMs < windowEndMs && (lengthMs <= 0.0 || startMs + lengthMs > playheadMs);
                (soon ? queue : later).push_back ({ trackId, readText (clip, ProjectIds::id),
                                                    readText (clip, ProjectIds::libraryItemId) });
            }
        }
        soonCount = queue.size();
        queue.insert (queue.end(), later.begin(), later.end());
        noteClipSources();
        applyArrangementSettings (target, project);
    }

    /** Resolves every clip's file now and waits for the pool to read their
        headers, at most waitMs. */
    void awaitReaders (int waitMs)
    {
        sources.resolveAll();
        sources.awaitHeaders (waitMs);
    }

    /** Adds clips until the deadline, and at least `atLeast`; true when none is left. A clip whose
        file's header the pool is still reading ends the slice (the pool is
        given until readerPreopenWaitMs from the start, or as long as it
        takes), unless `readers` says to read it here. */
    enum class Readers
    {
        yieldToPool,
        yieldToPoolAlways,
        openHere
    };

    bool addSome (double deadlineMs, Readers readers, size_t atLeast)
    {
        // The files of the clips ahead first, so the pool reads their headers
        // while this slice and the next add the clips of files it has read.
        const auto nowMs = juce::Time::getMillisecondCounterHiRes();
        sources.resolveUntil (nowMs + (deadlineMs - nowMs) / 3.0);
        const BusGraph::AddBatch batch (target.graph.getBusGraph());
        // The build logs its own summary; a line per clip would be thousands.
        const ClipPlayer::QuietAdds quiet (target.clips);
        const auto first = next;
        while (next < queue.size())
        {
            if (next - first >= atLeast && juce::Time::getMillisecondCounterHiRes() >= deadlineMs)
                return false;
            const auto& trackId = queue[next].trackId;
            const auto& clipId = queue[next].clipId;
            if (readers != Readers::openHere
                && sources.isHeaderPending (clipId, readers == Readers::yieldToPool
                                                        ? (double) readerPreopenWaitMs
                                                        : std::numeric_limits<double>::infinity()))
                return false;
            ++next;

            // Built as the document holds it now; one removed (or built by an
            // edit) since the queue was made is skipped.
            const auto clip = clipId.isNotEmpty() ? project.findClip (clipId) : juce::ValueTree();
            if (clipId.isNotEmpty() && (! clip.isValid() || target.clips.hasClip (clipId)))
                continue;
            const auto nowTrackId = clip.isValid() ? readText (clip.getParent(), ProjectIds::id) : trackId;
            rebuildClip (project, target.clips, sources, nowTrackId, clip.isValid() ? clip : emptyClip (clipId),
                         counts);
        }
        return true;
    }

    /** The clips that sound near the playhead are all in. */
    bool hasAddedSoonClips() const noexcept { return next >= soonCount; }

    /** After the last clip: fades, gains, and the log of what failed. */
    void finish()
    {
        // The slices may have taken the last clips' files out of order:
        // resolving the rest queues the decoded copy checks, which wait for it.
        sources.resolveAll();
        if (counts.failed > 0)
            logMessage (logWarn, "project", "rebuilt " + juce::String (counts.added) + " clip(s); "
                                                + juce::String (counts.failed)
                                                + " failed (audio for those clips will be silent)"
                                                + (counts.unopenedFiles.empty()
                                                       ? juce::String()
                                                       : "; " + juce::String ((int) counts.unopenedFiles.size())
                                                             + " file(s) cannot be opened"));

        // Without transitions no clip was given a fade: nothing to apply.
        const bool hadTransitions = project.hasTransitions();
        if (transitions == InvalidTransitions::prune)
            project.pruneInvalidTransitions (ProjectState::UndoRecording::skip);
        if (hadTransitions)
            applyTransitionFadesToClips (target.clips, project);
        // Every track knows whether it is audible (a solo silences the others).
        pushAllClipGains (target.clips, project);
    }

    /** The clips that could not be added, with why. */
    const std::vector<UnopenedClip>& getUnopenedClips() const noexcept { return counts.unopenedClips; }

    size_t getNumQueued() const noexcept { return queue.size(); }
    size_t getNumDone() const noexcept { return next; }

private:
    struct QueuedClip
    {
        juce::String trackId, clipId, itemId;
    };

    /** Every queued clip's library file, in the order the clips go in. */
    void noteClipSources()
    {
        const auto filePaths = libraryFilePaths (project);
        sources.reserve (queue.size(), std::min (queue.size(), filePaths.size()));
        for (const auto& queued : queue)
            if (const auto found = filePaths.find (queued.itemId); found != filePaths.end())
                sources.noteClip (queued.clipId, found->second);
    }

    /** A clip node without an id: rebuildClip logs it as skipped. */
    static juce::ValueTree emptyClip (const juce::String&) { return juce::ValueTree (ProjectIds::CLIP); }

    Services& services;
    ProjectState& project;
    ArrangementTarget target;
    InvalidTransitions transitions;
    ClipSources sources { services, target.clips.getFileCache() };
    std::vector<QueuedClip> queue;
    size_t next = 0, soonCount = 0;
    RebuildCounts counts;
};

/** Prepares the plugin chains for the document's: the chains of tracks it
    no longer has go, whichever path (an undo, a load, a new project) took
    the track away, their editor windows first; and a recovery copy is
    written before a plugin is loaded into this process. The tracks whose
    slots are left to restore (restoreTrackPluginsOf), in document order. */
juce::StringArray prepareTrackPlugins (Services& services)
{
    services.plugins.removePluginChainsExcept (services.project.getTrackIds());
    juce::StringArray withSlots;
    bool autosaved = false;
    // Each track read from its node, in document order: no look-up by id.
    for (const auto& track : services.project.getTree())
    {
        if (! track.hasType (ProjectIds::TRACK))
            continue;
        const auto trackId = readText (track, ProjectIds::id);
        const auto slots = ProjectState::getPluginSlots (track);
        if (slots.empty() && services.plugins.getTrackPluginSlots (trackId).empty())
            continue;
        withSlots.add (trackId);
        if (! autosaved && services.plugins.restoreLoadsPlugins (trackId, slots))
        {
            autosaved = true;
            writeRecoveryAutosaveBeforeLoading (services, "the plugins of track " + trackId);
        }
    }
    return withSlots;
}

/** The track's plugin chain as the document holds it now, loaded plugins
    kept. Nothing for a track the document no longer has: its chain went
    with it. */
void restoreTrackPluginsOf (Services& services, const juce::String& trackId)
{
    if (services.project.hasTrack (trackId))
        services.plugins.restoreTrackPlugins (trackId, services.project.getPluginSlots (trackId));
}

/** The live engine's rebuild in progress, continued on the message thread
    in slices of liveBuildSliceMs, one per pass of the message loop, in turn
    with the bridge's requests. A new rebuild replaces it; it ends by itself
    when the clip player it writes to is gone. */
class LiveEngineBuild final
{
public:
    LiveEngineBuild (Services& servicesToUse, InvalidTransitions transitions)
        : services (servicesToUse), clipPlayer (&servicesToUse.clips),
          writer (servicesToUse, servicesToUse.project, liveArrangement (servicesToUse), transitions),
          pluginTracks (prepareTrackPlugins (servicesToUse))
    {
    }

    ~LiveEngineBuild()
    {
        if (auto* clips = clipPlayer.get())
            clips->setStartsHeld (false);
    }

    /** Writes what it can within the first slice and, when that is not all,
        goes on at the next passes of the message loop; true when the build is over. */
    bool start()
    {
        writer.begin (services.transport.getPositionMs());
        // A few tracks' plugins are loaded within the call, as a small
        // project's clips are added; many go a track or more per slice.
        if (pluginTracks.size() <= pluginTracksRestoredAtOnce)
            restorePluginsUntil (std::numeric_limits<double>::infinity());
        if (writer.getNumQueued() > clipsBuiltAtOnce || nextPluginTrack < pluginTracks.size())
        {
            // A big project is never whole within the call: its answer goes
            // now, and the clips follow at the next passes of the loop.
            services.clips.setStartsHeld (true);
            turns.requestTurn();
            return false;
        }
        // A small project is built within this one call: its headers, read
        // side by side on the pool, are waited for a third of a slice.
        writer.awaitReaders (liveBuildSliceMs / 3);
        // However slow its clips are to add, a project of a few clips is
        // whole when the rebuild returns.
        if (step (ArrangementWriter::Readers::openHere, clipsBuiltAtOnce))
            return true;
        turns.requestTurn();
        return false;
    }

    bool isOver() const noexcept { return over; }

private:
    /** One slice; true when the build is over. */
    static constexpr size_t clipsBuiltAtOnce = 32;
    static constexpr int pluginTracksRestoredAtOnce = 4;

    /** Restores tracks' plugins until the deadline, at least one track's;
        true once every track's are in. */
    bool restorePluginsUntil (double deadlineMs)
    {
        const auto first = nextPluginTrack;
        while (nextPluginTrack < pluginTracks.size())
        {
            if (nextPluginTrack > first && juce::Time::getMillisecondCounterHiRes() >= deadlineMs)
                return false;
            restoreTrackPluginsOf (services, pluginTracks[nextPluginTrack++]);
        }
        return true;
    }

    bool step (ArrangementWriter::Readers readers, size_t atLeast)
    {
        if (clipPlayer.get() == nullptr)
            return true;
        const auto deadlineMs = juce::Time::getMillisecondCounterHiRes() + liveBuildSliceMs;
        // The plugins first: a start waits for them as for the clips near
        // the playhead, so no track plays without its effects.
        if (! restorePluginsUntil (deadlineMs))
        {
            services.clips.setStartsHeld (true);
            return false;
        }
        const bool done = writer.addSome (deadlineMs, readers, atLeast);
        services.clips.setStartsHeld (! done && ! writer.hasAddedSoonClips());
        if (! done)
            return false;
        writer.finish();
        logMessage (logInfo, "project", "engine rebuilt: " + juce::String ((int) writer.getNumDone()) + " clip(s) in "
                                            + juce::String (juce::Time::getMillisecondCounterHiRes() - startedMs, 1)
                                            + " ms");
        return true;
    }

    void nextSlice()
    {
        if (step (ArrangementWriter::Readers::yieldToPool, 1))
            over = true;
        else
            turns.requestTurn();
    }

    Services& services;
    juce::WeakReference<ClipPlayer> clipPlayer;
    ArrangementWriter writer;
    const juce::StringArray pluginTracks;
    int nextPluginTrack = 0;
    const double startedMs = juce::Time::getMillisecondCounterHiRes();
    bool over = false;
    MessageLoopTurns turns { [this] { nextSlice(); } };
};

/** The one live build that went on past its first slice; kept, once over,
    until the next rebuild replaces it. */
std::unique_ptr<LiveEngineBuild>& liveBuild()
{
    static std::unique_ptr<LiveEngineBuild> build;
    return build;
}

//==============================================================================
// One clip's settings.

/** The clip's applied scratch pattern, replayed over its region (over the
    audio a scratch session on the clip plays, when the clip is reversed or
    warped: see ClipScratchAudio). A pattern id the project no longer holds
    plays the clip straight. */
void syncClipScratchPattern (ClipPlayer& clips, const ProjectState& project, const juce::String& clipId,
                             const juce::ValueTree& clip, EngineClipSettings held)
{
    const auto patternId = readText (clip, ProjectIds::scratchPatternId);
    if (patternId.isEmpty())
    {
        if (held == EngineClipSettings::mayDiffer)
            clips.setClipScratchPattern (clipId, nullptr);
        return;
    }
    const auto pattern = project.getScratchPattern (patternId);
    if (! pattern)
        logMessage (logWarn, "scratch-replay", "clip " + clipId + " references missing pattern " + patternId + ", clearing");
    clips.setClipScratchPattern (clipId, pattern ? makePatternReplaySnapshot (*pattern) : nullptr);
}

void syncClipWarp (ClipPlayer& clips, const ProjectState& project, const juce::String& clipId, const juce::ValueTree& clip,
                   EngineClipSettings held)
{
    if (! readFlag (clip, ProjectIds::warpEnabled))
    {
        if (held == EngineClipSettings::mayDiffer)
            clips.setClipWarp (clipId, false, {}, {}, {}, {});
        return;
    }

    // The clip's own ratio, or the project tempo over the tempo of the item
    // that owns it: the ratio the document measures the clip's length by.
    // An item without a tempo plays at 1 (a stretcher left at an older
    // ratio would not match that length).
    clips.setClipWarp (clipId, true, clip.getProperty (ProjectIds::warpMode, "rhythmic").toString(),
                       project.computeClipEffectiveTiming (clip).effectiveTempoRatio,
                       readDouble (clip, ProjectIds::semitones, 0.0), readDouble (clip, ProjectIds::cents, 0.0));
}

void syncClipFades (ClipPlayer& clips, const ProjectState& project, const juce::String& clipId, EngineClipSettings held)
{
    const auto fades = project.getClipTransitionFades (clipId);
    if (held == EngineClipSettings::fresh && ! fades.hasFadeIn && ! fades.hasFadeOut)
        return;
    clips.setClipTransitionFades (clipId, fades.hasFadeIn, fades.fadeInStartMs, fades.fadeInEndMs, fades.hasFadeOut,
                                  fades.fadeOutStartMs, fades.fadeOutEndMs, fades.fadeInLinear ? 1 : 0,
                                  fades.fadeOutLinear ? 1 : 0);
}

/** The document keeps only whether a stop is on; its length is the engine's
    default. A brake and a backspin replace each other in the engine, so the
    one that is on goes last. */
void syncClipStops (ClipPlayer& clips, const juce::String& clipId, const juce::ValueTree& clip, EngineClipSettings held)
{
    const bool brake = readFlag (clip, ProjectIds::brake);
    const bool backspin = readFlag (clip, ProjectIds::backspin);
    const auto sendBrake = [&] { clips.setClipBrake (clipId, brake ? clips.getBrakeDefaultSeconds() : 0.0,
                                                     clips.getBrakeDefaultCurve()); };
    const auto sendBackspin = [&] { clips.setClipBackspin (clipId, backspin ? clips.getBackspinDefaultSeconds() : 0.0,
                                                           clips.getBackspinDefaultSpeed(),
                                                           clips.getBackspinDefaultCurve()); };
    if (held == EngineClipSettings::fresh)
    {
        if (brake)
            sendBrake();
        if (backspin)
            sendBackspin();
        return;
    }

    if (backspin)
    {
        sendBrake();
        sendBackspin();
    }
    else
    {
        sendBackspin();
        sendBrake();
    }
}

juce::ValueTree findClipWithTrack (const ProjectState& project, const juce::String& clipId, juce::String& trackId)
{
    const auto clip = project.findClip (clipId);
    if (clip.isValid())
        trackId = readText (clip.getParent(), ProjectIds::id);
    return clip;
}
} // namespace

//==============================================================================
void rebuildEngineFromProject (Services& services, InvalidTransitions transitions)
{
    JUCE_ASSERT_MESSAGE_THREAD

    cancelEngineRebuild();
    // Every clip is built anew: one the engine still holds would be skipped
    // by the writer and keep the settings it had (a pattern applied since,
    // say). The callers that unload first have left none, and are spared
    // the walk over every clip of the document.
    if (services.clips.getNumClips() > 0)
        services.clips.removeClips (collectClipIds (services.project));
    applyOutputSettingsToEngine (services);
    auto build = std::make_unique<LiveEngineBuild> (services, transitions);
    if (! build->start())
        liveBuild() = std::move (build);
}

void cancelEngineRebuild()
{
    JUCE_ASSERT_MESSAGE_THREAD
    liveBuild().reset();
}

bool isEngineRebuildInProgress()
{
    return liveBuild() != nullptr && ! liveBuild()->isOver();
}

//==============================================================================
// The offline arrangement.

namespace
{
/** Whether some track's slot names a plugin the catalogue can load. */
bool usesKnownPlugins (Services& services, const ProjectState& document)
{
    const auto& catalogue = services.plugins.getPluginCatalogue();
    for (const auto& trackId : document.getTrackIds())
        for (const auto& slot : document.getPluginSlots (trackId))
            if (catalogue.isKnownPlugin (slot.identifier))
                return true;
    return false;
}
} // namespace

/** The writer over the offline arrangement, and where the build stands:
    clips first, then the plugin chains, one track's per step. */
struct OfflineArrangementBuild::Writing
{
    Writing (Services& servicesToUse, std::unique_ptr<ProjectState> documentToRead,
             std::unique_ptr<OfflineArrangement> arrangementToWrite, OfflineHeaderReads headerReadsToUse)
        : services (servicesToUse), document (std::move (documentToRead)), offline (std::move (arrangementToWrite)),
          headerReads (headerReadsToUse == OfflineHeaderReads::poolOnly ? ArrangementWriter::Readers::yieldToPoolAlways
                                                                        : ArrangementWriter::Readers::yieldToPool),
          writer (services, *document, { offline->getGraph(), offline->getMasterClock(), offline->getClips() },
                  InvalidTransitions::keep),
          trackIds (document->getTrackIds())
    {
        // The render's clips replay their patterns over what the copy says.
        planClipScratchAudioFrom (*document, offline->getClips(), services);
    }

    /** Plugin instances of their own for the offline graph's track, made
        here on the message thread (where the live graph's are made), with a
        play head over the render's clock. */
    void restorePluginsOf (const juce::String& trackId)
    {
        const auto slots = document->getPluginSlots (trackId);
        if (slots.empty())
            return;
        auto& graph = offline->getGraph().getBusGraph();
        if (! std::exchange (chainsInstalled, true))
        {
            if (usesKnownPlugins (services, *document))
                writeRecoveryAutosaveBeforeLoading (services, "the plugins of the render");
            installPluginChains (graph);
            auto& clock = offline->getMasterClock();
            clock.setTempoBpm (document->getBpm());
            offline->attachPlayHead (std::make_unique<PluginPlayHead> (clock.samplePosition, clock.getSampleRateSource(),
                                                                       offline->getActivity().transportRunning,
                                                                       clock.getTempoSource()));
        }
        restorePluginChain (graph, services.plugins.getPluginCatalogue(), trackId, slots, offline->getSampleRateHz(),
                            offline->getBlockSizeSamples(), {});
    }

    Services& services;
    std::unique_ptr<ProjectState> document;
    std::unique_ptr<OfflineArrangement> offline;
    const ArrangementWriter::Readers headerReads;  // how writeUntil's slices treat a header the pool has not read
    ArrangementWriter writer;
    const juce::StringArray trackIds;
    bool begun = false, clipsWritten = false, chainsInstalled = false;
    int nextPluginTrack = 0;
};

OfflineArrangementBuild::OfflineArrangementBuild (Services& services, std::unique_ptr<ProjectState> document,
                                                  int blockSizeSamples, double sampleRateHz, int readAheadThreads,
                                                  OfflineHeaderReads headerReads)
{
    JUCE_ASSERT_MESSAGE_THREAD
    jassert (document != nullptr);
    auto& engine = services.engine;
    auto offline = std::make_unique<OfflineArrangement> (blockSizeSamples, sampleRateHz, services.pool,
                                                         engine.getFormatManager(),
                                                         [&engine] (const juce::File& file) { return engine.createReaderFor (file); },
                                                         readAheadThreads);
    writing = std::make_unique<Writing> (services, std::move (document), std::move (offline), headerReads);
}

OfflineArrangementBuild::~OfflineArrangementBuild() = default;

bool OfflineArrangementBuild::writeUntil (double deadlineMs)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& w = *writing;
    if (w.offline == nullptr)
        return true;
    if (! std::exchange (w.begun, true))
        w.writer.begin (0.0);
    if (! w.clipsWritten)
    {
        if (! w.writer.addSome (deadlineMs, w.headerReads, 1))
            return false;
        w.writer.finish();
        w.clipsWritten = true;
    }
    // A plugin's instance is made whole or not at all: at least one per
    // call, then as many as the deadline leaves room for.
    bool first = true;
    while (w.nextPluginTrack < w.trackIds.size())
    {
        if (! std::exchange (first, false) && juce::Time::getMillisecondCounterHiRes() >= deadlineMs)
            return false;
        w.restorePluginsOf (w.trackIds[w.nextPluginTrack++]);
    }
    return true;
}

void OfflineArrangementBuild::writeAll()
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& w = *writing;
    if (w.offline == nullptr || w.begun)
        return (void) writeUntil (std::numeric_limits<double>::infinity());
    w.begun = true;
    w.writer.begin (0.0);
    w.writer.awaitReaders (readerPreopenWaitMs);
    w.writer.addSome (std::numeric_limits<double>::infinity(), ArrangementWriter::Readers::openHere, 0);
    w.writer.finish();
    w.clipsWritten = true;
    writeUntil (std::numeric_limits<double>::infinity());
}

const std::vector<UnopenedClip>& OfflineArrangementBuild::getUnopenedClips() const noexcept
{
    return writing->writer.getUnopenedClips();
}

std::unique_ptr<OfflineArrangement> OfflineArrangementBuild::takeArrangement()
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& w = *writing;
    if (w.offline == nullptr || ! w.clipsWritten || w.nextPluginTrack < w.trackIds.size())
        return {};
    // The copy it plans from goes with the build; the jobs under way keep
    // what they were given.
    w.offline->getClips().setScratchAudioPlanner ({}, {});
    return std::move (w.offline);
}

std::unique_ptr<ProjectState> copyDocumentForRender (Services& services)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto document = services.project.makeReadingCopy();
    // A render sounds like what the user hears, not like the last save.
    const ProjectState::DirtySuspension unjudged (*document);
    capturePluginStates (*document, [&plugins = services.plugins] (const juce::String& trackId, const juce::String& slotId)
                         { return plugins.getPluginSlotState (trackId, slotId); });
    return document;
}

std::unique_ptr<OfflineArrangement> buildOfflineArrangement (Services& services, int blockSizeSamples, double sampleRateHz,
                                                             int readAheadThreads)
{
    JUCE_ASSERT_MESSAGE_THREAD
    OfflineArrangementBuild build (services, copyDocumentForRender (services), blockSizeSamples, sampleRateHz,
                                   readAheadThreads);
    build.writeAll();
    return build.takeArrangement();
}

bool applyChangedClipsToEngine (Services& services, const juce::StringArray& clipIds)
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto& project = services.project;
    for (const auto& clipId : clipIds)
    {
        juce::String trackId;
        const auto clip = findClipWithTrack (project, clipId, trackId);
        if (! clip.isValid())
            return false;
        if (! services.clips.setClipTrim (clipId, readDouble (clip, ProjectIds::offsetMs, 0.0),
                                          readDouble (clip, ProjectIds::inMs, 0.0),
                                          readDouble (clip, ProjectIds::durationMs, 0.0)))
            return false;
        services.clips.setClipGain (clipId, project.getEffectiveTrackGain (trackId));
        syncClipToEngine (services.clips, project, clip, EngineClipSettings::mayDiffer);
    }

    if (project.hasTransitions())
        applyTransitionFadesToClips (services.clips, project);
    return true;
}

void applyProjectSettingsToEngine (Services& services)
{
    JUCE_ASSERT_MESSAGE_THREAD

    applyOutputSettingsToEngine (services);
    applyArrangementSettings (liveArrangement (services), services.project);
}

void syncClipToEngine (ClipPlayer& clips, const ProjectState& project, const juce::ValueTree& clip, EngineClipSettings held)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto clipId = readText (clip, ProjectIds::id);
    if (clipId.isEmpty() || ! clips.hasClip (clipId))
        return;

    syncClipWarp (clips, project, clipId, clip, held);

    const auto points = project.getClipEnvelopePoints (clipId);
    if (held == EngineClipSettings::mayDiffer || ! points.isEmpty())
        clips.setClipEnvelope (clipId, points);

    const bool reversed = readFlag (clip, ProjectIds::reversed);
    if (held == EngineClipSettings::mayDiffer || reversed)
        clips.setClipReversed (clipId, reversed);

    syncClipFades (clips, project, clipId, held);
    syncClipStops (clips, clipId, clip, held);
    syncClipScratchPattern (clips, project, clipId, clip, held);
}

void syncClipScratchPatternToEngine (ClipPlayer& clips, const ProjectState& project, const juce::String& clipId)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto clip = project.findClip (clipId);
    if (clip.isValid() && clips.hasClip (clipId))
        syncClipScratchPattern (clips, project, clipId, clip, EngineClipSettings::mayDiffer);
}

juce::StringArray collectClipIds (const ProjectState& project)
{
    return project.getAllClipIds();
}

void capturePluginStates (Services& services)
{
    capturePluginStates (services.project, [&plugins = services.plugins] (const juce::String& trackId, const juce::String& slotId)
                         { return plugins.getPluginSlotState (trackId, slotId); });
}

void capturePluginStates (ProjectState& project, const PluginSlotStateSource& source)
{
    JUCE_ASSERT_MESSAGE_THREAD

    for (const auto& trackId : project.getTrackIds())
        for (const auto& slot : project.getPluginSlots (trackId))
            if (const auto state = source (trackId, slot.slotId); state.getSize() > 0)
                project.setPluginSlotState (trackId, slot.slotId, memoryBlockToBase64 (state));
}

} // namespace quorvalen
