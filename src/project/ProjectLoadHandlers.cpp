// The requests that replace the open project: a new one, a project file, an
// autosave recovered in place of its project file.
#include "core/Logger.h"
#include "core/LongJobs.h"
#include "core/PayloadReaders.h"
#include "core/PerformanceTrace.h"
#include "core/PoolJob.h"
#include "core/Replies.h"
#include "core/RequestHold.h"
#include "core/Routes.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "plugins/PluginCatalogue.h"
#include "plugins/PluginHost.h"
#include "plugins/PluginNotices.h"
#include "project/ProjectEngineSync.h"
#include "project/ProjectFile.h"
#include "project/ProjectIds.h"
#include "project/ProjectLifecycle.h"
#include "project/ProjectLifecycleSync.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectState.h"
#include "project/ProjectWorkDir.h"
#include "project/RecordingNames.h"
#include "recording/CaptureRecovery.h"

#include <atomic>
#include <functional>
#include <memory>

namespace quorvalen
{
namespace
{
/** A project file at least this big is read on the pool, into a document of
    its own whose "PROJECT_STATE" is written there too; the message thread
    then only takes it over. Smaller files are read at once. */
constexpr juce::int64 pooledReadBytes = juce::int64 (1) << 20;

/** What a load reads and what the open project's file becomes. */
struct LoadTarget
{
    bool isRecovery = false;   // "PROJECT_LOAD_RECOVERY": an autosave in place of its project file
    juce::String readPath;     // the file read: the project file or the autosave
    juce::String projectPath;  // the open project's file afterwards
};

const char* requestTypeOf (const LoadTarget& target)
{
    return target.isRecovery ? "PROJECT_LOAD_RECOVERY" : "PROJECT_LOAD";
}

void broadcastLoadFailed (Replies& replies, const juce::String& filePath, const juce::String& error)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("filePath", filePath);
    payload->setProperty ("error", error);
    replies.broadcast ("PROJECT_LOAD_FAILED", juce::var (payload));
}

/** Answers "PROJECT_LOAD_FAILED" and logs; the open project stays as it was. */
void failLoad (Replies& replies, const LoadTarget& target, const juce::String& error)
{
    broadcastLoadFailed (replies, target.readPath, error);
    logMessage (logWarn, "project", juce::String (requestTypeOf (target)) + " failed: " + error);
}

/** A project whose clips were placed before any tempo was seeded keeps the
    tempo it has. Written without dirtying. */
void seedTempoOfLoadedClips (ProjectState& project)
{
    if (! project.isBpmSeeded() && project.hasClips())
        project.setBpmSeeded (true);
}

bool hasPluginSlots (const ProjectState& project)
{
    for (const auto& trackId : project.getTrackIds())
        if (! project.getPluginSlots (trackId).empty())
            return true;
    return false;
}

/** What processes killed while writing left in the open project's folders
    goes, on the pool: the folders may hold thousands of files. */
void sweepProjectFolders (const Services& services)
{
    runPoolJob (services.pool, { "project-sweep", "project", "sweep of the project's abandoned temporaries threw", nullptr,
                                 [path = services.currentProjectPath] (const JobContext&)
                                 { removeAbandonedProjectTemporaries (path); },
                                 {}, {} });
}

/** The takes a killed backend was recording into this project come back as
    library items, finished as they were captured, in one undo step: the
    document differs from its file until it is saved with them. How many. */
int recoverInterruptedTakes (Services& services)
{
    auto& project = services.project;
    int number = recordingNumberOf (nextRecordingName (project));
    const auto takes = recoverAbandonedCaptures (projectWorkDir (services.currentProjectPath, "recordings"),
                                                 services.engine.getFormatManager(),
                                                 [&number] { return "Recording " + juce::String (number++); });
    if (takes.empty())
        return 0;
    project.beginUndoTransaction ("Recover recordings");
    for (const auto& take : takes)
    {
        const auto itemId = juce::Uuid().toDashedString();
        const auto path = take.file.getFullPathName();
        LibraryItemRecord record;
        record.itemId = itemId;
        record.filePath = path;
        record.fileName = take.file.getFileName();
        record.durationMs = take.durationMs;
        record.sampleRateHz = (int) take.sampleRate;
        record.channelCount = take.channelCount;
        record.playbackFilePath = path;
        record.kind = "sample";
        record.displayName = take.name;
        project.upsertLibraryItem (record);
        project.setLibraryItemRecordingOrigin (itemId, false);
    }
    project.markUnsaved();  // the file does not hold them: no undo makes the document clean
    return (int) takes.size();
}

void broadcastSnapshot (Services& services, Replies& replies, ProjectStateKind kind)
{
    setPerformanceTracePhase (PerformanceTracePhase::projectSnapshotBuild);
    auto payload = buildProjectStatePayload (services.currentProjectPath, services.project, kind);
    setPerformanceTracePhase (PerformanceTracePhase::projectSnapshotSend);
    replies.broadcast ("PROJECT_STATE", payload);
    setPerformanceTracePhase (PerformanceTracePhase::finalize);
}

/** The document holds the file now: the engine follows it, and the clients
    hear of it. `writtenState` is its "PROJECT_STATE" when written already. */
void takeLoadedProject (Services& services, Replies& replies, const LoadTarget& target,
                        const OpenProjectInEngine& before, const juce::var& writtenState)
{
    auto& project = services.project;
    setPerformanceTracePhase (PerformanceTracePhase::unloadClips);
    unloadProjectFromEngine (services, before);

    seedTempoOfLoadedClips (project);
    services.currentProjectPath = target.projectPath;
    // Another document: the last autosave was of the one it replaced.
    services.lastAutosavePath.clear();
    sweepProjectFolders (services);
    // A snapshot written before the takes came back would lack them.
    const bool recoveredTakes = recoverInterruptedTakes (services) > 0;
    // A recovery's snapshot still says clean; "PROJECT_DIRTY" follows it.
    if (writtenState.isVoid() || recoveredTakes)
        broadcastSnapshot (services, replies, ProjectStateKind::reset);
    else
        replies.broadcast ("PROJECT_STATE", writtenState);

    // The engine follows the state: the rebuild adds the clips near the
    // playhead at once and the rest in slices, and a play sent meanwhile
    // waits only for those it starts with. The playhead first, so that each
    // clip buffers from it as it is added.
    if (const auto playheadMs = project.getPlayheadMs(); playheadMs > 0.0)
        seekEngineTo (services, playheadMs);
    setPerformanceTracePhase (PerformanceTracePhase::rebuildEngine);
    rebuildEngineFromProject (services);
    noticeUninstalledProjectPlugins (services.plugins.getPluginCatalogue(), project, replies);

    if (target.isRecovery)
    {
        // What came from the autosave is not in the project file: no undo makes it clean.
        project.markUnsaved();
        logMessage (logInfo, "project", "PROJECT_LOAD_RECOVERY ok autosavePath=" + clientText (target.readPath)
                                            + " originalPath=" + clientText (target.projectPath));
    }
    else
    {
        logMessage (logInfo, "project", "PROJECT_LOAD ok path=" + clientText (target.readPath));
    }
}

/** A file read on the pool: its own document, checked and repaired as a load
    here would, and its "PROJECT_STATE" when nothing in it needs the message
    thread to write (plugin slots ask the catalogue). Once the file is read,
    two jobs share it: one copies the tree as the saved state while the other
    writes the "PROJECT_STATE", both only reading the tree; for a big project
    each takes a good part of the wait before the state goes out. The job
    that ends last hands the read over. */
struct PooledRead
{
    ProjectFileReadResult result;
    std::unique_ptr<ProjectState> document;
    juce::var writtenState;
    juce::ValueTree savedCopy;
    // The jobs still at work on it; the last decrement orders every write
    // of the others before the hand-over reads them.
    std::atomic<int> unfinishedJobs { 1 };
    std::atomic<bool> jobThrew { false };
};

/** The read document becomes the open one, or the failure is answered. */
void takeOverPooledRead (Services& services, Replies& replies, const LoadTarget& target, PooledRead& read)
{
    if (! read.result.ok)
    {
        failLoad (replies, target, read.result.error.getErrorMessage());
        return;
    }
    const auto before = noteOpenProjectInEngine (services.project);
    services.project.adoptLoadedDocument (*read.document);
    takeLoadedProject (services, replies, target, before, read.writtenState);
    // The request was answered with the replaced project's undo state.
    broadcastEditUndoState (services.project, replies);
}

void finishPooledLoad (Services& services, Replies& replies, const LoadTarget& target, PooledRead& read)
{
    {
        // The take-over is traced as an operation of its own, after the request's.
        const auto type = juce::String (requestTypeOf (target));
        PerformanceTraceScope trace (type, makePerformanceTraceRequest (type), performanceTraceFilePath());
        try
        {
            takeOverPooledRead (services, replies, target, read);
        }
        catch (const std::exception& e)
        {
            logMessage (logError, "project", type + " threw while taking over the read project: " + juce::String::fromUTF8 (e.what()));
        }
        catch (...)
        {
            logMessage (logError, "project", type + " threw while taking over the read project");
        }
    }
    // Whatever happened, the requests held behind the load run now, each in
    // its own trace.
    services.requestHold.release();
}

/** Ends one job's part of the read; true for the last to end, the read
    then complete. */
bool endPooledReadPart (PooledRead& read, const LoadTarget& target)
{
    if (read.unfinishedJobs.fetch_sub (1, std::memory_order_acq_rel) != 1)
        return false;
    if (read.jobThrew.load())
    {
        read.result.ok = false;
        read.result.error = juce::Result::fail ("Could not read " + target.readPath);
    }
    else if (read.result.ok)
    {
        read.document->markCleanAgainst (std::move (read.savedCopy));
    }
    return true;
}

/** Copies the read tree as its saved state, on the pool beside the job that
    writes the state. */
void copyPooledReadOnPool (juce::ThreadPool& pool, const JobRecipients& recipients, std::shared_ptr<PooledRead> read,
                           const std::function<void (const JobContext&)>& endPart)
{
    read->unfinishedJobs.fetch_add (1, std::memory_order_relaxed);
    PoolJob job;
    job.name = "project-saved-copy";
    job.logTag = "project";
    job.failureText = "copying the read project threw";
    job.jumpsTheQueue = true;  // the load waits for it
    job.work = [read, endPart] (const JobContext& context)
    {
        read->savedCopy = read->document->getTree().createCopy();
        endPart (context);
    };
    job.onFailure = [read, endPart] (const JobContext& context)
    {
        read->jobThrew = true;
        endPart (context);
    };
    runPoolJob (pool, std::move (job), recipients);
}

/** Reads the file on the pool while the requests after this one wait (see
    RequestHold); the message thread takes the result over when it comes. */
void loadOnPool (Services& services, Replies& replies, const LoadTarget& target)
{
    services.requestHold.hold();
    auto read = std::make_shared<PooledRead>();
    const JobRecipients recipients (services.project, replies);
    const std::function<void (const JobContext&)> endPart = [&services, &replies, target, read] (const JobContext& context)
    {
        if (endPooledReadPart (*read, target))
            context.deliver ([&services, &replies, target, read] { finishPooledLoad (services, replies, target, *read); });
    };

    PoolJob job;
    job.name = "project-read";
    job.logTag = "project";
    job.failureText = "reading " + clientText (target.readPath) + " threw";
    job.jumpsTheQueue = true;  // every request waits for it
    job.work = [read, target, endPart, recipients, &pool = services.pool] (const JobContext& context)
    {
        read->document = std::make_unique<ProjectState>();
        read->result = loadProjectFile (clientFile (target.readPath), *read->document, SavedCopy::takenByCaller);
        if (read->result.ok)
        {
            seedTempoOfLoadedClips (*read->document);
            // Nothing writes the tree from here until the hand-over.
            copyPooledReadOnPool (pool, recipients, read, endPart);
            if (! hasPluginSlots (*read->document))
                read->writtenState = buildProjectStatePayload (target.projectPath, *read->document, ProjectStateKind::reset);
        }
        endPart (context);
    };
    job.onFailure = [read, endPart] (const JobContext& context)
    {
        read->jobThrew = true;
        endPart (context);
    };
    runPoolJob (services.pool, std::move (job), recipients);
}

/** Reads the target into the document and hands it to the engine; the
    engine is touched only once the file was read and accepted. A failure
    answers "PROJECT_LOAD_FAILED" and changes nothing. */
void loadProject (Services& services, Replies& replies, const LoadTarget& target)
{
    const auto file = clientFile (target.readPath);
    if (file.getSize() >= pooledReadBytes)
    {
        loadOnPool (services, replies, target);
        return;
    }

    const auto before = noteOpenProjectInEngine (services.project);
    setPerformanceTracePhase (PerformanceTracePhase::loadFile);
    if (const auto loaded = loadProjectFile (file, services.project); ! loaded.ok)
    {
        failLoad (replies, target, loaded.error.getErrorMessage());
        return;
    }
    takeLoadedProject (services, replies, target, before, {});
}
} // namespace

void noticeUninstalledProjectPlugins (const PluginCatalogue& catalogue, const ProjectState& project, Replies& replies)
{
    // A set-aside plugin is installed; the user needs another way back to it.
    const auto setAside = catalogue.getBlacklistedFiles();
    juce::StringArray identifiers, uninstalledNames, setAsideNames;
    for (const auto& trackId : project.getTrackIds())
        for (const auto& slot : project.getPluginSlots (trackId))
            if (! catalogue.isKnownPlugin (slot.identifier) && ! identifiers.contains (slot.identifier))
            {
                identifiers.add (slot.identifier);
                (setAside.contains (slot.identifier) ? setAsideNames : uninstalledNames).add (slot.name);
            }

    if (const auto text = uninstalledPluginsText (uninstalledNames); text.isNotEmpty())
    {
        broadcastPluginNotice (replies, text, "info");
        logMessage (logInfo, "plugins", "project references uninstalled plugins: " + text);
    }
    if (const auto text = setAsideProjectPluginsText (setAsideNames); text.isNotEmpty())
    {
        broadcastPluginNotice (replies, text, "info");
        logMessage (logInfo, "plugins", "project references set-aside plugins: " + text);
    }
}

juce::File clientFile (const juce::String& path)
{
    return juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
}

void broadcastProjectSnapshot (const Request& request, ProjectStateKind kind)
{
    broadcastSnapshot (request.services, request.replies, kind);
}

void handleProjectNew (const Request& request)
{
    auto& services = request.services;
    unloadProjectFromEngine (services, noteOpenProjectInEngine (services.project));

    juce::ValueTree fresh (ProjectIds::PROJECT);
    fresh.setProperty (ProjectIds::name, ProjectIds::untitledName, nullptr);
    // -10 dB as the frontend's single-precision default stores it.
    fresh.setProperty (ProjectIds::masterVolume, (double) 0.31622776601683794f, nullptr);
    services.project.loadProjectTree (std::move (fresh), {});
    services.currentProjectPath.clear();
    services.lastAutosavePath.clear();
    // The artefacts the previous unsaved project wrote go with it; the rest
    // of the temporary folder (calibration captures, the scratch cache) is
    // not the project's, and the folders of jobs still running stay whole:
    // what they reported stays where they said.
    removeUnsavedArtefacts (projectTempRoot(), services.longJobs.foldersInUse());

    applyProjectSettingsToEngine (services);
    broadcastProjectSnapshot (request, ProjectStateKind::reset);
}

void handleProjectLoad (const Request& request)
{
    const auto path = readRequiredNonEmptyString (request.payload, "filePath").value_or (juce::String());
    if (path.isEmpty())
    {
        broadcastLoadFailed (request.replies, {}, "Missing filePath");
        return;
    }
    loadProject (request.services, request.replies, { false, path, path });
}

void handleProjectLoadRecovery (const Request& request)
{
    const auto autosavePath = readRequiredNonEmptyString (request.payload, "autosavePath").value_or (juce::String());
    const auto original = request.payload.getProperty ("originalPath", {});
    const auto originalPath = original.isString() ? original.toString() : juce::String();
    if (autosavePath.isEmpty())
    {
        broadcastLoadFailed (request.replies, {}, "Missing autosavePath");
        return;
    }
    loadProject (request.services, request.replies, { true, autosavePath, originalPath });
}

} // namespace quorvalen
