// The requests that replace the open project: a new one, a project file, an
// autosave recovered in place of its project file.
#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/PerformanceTrace.h"
#include "core/PoolJob.h"
#include "core/Replies.h"
#include "core/Routes.h"
#include "core/Services.h"
#include "plugins/PluginCatalogue.h"
#include "plugins/PluginHost.h"
#include "plugins/PluginNotices.h"
#include "project/ProjectEngineSync.h"
#include "project/ProjectFile.h"
#include "project/ProjectIds.h"
#include "project/ProjectLifecycle.h"
#include "project/ProjectLifecycleSync.h"
#include "project/ProjectState.h"
#include "project/ProjectWorkDir.h"

namespace quorvalen
{
namespace
{
void broadcastLoadFailed (const Request& request, const juce::String& filePath, const juce::String& error)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("filePath", filePath);
    payload->setProperty ("error", error);
    request.replies.broadcast ("PROJECT_LOAD_FAILED", juce::var (payload));
}

/** Reads `path` into the document and hands it to the engine; the engine is
    touched only once the file was read and accepted. On failure answers
    "PROJECT_LOAD_FAILED", logs under `type` and changes nothing. */
bool loadIntoDocumentAndEngine (const Request& request, const juce::String& path, const char* type)
{
    auto& services = request.services;
    auto& project = services.project;
    const auto before = noteOpenProjectInEngine (project);

    setPerformanceTracePhase (PerformanceTracePhase::loadFile);
    const auto loaded = loadProjectFile (clientFile (path), project);
    if (! loaded.ok)
    {
        const auto error = loaded.error.getErrorMessage();
        broadcastLoadFailed (request, path, error);
        logMessage (logWarn, "project", juce::String (type) + " failed: " + error);
        return false;
    }

    setPerformanceTracePhase (PerformanceTracePhase::unloadClips);
    unloadProjectFromEngine (services, before);

    // The playhead first: the rebuild adds the clips that sound near it
    // first, and each clip buffers from it as it is added.
    if (const auto playheadMs = project.getPlayheadMs(); playheadMs > 0.0)
        seekEngineTo (services, playheadMs);

    // The answer goes while the clips are still being added: a play sent
    // meanwhile waits only for those it starts with.
    setPerformanceTracePhase (PerformanceTracePhase::rebuildEngine);
    rebuildEngineFromProject (services);

    if (! project.isBpmSeeded() && ! project.getAllClipIds().isEmpty())
        project.setBpmSeeded (true);
    return true;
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

void noticeUninstalledPlugins (const Request& request)
{
    auto& services = request.services;
    noticeUninstalledProjectPlugins (services.plugins.getPluginCatalogue(), services.project, request.replies);
}
} // namespace

void noticeUninstalledProjectPlugins (const PluginCatalogue& catalogue, const ProjectState& project, Replies& replies)
{
    juce::StringArray identifiers, names;
    for (const auto& trackId : project.getTrackIds())
        for (const auto& slot : project.getPluginSlots (trackId))
            if (! catalogue.isKnownPlugin (slot.identifier) && ! identifiers.contains (slot.identifier))
            {
                identifiers.add (slot.identifier);
                names.add (slot.name);
            }

    const auto text = uninstalledPluginsText (names);
    if (text.isEmpty())
        return;
    broadcastPluginNotice (replies, text, "info");
    logMessage (logInfo, "plugins", "project references uninstalled plugins: " + text);
}

juce::File clientFile (const juce::String& path)
{
    return juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
}

void broadcastProjectSnapshot (const Request& request, ProjectStateKind kind)
{
    setPerformanceTracePhase (PerformanceTracePhase::projectSnapshotBuild);
    auto payload = buildProjectStatePayload (request.services.currentProjectPath, request.services.project, kind);
    setPerformanceTracePhase (PerformanceTracePhase::projectSnapshotSend);
    request.replies.broadcast ("PROJECT_STATE", payload);
    setPerformanceTracePhase (PerformanceTracePhase::finalize);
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
    // The artefacts the previous unsaved project wrote go with it; the rest
    // of the temporary folder (calibration captures, the scratch cache, the
    // output of jobs still running) is not the project's.
    if (const auto tempRoot = projectTempRoot(); tempRoot != juce::File())
        for (const auto* name : artefactFolderNames)
            tempRoot.getChildFile (name).deleteRecursively (false);

    applyProjectSettingsToEngine (services);
    broadcastProjectSnapshot (request, ProjectStateKind::reset);
}

void handleProjectLoad (const Request& request)
{
    const auto path = readRequiredNonEmptyString (request.payload, "filePath").value_or (juce::String());
    if (path.isEmpty())
    {
        broadcastLoadFailed (request, {}, "Missing filePath");
        return;
    }

    if (! loadIntoDocumentAndEngine (request, path, "PROJECT_LOAD"))
        return;

    request.services.currentProjectPath = path;
    sweepProjectFolders (request.services);
    broadcastProjectSnapshot (request, ProjectStateKind::reset);
    noticeUninstalledPlugins (request);
    logMessage (logInfo, "project", "PROJECT_LOAD ok path=" + clientText (path));
}

void handleProjectLoadRecovery (const Request& request)
{
    const auto autosavePath = readRequiredNonEmptyString (request.payload, "autosavePath").value_or (juce::String());
    const auto original = request.payload.getProperty ("originalPath", {});
    const auto originalPath = original.isString() ? original.toString() : juce::String();
    if (autosavePath.isEmpty())
    {
        broadcastLoadFailed (request, {}, "Missing autosavePath");
        return;
    }

    if (! loadIntoDocumentAndEngine (request, autosavePath, "PROJECT_LOAD_RECOVERY"))
        return;

    request.services.currentProjectPath = originalPath;
    sweepProjectFolders (request.services);
    // The snapshot still says clean; "PROJECT_DIRTY" follows it. What came
    // from the autosave is not in the project file: no undo makes it clean.
    broadcastProjectSnapshot (request, ProjectStateKind::reset);
    noticeUninstalledPlugins (request);
    request.services.project.markUnsaved();
    logMessage (logInfo, "project", "PROJECT_LOAD_RECOVERY ok autosavePath=" + clientText (autosavePath)
                                        + " originalPath=" + clientText (originalPath));
}

} // namespace quorvalen
