#include "project/ProjectPayloads.h"

#include "core/BridgeServer.h"
#include "project/ProjectState.h"

namespace quorvalen
{

juce::var buildProjectStatePayload (const juce::String& projectPath, ProjectState& project, bool reset)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("filePath", projectPath.isEmpty() ? juce::var() : juce::var (projectPath));
    payload->setProperty ("name", project.getName());
    payload->setProperty ("dirty", project.isDirty());
    if (reset)
        payload->setProperty ("reset", true);
    payload->setProperty ("tracks", juce::Array<juce::var>());
    payload->setProperty ("library", juce::Array<juce::var>());
    payload->setProperty ("markers", juce::Array<juce::var>());
    payload->setProperty ("scratchPatterns", juce::Array<juce::var>());
    payload->setProperty ("viewPxPerSecond", project.getViewPxPerSecond());
    payload->setProperty ("viewScrollX", project.getViewScrollX());
    payload->setProperty ("viewSelectedTrack", project.getViewSelectedTrack());
    payload->setProperty ("viewFxPanelOpen", project.isViewFxPanelOpen());
    if (project.getViewFxTab().isNotEmpty())
        payload->setProperty ("viewFxTab", project.getViewFxTab());
    if (project.getViewSnapGrid().isNotEmpty())
        payload->setProperty ("viewSnapGrid", project.getViewSnapGrid());
    payload->setProperty ("timelineSelection", juce::var());
    payload->setProperty ("loopTimelineSelection", false);
    payload->setProperty ("playheadMs", project.getPlayheadMs());
    payload->setProperty ("bpm", project.getBpm());
    payload->setProperty ("bpmSeeded", project.isBpmSeeded());
    payload->setProperty ("projectLengthMs", project.getProjectLengthMs());
    payload->setProperty ("audioOutputTypeName", juce::var());
    payload->setProperty ("audioOutputDeviceName", juce::var());
    if (! project.isSafetyLimiterEnabled())
        payload->setProperty ("safetyLimiterEnabled", false);
    if (project.getMixGlueAmount() > 0.0001f)
        payload->setProperty ("mixGlueAmount", (double) project.getMixGlueAmount());
    return juce::var (payload);
}

juce::var buildEditUndoStatePayload (ProjectState& project)
{
    auto& undo = project.undoManager;
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("canUndo", undo.canUndo());
    payload->setProperty ("canRedo", undo.canRedo());
    if (undo.canUndo() && undo.getUndoDescription().isNotEmpty())
        payload->setProperty ("undoLabel", undo.getUndoDescription());
    if (undo.canRedo() && undo.getRedoDescription().isNotEmpty())
        payload->setProperty ("redoLabel", undo.getRedoDescription());
    return juce::var (payload);
}

void broadcastEditUndoState (ProjectState& project, BridgeServer& bridge)
{
    bridge.broadcast ("EDIT_UNDO_STATE", buildEditUndoStatePayload (project));
}

} // namespace quorvalen
