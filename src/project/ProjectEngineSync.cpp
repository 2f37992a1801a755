// The whole document handed to the engine: after a load, a Save As that moved
// the artefacts, and an undo or redo the clip-level path cannot apply.
#include "project/ProjectEngineSync.h"

#include "core/Logger.h"
#include "core/PoolJob.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "engine/AudioFileCache.h"
#include "engine/OfflineArrangement.h"
#include "engine/SendEffects.h"
#include "engine/clips/ClipPlayer.h"
#include "plugins/PluginHost.h"
#include "project/BeatRepeatSync.h"
#include "project/ProjectIds.h"
#include "project/ProjectSettingsSync.h"
#include "project/ProjectState.h"
#include "project/ProjectTreeUtils.h"
#include "project/TrackSync.h"
#include "project/TransitionSync.h"

#include <atomic>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace quorvalen
{
using namespace project_tree;

namespace
{
//==============================================================================
// Reader pre-opening.

/** The playback file of every clip that has a source, and the distinct
    files among them in document order. */
struct ClipSources
{
    std::unordered_map<juce::String, juce::String> playbackPaths;  // by clip id
    int clipCount = 0;
    juce::StringArray files;
};

/** Shared by the rebuild and its jobs, so a job that finishes after the
    rebuild stopped waiting still counts into live memory. */
struct FactsPrefetch
{
    std::atomic<int> outstanding { 0 };
    juce::WaitableEvent allDone;  // automatic reset; the last job signals it
};

/** Reads one file's header into the clips' file cache on the pool, and
    counts itself done, thrown or not. The file is closed again unless the
    cache keeps its reader open for the first reads. */
void queueFactsPrefetch (juce::ThreadPool& pool, std::shared_ptr<FactsPrefetch> prefetch,
                         std::shared_ptr<AudioFileCache> files, const juce::String& path)
{
    const auto countDone = [prefetch]
    {
        if (prefetch->outstanding.fetch_sub (1) == 1)
            prefetch->allDone.signal();
    };

    PoolJob job;
    job.name = "preopen clip reader";
    job.logTag = "project";
    job.failureText = "pre-opening a clip reader threw";
    job.work = [files, path, countDone] (const JobContext&)
    {
        files->prefetchFacts (juce::File (path));
        countDone();
    };
    job.onFailure = [countDone] (const JobContext&) { countDone(); };
    runPoolJob (pool, std::move (job));
}

ClipSources collectClipSources (Services& services)
{
    ClipSources sources;
    std::unordered_set<juce::String> seen;
    auto& project = services.project;
    for (const auto& track : project.getTree())
    {
        if (! track.hasType (ProjectIds::TRACK))
            continue;
        for (const auto& clip : track)
        {
            if (! clip.hasType (ProjectIds::CLIP))
                continue;
            const auto clipId = readText (clip, ProjectIds::id);
            const auto filePath = project.getLibraryItemFilePath (readText (clip, ProjectIds::libraryItemId));
            if (clipId.isEmpty() || filePath.isEmpty())
                continue;

            const auto playbackPath = services.playbackFileFor (filePath);
            if (sources.playbackPaths.insert_or_assign (clipId, playbackPath).second)
                ++sources.clipCount;
            if (seen.insert (playbackPath).second)
                sources.files.add (playbackPath);
        }
    }
    return sources;
}

/** Reads the header of every file the clips play, once per file, on the
    pool, and waits for them, at most readerPreopenWaitMs. Parsing a
    compressed file's header is slow; in parallel a large project loads
    several times faster. A header not read by then is read by the first
    clip of its file. */
void preopenReaders (Services& services, ClipPlayer& clips, const ClipSources& sources)
{
    if (sources.files.isEmpty())
        return;

    const auto startMs = juce::Time::getMillisecondCounterHiRes();
    auto prefetch = std::make_shared<FactsPrefetch>();
    prefetch->outstanding.store (sources.files.size());
    for (const auto& path : sources.files)
        queueFactsPrefetch (services.pool, prefetch, clips.getFileCache(), path);

    const bool allOpened = prefetch->allDone.wait (readerPreopenWaitMs);
    logMessage (logInfo, "project", "pre-opened " + juce::String (sources.clipCount) + " clip reader(s) in "
                                        + juce::String (juce::Time::getMillisecondCounterHiRes() - startMs, 1) + " ms"
                                        + " (headers of " + juce::String (sources.files.size()) + " file(s), shared by their clips)"
                                        + (allOpened ? juce::String() : " (waiting stopped; the rest open one by one)"));
}

//==============================================================================
// The rebuild.

struct RebuildCounts
{
    int added = 0;
    int failed = 0;
    std::unordered_set<juce::String> unopenedFiles;  // each logged once
};

void rebuildTrackSettings (const ArrangementTarget& target, const ProjectState& project, const juce::String& trackId)
{
    // A load takes the stored settings at once: nothing plays yet to glide from.
    target.graph.setTrackEffects (trackId, project.getTrackEffectSettings (trackId), ParameterChange::immediate);
    // The plugin host keeps no plugin instances yet: the stored slots wait in the document.
    pushTrackAutomation (target.graph, project, trackId);
}

void rebuildClip (Services& services, ClipPlayer& clips, const ClipSources& sources, const juce::String& trackId,
                  const juce::ValueTree& clip, RebuildCounts& counts)
{
    auto& project = services.project;
    const auto clipId = readText (clip, ProjectIds::id);
    const auto itemId = readText (clip, ProjectIds::libraryItemId);
    const auto filePath = project.getLibraryItemFilePath (itemId);
    if (clipId.isEmpty() || itemId.isEmpty() || filePath.isEmpty())
    {
        logMessage (logWarn, "project", "skip clipId=" + clipId + " libraryItemId=" + itemId + " (no resolvable source)");
        ++counts.failed;
        return;
    }

    const auto found = sources.playbackPaths.find (clipId);
    const auto playbackPath = found != sources.playbackPaths.end() ? found->second : services.playbackFileFor (filePath);
    if (playbackPath == filePath)
        services.prefetchDecodedCopy (filePath);

    juce::String error;
    if (! clips.addClip (trackId, clipId, juce::File (playbackPath), readDouble (clip, ProjectIds::offsetMs, 0.0),
                         readDouble (clip, ProjectIds::inMs, 0.0), readDouble (clip, ProjectIds::durationMs, 0.0),
                         project.getEffectiveTrackGain (trackId), &error))
    {
        // Every clip of a file that cannot be opened fails alike: said once per file.
        if (counts.unopenedFiles.insert (playbackPath).second)
            logMessage (logWarn, "project", "addClip failed clipId=" + clipId + " path=" + filePath + " err=" + error
                                                + " (every clip of this file)");
        ++counts.failed;
        return;
    }

    ++counts.added;
    syncClipToEngine (clips, project, clip, EngineClipSettings::fresh);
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

/** The one mapping of the document onto an engine arrangement, live or
    offline: every clip opened anew (readers pre-opened on the pool), every
    track's settings and automation, the fades, the clip gains and the mix
    settings. Invalid transitions are pruned from the document only when
    asked to. */
void writeArrangement (Services& services, const ArrangementTarget& target, InvalidTransitions transitions)
{
    auto& project = services.project;
    const auto sources = collectClipSources (services);
    preopenReaders (services, target.clips, sources);

    RebuildCounts counts;
    for (const auto& track : project.getTree())
    {
        if (! track.hasType (ProjectIds::TRACK))
            continue;
        const auto trackId = readText (track, ProjectIds::id);
        rebuildTrackSettings (target, project, trackId);
        for (const auto& clip : track)
            if (clip.hasType (ProjectIds::CLIP))
                rebuildClip (services, target.clips, sources, trackId, clip, counts);
    }

    if (counts.failed > 0)
        logMessage (logWarn, "project", "rebuilt " + juce::String (counts.added) + " clip(s); " + juce::String (counts.failed)
                                            + " failed (audio for those clips will be silent)"
                                            + (counts.unopenedFiles.empty()
                                                   ? juce::String()
                                                   : "; " + juce::String ((int) counts.unopenedFiles.size())
                                                         + " file(s) cannot be opened"));

    if (transitions == InvalidTransitions::prune)
        project.pruneInvalidTransitions (ProjectState::UndoRecording::skip);
    applyTransitionFadesToClips (target.clips, project);
    // Every track knows whether it is audible (a solo silences the others).
    pushAllClipGains (target.clips, project);
    applyArrangementSettings (target, project);
}

ArrangementTarget liveArrangement (Services& services)
{
    return { services.engine.getArrangementGraph(), services.engine.getMasterClock(), services.clips };
}

/** What only the live engine plays with: the output chain's master volume
    and limiter, the metronome and its tempo, the plugins' tempo and the
    timeline loop. */
void applyOutputSettingsToEngine (Services& services)
{
    auto& engine = services.engine;
    const auto& project = services.project;
    engine.setMasterVolume (project.getMasterVolume());
    engine.setSafetyLimiterEnabled (project.isSafetyLimiterEnabled(), ParameterChange::immediate);
    engine.setBpm (project.getBpm());
    services.plugins.setBpm (project.getBpm());
    engine.setMetronomeEnabled (project.isMetronomeEnabled());
    pushLoopRegionToEngine (services);
}

//==============================================================================
// One clip's settings.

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
    for (const auto& track : project.getTree())
        if (track.hasType (ProjectIds::TRACK))
            for (const auto& clip : track)
                if (clip.hasType (ProjectIds::CLIP) && readText (clip, ProjectIds::id) == clipId)
                {
                    trackId = readText (track, ProjectIds::id);
                    return clip;
                }
    return {};
}
} // namespace

//==============================================================================
void rebuildEngineFromProject (Services& services, InvalidTransitions transitions)
{
    JUCE_ASSERT_MESSAGE_THREAD

    writeArrangement (services, liveArrangement (services), transitions);
    applyOutputSettingsToEngine (services);
}

std::unique_ptr<OfflineArrangement> buildOfflineArrangement (Services& services, int blockSizeSamples, double sampleRateHz)
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto& engine = services.engine;
    auto offline = std::make_unique<OfflineArrangement> (blockSizeSamples, sampleRateHz, services.pool,
                                                         engine.getFormatManager(),
                                                         [&engine] (const juce::File& file) { return engine.createReaderFor (file); });
    writeArrangement (services, { offline->getGraph(), offline->getMasterClock(), offline->getClips() },
                      InvalidTransitions::keep);
    return offline;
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
                project.setPluginSlotState (trackId, slot.slotId, state.toBase64Encoding());
}

} // namespace quorvalen
