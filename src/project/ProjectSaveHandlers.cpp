// The requests that write the project: save, save as, autosave, the view
// state alone; and the rename, which the frontend sends from the same menu.
#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/PerformanceTrace.h"
#include "core/Replies.h"
#include "core/Routes.h"
#include "core/Services.h"
#include "project/ProjectEngineSync.h"
#include "project/ProjectFile.h"
#include "project/ProjectIds.h"
#include "project/ProjectLifecycle.h"
#include "project/ProjectLifecycleSync.h"
#include "project/ProjectState.h"
#include "project/TempArtefactMigration.h"

#include <algorithm>

namespace quorvalen
{
namespace
{
/** {filePath, ok, error only on failure}: the answer of every write. */
juce::var writeResultPayload (const juce::String& filePath, const juce::Result& result)
{
    // The path is sent on failure too, so the receiver can tell which write went wrong; it is
    // empty when there was none to write to.
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("filePath", filePath);
    payload->setProperty ("ok", result.wasOk());
    if (result.failed())
        payload->setProperty ("error", result.getErrorMessage());
    return juce::var (payload);
}

juce::String outcomeText (const juce::Result& result)
{
    return result.wasOk() ? juce::String ("ok") : "fail: " + result.getErrorMessage();
}

/** The view the frontend sent along and the transport's position go into the
    document without dirtying it; returns the position stored. */
double storeViewAndPlayhead (const Request& request, bool playheadAtLeastZero)
{
    // A view value that is missing from the request leaves the stored one as it is. A scroll of
    // -40 is stored as 0.
    auto& project = request.services.project;
    if (const auto scrollX = readRequiredNumber (request.payload, "viewScrollX"))
        project.setViewScrollX (std::max (*scrollX, 0.0));
    if (const auto pxPerSecond = readRequiredNumber (request.payload, "viewPxPerSecond"))
        project.setViewPxPerSecond (*pxPerSecond);

    auto positionMs = enginePositionMs (request.services);
    // Autosave asks for this floor; save and save as store the engine's position as it comes.
    if (playheadAtLeastZero)
        positionMs = std::max (positionMs, 0.0);
    project.setPlayheadMs (positionMs);
    return positionMs;
}

/** The request's path, else the open project's. */
juce::String targetPath (const Request& request)
{
    const auto path = readRequiredNonEmptyString (request.payload, "filePath").value_or (juce::String());
    return path.isNotEmpty() ? path : request.services.currentProjectPath;
}

// Shared by save and save as. The order matters: view, playhead, name and plugin states go into
// the document before the file is written, and the path, the clean mark and the clearing of old
// folders follow only once the write succeeded.
void saveProject (const Request& request, bool saveAs)
{
    auto& services = request.services;
    auto& project = services.project;
    // Read up front, because the path is set further down and the checks after that still need to
    // know whether this was the first save.
    const bool hadPath = services.currentProjectPath.isNotEmpty();
    const auto path = targetPath (request);
    if (path.isEmpty())
    {
        request.replies.broadcast ("PROJECT_SAVED",
                                   writeResultPayload ({}, juce::Result::fail ("No project path; use Save As first")));
        return;
    }

    // The position is kept from before the migration, so that the engine can be sent back to it
    // afterwards.
    const auto positionMs = storeViewAndPlayhead (request, false);

    // The first save takes the artefacts the project wrote while it had no
    // folder along to the new one; the engine then plays them from there.
    TempArtefactMigration migration;
    if (! hadPath)
    {
        setPerformanceTracePhase (PerformanceTracePhase::migrateArtifacts);
        migration = migrateTempArtifacts (path, services);
        // A position of 0 or below needs no seek.
        if (positionMs > 0.0)
            seekEngineTo (services, positionMs);
    }

    // A project saved for the first time is named after its file, unless the
    // user named it already.
    const auto oldName = project.getName();
    // Saving an untitled project as "Demo.song" names it "Demo". This comes before the write so
    // that the file holds the new name; a failed write puts the old one back below.
    if ((! hadPath || saveAs) && oldName == ProjectIds::untitledName)
        if (const auto newName = juce::File::createFileWithoutCheckingPath (path).getFileNameWithoutExtension();
            newName.isNotEmpty())
            project.setName (newName);

    setPerformanceTracePhase (PerformanceTracePhase::capturePluginState);
    // Brings the plugins' current state into the document; after the write it would miss the file.
    capturePluginStates (services);
    setPerformanceTracePhase (PerformanceTracePhase::saveFile);
    const auto result = saveProjectFile (clientFile (path), project);
    if (result.wasOk())
    {
        // A document under another name: the autosave of the old one is not its own.
        if (saveAs || ! hadPath)
            services.lastAutosavePath.clear();
        services.currentProjectPath = path;
        // Only now does a file name the artefacts' new places.
        removeEmptiedTempFolders (migration);
        setPerformanceTracePhase (PerformanceTracePhase::markClean);
        // Reached only after a successful write, so a project whose save failed is not marked
        // clean here.
        project.markClean();
    }
    else if (project.getName() != oldName)
    {
        project.setName (oldName);
    }

    setPerformanceTracePhase (PerformanceTracePhase::saveAcknowledgement);
    // Sent for success and failure alike, with the path that was tried.
    request.replies.broadcast ("PROJECT_SAVED", writeResultPayload (path, result));
    logMessage (logInfo, "project", juce::String ("PROJECT_SAVE ") + (saveAs ? "(as) " : "") + outcomeText (result)
                                        + " path=" + clientText (path));

    // Sent after the path and name have been settled, and as an update, so clients are not told to
    // reset their view.
    if (saveAs && result.wasOk())
        broadcastProjectSnapshot (request, ProjectStateKind::update);
}
} // namespace

void handleProjectSave (const Request& request)
{
    saveProject (request, false);
}

void handleProjectSaveAs (const Request& request)
{
    saveProject (request, true);
}

// Writes a copy to the path named in the request, with no fallback to the open project's path. The
// project keeps its current path and is not marked clean, since the user's own file has not been
// written.
void handleProjectAutosave (const Request& request)
{
    const auto path = readRequiredNonEmptyString (request.payload, "filePath").value_or (juce::String());
    // Starts as a failure, so a request without a path skips the write and is still answered.
    auto result = juce::Result::fail ("Missing filePath");
    if (path.isNotEmpty())
    {
        storeViewAndPlayhead (request, true);
        setPerformanceTracePhase (PerformanceTracePhase::capturePluginState);
        capturePluginStates (request.services);
        setPerformanceTracePhase (PerformanceTracePhase::saveFile);
        result = saveProjectFile (clientFile (path), request.services.project);
        // Remembered only when the write succeeded, so a failed autosave leaves the previous path
        // in place.
        if (result.wasOk())
            request.services.lastAutosavePath = path;
    }

    setPerformanceTracePhase (PerformanceTracePhase::saveAcknowledgement);
    request.replies.broadcast ("PROJECT_AUTOSAVED", writeResultPayload (path, result));
    setPerformanceTracePhase (PerformanceTracePhase::finalize);
    if (path.isNotEmpty())
        logMessage (logDebug, "project", "PROJECT_AUTOSAVE " + outcomeText (result) + " path=" + clientText (path));
}

// Stores only the view, the playhead and the metronome switches in the file, with no capture of
// plugin states and no clean mark. Without a path in the request or an open project file it
// answers with a failure and changes nothing.
void handleProjectSaveViewState (const Request& request)
{
    auto& project = request.services.project;
    const auto path = targetPath (request);
    if (path.isEmpty())
    {
        setPerformanceTracePhase (PerformanceTracePhase::saveAcknowledgement);
        request.replies.broadcast ("PROJECT_VIEW_STATE_SAVED",
                                   writeResultPayload ({}, juce::Result::fail ("No project path for view-state save")));
        return;
    }

    // A missing scroll falls back to the stored one, and the floor applies to either: a request
    // for -12 gives 0.
    const auto scrollX = std::max (readRequiredNumber (request.payload, "viewScrollX").value_or (project.getViewScrollX()), 0.0);
    project.setViewScrollX (scrollX);
    const auto playheadMs = std::max (enginePositionMs (request.services), 0.0);
    project.setPlayheadMs (playheadMs);
    project.setViewPxPerSecond (readRequiredNumber (request.payload, "viewPxPerSecond").value_or (project.getViewPxPerSecond()));

    setPerformanceTracePhase (PerformanceTracePhase::saveViewState);
    // The zoom is read back from the project rather than taken from the request, so the file gets
    // the value the project actually holds.
    const auto result = saveProjectViewState (clientFile (path), scrollX, project.getViewPxPerSecond(), playheadMs,
                                              project.getViewSelectedTrack(), project.isViewFxPanelOpen(),
                                              project.isMetronomeEnabled(), project.isClipEditorMetronomeEnabled(),
                                              project.getTimelineSelection(), project.getViewSnapGrid(),
                                              project.getViewFxTab());

    setPerformanceTracePhase (PerformanceTracePhase::saveAcknowledgement);
    request.replies.broadcast ("PROJECT_VIEW_STATE_SAVED", writeResultPayload (path, result));
    setPerformanceTracePhase (PerformanceTracePhase::finalize);
    logMessage (logInfo, "project", "PROJECT_SAVE_VIEW_STATE " + outcomeText (result) + " path=" + clientText (path));
}

void handleProjectRename (const Request& request)
{
    auto& project = request.services.project;
    // A missing or empty name reaches the project as an empty text. The answer then reads the name
    // back, so clients show what the project holds, not what was asked for.
    project.setName (readRequiredNonEmptyString (request.payload, "name").value_or (juce::String()));
    request.replies.broadcastResult ("PROJECT_RENAMED", { { "name", project.getName() } }, true);
}

} // namespace quorvalen
