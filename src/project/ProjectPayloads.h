#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{
class ProjectState;
class Replies;

/** Whether a "PROJECT_STATE" replaces the frontend's whole view of the
    project (a load or a new project: "reset": true) or updates it. */
enum class ProjectStateKind
{
    update,
    reset
};

/** "PROJECT_STATE": the whole project as the frontend redraws it, keys in a
    fixed order, already written as JSON text (a PreparedJson var) since a
    large project is megabytes of it. `projectPath` is empty for a project
    never saved. Reads only. Thread: message. */
juce::var buildProjectStatePayload (const juce::String& projectPath, ProjectState& project, ProjectStateKind kind);

/** The same after an undo or redo, with "softReplace": true last. Thread: message. */
juce::var buildSoftReplaceProjectStatePayload (const juce::String& projectPath, ProjectState& project);

/** "EDIT_UNDO_STATE": whether undo and redo are possible, with their labels. Thread: message. */
juce::var buildEditUndoStatePayload (ProjectState& project);

/** Broadcasts "EDIT_UNDO_STATE" to every authenticated client. Thread: message. */
void broadcastEditUndoState (ProjectState& project, Replies& replies);

} // namespace quorvalen
