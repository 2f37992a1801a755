#include "project/ProjectPayloads.h"

#include "core/Replies.h"
#include "project/ProjectState.h"
#include "project/ProjectTreeUtils.h"

namespace quorvalen
{
namespace
{
constexpr float payloadThreshold = 1.0e-4f;

juce::var orNull (const juce::String& text)
{
    return text.isEmpty() ? juce::var() : juce::var (text);
}

void addWhenAbove (juce::DynamicObject& payload, const char* key, float value)
{
    if (value > payloadThreshold)
        payload.setProperty (key, static_cast<double> (value));
}
} // namespace

juce::var buildProjectStatePayload (const juce::String& projectPath, ProjectState& project, ProjectStateKind kind)
{
    auto* payload = new juce::DynamicObject();
    juce::var result (payload);

    payload->setProperty ("filePath", orNull (projectPath));
    payload->setProperty ("name", project.getName());
    payload->setProperty ("dirty", project.isDirty());
    if (kind == ProjectStateKind::reset)
        payload->setProperty ("reset", true);
    payload->setProperty ("tracks", project.buildTracksPayload());
    payload->setProperty ("library", project.buildLibraryPayload());
    payload->setProperty ("markers", project.buildMarkersPayload());
    payload->setProperty ("scratchPatterns", project.buildScratchPatternsPayload());
    payload->setProperty ("viewPxPerSecond", project.getViewPxPerSecond());
    payload->setProperty ("viewScrollX", project.getViewScrollX());
    payload->setProperty ("viewSelectedTrack", project.getViewSelectedTrack());
    payload->setProperty ("viewFxPanelOpen", project.isViewFxPanelOpen());
    if (const auto tab = project.getViewFxTab(); tab.isNotEmpty())
        payload->setProperty ("viewFxTab", tab);
    if (const auto grid = project.getViewSnapGrid(); grid.isNotEmpty())
        payload->setProperty ("viewSnapGrid", grid);

    const auto selection = project.getTimelineSelection();
    if (selection)
    {
        auto* range = new juce::DynamicObject();
        range->setProperty ("startMs", selection->startMs);
        range->setProperty ("endMs", selection->endMs);
        payload->setProperty ("timelineSelection", juce::var (range));
    }
    else
    {
        payload->setProperty ("timelineSelection", juce::var());
    }
    payload->setProperty ("loopTimelineSelection", selection && selection->loop);

    payload->setProperty ("playheadMs", project.getPlayheadMs());
    payload->setProperty ("bpm", project.getBpm());
    payload->setProperty ("bpmSeeded", project.isBpmSeeded());
    payload->setProperty ("projectLengthMs", project.getProjectLengthMs());
    payload->setProperty ("audioOutputTypeName", orNull (project.getAudioOutputTypeName()));
    payload->setProperty ("audioOutputDeviceName", orNull (project.getAudioOutputDeviceName()));
    if (const auto rate = project.getTargetSampleRate(); rate > 0)
        payload->setProperty ("targetSampleRate", rate);
    if (const auto exportSettings = project.getExportSettingsJson(); exportSettings.isNotEmpty())
        payload->setProperty ("exportSettingsJson", exportSettings);
    if (const auto volume = project.getMasterVolume(); ! project_tree::floatsMatch (volume, 1.0f))
        payload->setProperty ("masterVolume", static_cast<double> (volume));
    if (! project.isSafetyLimiterEnabled())
        payload->setProperty ("safetyLimiterEnabled", false);
    addWhenAbove (*payload, "mixGlueAmount", project.getMixGlueAmount());
    if (const auto bar = project.getBarCounterStart(); bar != 1)
        payload->setProperty ("barCounterStart", bar);
    if (const auto bar = project.getMixdownStartBar(); bar != 1)
        payload->setProperty ("mixdownStartBar", bar);
    if (project.isMetronomeEnabled())
        payload->setProperty ("metronomeEnabled", true);
    if (project.isClipEditorMetronomeEnabled())
        payload->setProperty ("clipEditorMetronomeEnabled", true);
    addWhenAbove (*payload, "reverbSize", project.getReverbSize());
    addWhenAbove (*payload, "reverbDecay", project.getReverbDecay());
    addWhenAbove (*payload, "reverbTone", project.getReverbTone());
    addWhenAbove (*payload, "reverbMix", project.getReverbMix());
    if (const auto note = project.getDelayNoteValue(); note != "1/8")
        payload->setProperty ("delayNoteValue", note);
    addWhenAbove (*payload, "delayFeedback", project.getDelayFeedback());
    addWhenAbove (*payload, "delayTone", project.getDelayTone());
    addWhenAbove (*payload, "delayMix", project.getDelayMix());
    return result;
}

juce::var buildSoftReplaceProjectStatePayload (const juce::String& projectPath, ProjectState& project)
{
    auto payload = buildProjectStatePayload (projectPath, project, ProjectStateKind::update);
    payload.getDynamicObject()->setProperty ("softReplace", true);
    return payload;
}

juce::var buildEditUndoStatePayload (ProjectState& project)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("canUndo", project.canUndo());
    payload->setProperty ("canRedo", project.canRedo());
    if (const auto label = project.getUndoLabel(); label.isNotEmpty())
        payload->setProperty ("undoLabel", label);
    if (const auto label = project.getRedoLabel(); label.isNotEmpty())
        payload->setProperty ("redoLabel", label);
    return juce::var (payload);
}

void broadcastEditUndoState (ProjectState& project, Replies& replies)
{
    replies.broadcast ("EDIT_UNDO_STATE", buildEditUndoStatePayload (project));
}

} // namespace quorvalen
