/*
 * Turns the live project into the messages a client draws it from: the whole state and the undo
 * and redo status. Both state builders go through one writer, which streams the JSON straight into
 * a string, envelope included, and marks where the payload begins and ends in it. The size of each
 * finished text is kept in an atomic shared by all calls and sizes the buffer of the next. The
 * small undo message is built as an ordinary object instead.
 */
#include "project/ProjectPayloads.h"

#include "core/JsonWriter.h"
#include "core/Replies.h"
#include "project/ProjectState.h"
#include "project/ProjectTreeUtils.h"

#include <algorithm>
#include <atomic>

namespace quorvalen
{
namespace
{
// Amounts up to and including this count as off: 0.00005 is left out of the state, 0.01 is
// written.
constexpr float payloadThreshold = 1.0e-4f;
const char* const projectStateType = "PROJECT_STATE";

// The key is written either way, with null for an empty text, unlike the optional keys below,
// which are left out altogether.
void textOrNull (JsonStream& json, const char* key, const juce::String& text)
{
    json.key (key);
    if (text.isEmpty())
        json.null();
    else
        json.value (text);
}

void addWhenAbove (JsonStream& json, const char* key, float value)
{
    if (value > payloadThreshold)
        json.property (key, static_cast<double> (value));
}

void writeTimelineSelection (JsonStream& json, ProjectState& project)
{
    // Empty when the project has no selection, which is sent as null rather than as a range of
    // zero length.
    const auto selection = project.getTimelineSelection();
    json.key ("timelineSelection");
    if (selection)
    {
        json.beginObject();
        json.property ("startMs", selection->startMs);
        json.property ("endMs", selection->endMs);
        json.endObject();
    }
    else
    {
        json.null();
    }
    // Stands beside the range, not inside it, so it is there as false even when the range is null.
    json.property ("loopTimelineSelection", selection && selection->loop);
}

// Writes the payload object key by key. Many settings are written only when they differ from their
// default, so a reader must take a missing key as the default: no "masterVolume" means 1.0, no
// "barCounterStart" means 1, no "safetyLimiterEnabled" means on. A default changed here has to
// change on the reading side too.
void writeProjectState (JsonStream& json, const juce::String& projectPath, ProjectState& project,
                        ProjectStateKind kind, bool softReplace)
{
    json.beginObject();
    textOrNull (json, "filePath", projectPath);
    json.property ("name", project.getName());
    json.property ("dirty", project.isDirty());
    if (kind == ProjectStateKind::reset)
        json.property ("reset", true);
    // Called with no key before it, since it adds its own keys to the open object; the marker and
    // pattern writers below each supply only the value for the key just written.
    project.writeTracksAndLibraryPayload (json);
    json.key ("markers");
    project.writeMarkersPayload (json);
    json.key ("scratchPatterns");
    project.writeScratchPatternsPayload (json);
    json.property ("viewPxPerSecond", project.getViewPxPerSecond());
    json.property ("viewScrollX", project.getViewScrollX());
    json.property ("viewSelectedTrack", project.getViewSelectedTrack());
    json.property ("viewFxPanelOpen", project.isViewFxPanelOpen());
    if (const auto tab = project.getViewFxTab(); tab.isNotEmpty())
        json.property ("viewFxTab", tab);
    if (const auto grid = project.getViewSnapGrid(); grid.isNotEmpty())
        json.property ("viewSnapGrid", grid);
    writeTimelineSelection (json, project);

    json.property ("playheadMs", project.getPlayheadMs());
    json.property ("bpm", project.getBpm());
    json.property ("bpmSeeded", project.isBpmSeeded());
    json.property ("projectLengthMs", project.getProjectLengthMs());
    textOrNull (json, "audioOutputTypeName", project.getAudioOutputTypeName());
    textOrNull (json, "audioOutputDeviceName", project.getAudioOutputDeviceName());
    if (const auto rate = project.getTargetSampleRate(); rate > 0)
        json.property ("targetSampleRate", rate);
    if (const auto exportSettings = project.getExportSettingsJson(); exportSettings.isNotEmpty())
        json.property ("exportSettingsJson", exportSettings);
    // Compared with a tolerance, so a volume that rounding left a hair away from 1 still counts as
    // the default.
    if (const auto volume = project.getMasterVolume(); ! project_tree::floatsMatch (volume, 1.0f))
        json.property ("masterVolume", static_cast<double> (volume));
    if (! project.isSafetyLimiterEnabled())
        json.property ("safetyLimiterEnabled", false);
    addWhenAbove (json, "mixGlueAmount", project.getMixGlueAmount());
    if (const auto bar = project.getBarCounterStart(); bar != 1)
        json.property ("barCounterStart", bar);
    if (const auto bar = project.getMixdownStartBar(); bar != 1)
        json.property ("mixdownStartBar", bar);
    if (project.isMetronomeEnabled())
        json.property ("metronomeEnabled", true);
    if (project.isClipEditorMetronomeEnabled())
        json.property ("clipEditorMetronomeEnabled", true);
    addWhenAbove (json, "reverbSize", project.getReverbSize());
    addWhenAbove (json, "reverbDecay", project.getReverbDecay());
    addWhenAbove (json, "reverbTone", project.getReverbTone());
    addWhenAbove (json, "reverbMix", project.getReverbMix());
    if (const auto note = project.getDelayNoteValue(); note != "1/8")
        json.property ("delayNoteValue", note);
    addWhenAbove (json, "delayFeedback", project.getDelayFeedback());
    addWhenAbove (json, "delayTone", project.getDelayTone());
    addWhenAbove (json, "delayMix", project.getDelayMix());
    // Written last and only for the soft replacement, so an ordinary state carries no such key.
    if (softReplace)
        json.property ("softReplace", true);
    json.endObject();
}

/** A state's text takes about this much per clip or library item, a little
    more than the largest seen (a clip with its warp settings). */
constexpr size_t stateBytesPerNode = 256;

/** Room for the state's text, so that it is not grown copy by copy, each
    copy touching fresh pages: the last state's size (the same project, most
    often), or for a first state of a bigger project a guess from its clips
    and items. Room reserved but not written costs no memory. */
size_t stateTextRoom (const ProjectState& project, size_t lastSize)
{
    // Counts the children of each top-level node and nothing deeper: two tracks with 30 clips each
    // give 60.
    size_t nodes = 0;
    for (const auto& child : project.getTree())
        nodes += (size_t) child.getNumChildren();
    // The larger of two guesses, the first with an eighth to spare for growth. After a state of
    // 800,000 bytes that is 900,000; a project of 5,000 nodes asks for 1,280,000 and wins. Too low
    // a guess costs only a regrowth.
    return std::max (lastSize + lastSize / 8, nodes * stateBytesPerNode);
}

juce::var writtenProjectState (const juce::String& projectPath, ProjectState& project, ProjectStateKind kind,
                               bool softReplace)
{
    // States are written on the message thread and, for a load, on the pool.
    static std::atomic<size_t> lastSize { 0 };
    std::string text;
    // Relaxed order is enough, as the number is only a hint and no other data is read on the
    // strength of it.
    text.reserve (stateTextRoom (project, lastSize.load (std::memory_order_relaxed)));
    // Written inside the envelope it is sent in, which the bridge then sends
    // as it is: the state of a big project is megabytes.
    JsonStream json (text, JsonLayout::oneLine);
    json.beginObject();
    json.property ("type", projectStateType);
    json.key ("payload");
    // Taken after the key and before the value, so that together with the end taken below it
    // brackets the payload alone, without the envelope. Anything written between these lines would
    // end up inside the payload.
    const auto payloadStart = text.size();
    writeProjectState (json, projectPath, project, kind, softReplace);
    const auto payloadEnd = text.size();
    json.endObject();
    lastSize.store (text.size(), std::memory_order_relaxed);
    // The bounds are offsets, not pointers, so they still hold once the text has been moved. The
    // size had to be stored before the move, which leaves the string's content unspecified.
    return juce::var (new PreparedJson (projectStateType, std::move (text), payloadStart, payloadEnd));
}
} // namespace

juce::var buildProjectStatePayload (const juce::String& projectPath, ProjectState& project, ProjectStateKind kind)
{
    return writtenProjectState (projectPath, project, kind, false);
}

// Always of the update kind, so "softReplace" and "reset" never appear in the same message.
juce::var buildSoftReplaceProjectStatePayload (const juce::String& projectPath, ProjectState& project)
{
    return writtenProjectState (projectPath, project, ProjectStateKind::update, true);
}

juce::var buildEditUndoStatePayload (ProjectState& project)
{
    // The var returned below takes a reference to this object and frees it with the last one, so
    // nothing here deletes it.
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("canUndo", project.canUndo());
    payload->setProperty ("canRedo", project.canRedo());
    // A label is left out when empty, while the two flags are always sent.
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
