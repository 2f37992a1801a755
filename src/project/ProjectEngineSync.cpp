// The whole document handed to the engine: after a load, a Save As that moved
// the artefacts, and an undo or redo the clip-level path cannot apply.
#include "project/ProjectEngineSync.h"

#include "core/Logger.h"
#include "core/PoolJob.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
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

namespace quorvalen
{
using namespace project_tree;

namespace
{
//==============================================================================
// Reader pre-opening.

/** One clip's reader, opened on the pool. The state is the hand-over: the
    job stores the reader before it marks the entry opened, and the message
    thread takes a reader only from an opened entry. An entry the message
    thread gave up on (abandoned) is never read again: its job drops what it
    opened. */
struct PreopenedReader
{
    enum State : int
    {
        pending,
        opened,
        abandoned
    };

    juce::String playbackPath;
    std::unique_ptr<juce::AudioFormatReader> reader;
    std::atomic<int> state { pending };
};

/** Shared by the rebuild and its jobs, so a job that finishes after the
    rebuild gave up on it still writes into live memory. */
struct ReaderPreopening
{
    std::unordered_map<juce::String, std::unique_ptr<PreopenedReader>> entries;
    juce::StringArray order;
    std::atomic<int> outstanding { 0 };
    juce::WaitableEvent allDone;  // automatic reset; the last job signals it
};

/** Opens one clip's reader on the pool, unless the rebuild has moved on
    without it, and counts itself done, thrown or not. The entry is owned by
    the map `preopening` keeps alive. */
void queueReaderPreopen (juce::ThreadPool& pool, std::shared_ptr<ReaderPreopening> preopening, PreopenedReader& entry,
                         AudioEngine& engine)
{
    const auto countDone = [preopening]
    {
        if (preopening->outstanding.fetch_sub (1) == 1)
            preopening->allDone.signal();
    };

    PoolJob job;
    job.name = "preopen clip reader";
    job.logTag = "project";
    job.failureText = "pre-opening a clip reader threw";
    job.work = [&entry, &engine, countDone] (const JobContext&)
    {
        if (entry.state.load() == PreopenedReader::pending)
        {
            auto reader = engine.createReaderFor (juce::File (entry.playbackPath));
            if (reader != nullptr)
            {
                entry.reader = std::move (reader);
                int expected = PreopenedReader::pending;
                if (! entry.state.compare_exchange_strong (expected, PreopenedReader::opened))
                    entry.reader.reset();
            }
        }
        countDone();
    };
    job.onFailure = [countDone] (const JobContext&) { countDone(); };
    runPoolJob (pool, std::move (job));
}

/** The playback file of every clip that has a source, in document order. */
std::shared_ptr<ReaderPreopening> collectClipSources (Services& services)
{
    auto preopening = std::make_shared<ReaderPreopening>();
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

            auto& entry = preopening->entries[clipId];
            if (entry == nullptr)
            {
                entry = std::make_unique<PreopenedReader>();
                preopening->order.add (clipId);
            }
            entry->playbackPath = services.playbackFileFor (filePath);
        }
    }
    return preopening;
}

/** Opens the readers on the pool and waits for them, at most
    readerPreopenWaitMs. Parsing a compressed file's header is slow; in
    parallel a large project loads several times faster. */
void preopenReaders (Services& services, const std::shared_ptr<ReaderPreopening>& preopening)
{
    if (preopening->order.isEmpty())
        return;

    const auto startMs = juce::Time::getMillisecondCounterHiRes();
    preopening->outstanding.store (preopening->order.size());
    for (const auto& clipId : preopening->order)
        queueReaderPreopen (services.pool, preopening, *preopening->entries.at (clipId), services.engine);

    const bool allOpened = preopening->allDone.wait (readerPreopenWaitMs);
    logMessage (logInfo, "project", "pre-opened " + juce::String (preopening->order.size()) + " clip reader(s) in "
                                        + juce::String (juce::Time::getMillisecondCounterHiRes() - startMs, 1) + " ms"
                                        + (allOpened ? juce::String() : " (waiting stopped; the rest open one by one)"));
}

/** The pre-opened reader of the clip, when its job has finished in time;
    otherwise the entry is given up and the caller opens the file itself. */
std::unique_ptr<juce::AudioFormatReader> takePreopenedReader (PreopenedReader& entry)
{
    int expected = PreopenedReader::pending;
    if (entry.state.compare_exchange_strong (expected, PreopenedReader::abandoned))
        return nullptr;
    if (expected != PreopenedReader::opened)
        return nullptr;
    entry.state.store (PreopenedReader::abandoned);
    return std::move (entry.reader);
}

//==============================================================================
// The rebuild.

struct RebuildCounts
{
    int added = 0;
    int failed = 0;
};

void rebuildTrackSettings (const ArrangementTarget& target, const ProjectState& project, const juce::String& trackId)
{
    // A load takes the stored settings at once: nothing plays yet to glide from.
    target.graph.setTrackEffects (trackId, project.getTrackEffectSettings (trackId), ParameterChange::immediate);
    // The plugin host keeps no plugin instances yet: the stored slots wait in the document.
    pushTrackAutomation (target.graph, project, trackId);
}

void rebuildClip (Services& services, ClipPlayer& clips, ReaderPreopening& preopening, const juce::String& trackId,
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

    const auto found = preopening.entries.find (clipId);
    auto* entry = found != preopening.entries.end() ? found->second.get() : nullptr;
    const auto playbackPath = entry != nullptr ? entry->playbackPath
                                               : services.playbackFileFor (filePath);
    if (playbackPath == filePath)
        services.prefetchDecodedCopy (filePath);

    const juce::File playbackFile (playbackPath);
    const auto offsetMs = readDouble (clip, ProjectIds::offsetMs, 0.0);
    const auto inMs = readDouble (clip, ProjectIds::inMs, 0.0);
    const auto durationMs = readDouble (clip, ProjectIds::durationMs, 0.0);
    const auto gain = project.getEffectiveTrackGain (trackId);

    juce::String error;
    auto reader = entry != nullptr ? takePreopenedReader (*entry) : nullptr;
    const bool added = reader != nullptr
                           ? clips.addClipWithReader (trackId, clipId, std::move (reader), playbackFile, offsetMs, inMs,
                                                      durationMs, gain, &error)
                           : clips.addClip (trackId, clipId, playbackFile, offsetMs, inMs, durationMs, gain, &error);
    if (! added)
    {
        logMessage (logWarn, "project", "addClip failed clipId=" + clipId + " path=" + filePath + " err=" + error);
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
    const auto preopening = collectClipSources (services);
    preopenReaders (services, preopening);

    RebuildCounts counts;
    for (const auto& track : project.getTree())
    {
        if (! track.hasType (ProjectIds::TRACK))
            continue;
        const auto trackId = readText (track, ProjectIds::id);
        rebuildTrackSettings (target, project, trackId);
        for (const auto& clip : track)
            if (clip.hasType (ProjectIds::CLIP))
                rebuildClip (services, target.clips, *preopening, trackId, clip, counts);
    }

    // Readers opened too late stay with their jobs, which drop them.
    for (auto& entry : preopening->entries)
        takePreopenedReader (*entry.second);

    if (counts.failed > 0)
        logMessage (logWarn, "project", "rebuilt " + juce::String (counts.added) + " clip(s); " + juce::String (counts.failed)
                                            + " failed (audio for those clips will be silent)");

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
