#pragma once

#include "project/ProjectPayloads.h"

#include <juce_core/juce_core.h>

namespace quorvalen
{
class PluginCatalogue;
class ProjectState;
class Replies;
struct Request;

/*  The requests that create, open, recover, save and autosave the project,
    rename it, store its view state and import another project's assets. They decide the order in which the
    file, the document, the engine and the frontend meet; the file format is
    ProjectFile's. Thread: message, all of them. */

// Opening (ProjectLoadHandlers.cpp).
void handleProjectNew (const Request& request);
void handleProjectLoad (const Request& request);
void handleProjectLoadRecovery (const Request& request);
/** Once a loaded or recovered project's state is sent: when any track's
    insert names a plugin the catalogue does not know, one info notice
    ("PLUGIN_NOTICE") and one log line naming them. */
void noticeUninstalledProjectPlugins (const PluginCatalogue& catalogue, const ProjectState& project, Replies& replies);

// Writing (ProjectSaveHandlers.cpp).
void handleProjectSave (const Request& request);
void handleProjectSaveAs (const Request& request);
void handleProjectAutosave (const Request& request);
void handleProjectSaveViewState (const Request& request);
void handleProjectRename (const Request& request);

// Importing another project's assets (ProjectImportHandlers.cpp).
void handleProjectImportSourceInspect (const Request& request);
/** Checks the request, hands the copies to a pool job and returns; the
    document changes and the answer come on the message thread once the
    files are in place, in an undo step of this label. */
void handleProjectImportAssets (const Request& request);
inline constexpr const char* projectImportUndoLabel = "Import project assets";

/** A path a client named as a file: relative paths name no file (an empty
    one), since they would resolve against whatever folder the backend runs in. */
juce::File clientFile (const juce::String& path);

/** Builds and broadcasts "PROJECT_STATE" under the snapshot trace phases,
    then enters the final phase. */
void broadcastProjectSnapshot (const Request& request, ProjectStateKind kind);

} // namespace quorvalen
