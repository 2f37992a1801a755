#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{
class ProjectState;
class BridgeServer;

/** The whole project as the frontend redraws it. Thread: message. */
juce::var buildProjectStatePayload (const juce::String& projectPath, ProjectState& project, bool reset);

/** Whether undo and redo are possible, with their labels. Thread: message. */
juce::var buildEditUndoStatePayload (ProjectState& project);

void broadcastEditUndoState (ProjectState& project, BridgeServer& bridge);

} // namespace quorvalen
