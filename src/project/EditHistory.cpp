#include "project/EditHistory.h"

#include "core/PayloadReaders.h"
#include "project/ProjectState.h"

#include <juce_events/juce_events.h>

namespace quorvalen
{
namespace
{
struct UndoableType
{
    const char* type;
    const char* label;
};

// The labels are what the frontend lists in its undo and redo menus.
constexpr UndoableType undoableTypes[] = {
    { "CLIP_ADD", "Add clip" },
    { "CLIP_MOVE", "Move clip" },
    { "CLIP_TRIM", "Trim clip" },
    { "CLIP_COLOR", "Recolour clip" },
    { "CLIP_SET_LOCKED", "Toggle clip lock" },
    { "CLIP_REMOVE", "Delete clip" },
    { "CLIP_RENAME", "Rename clip" },
    { "CLIP_REBIND", "Save clip to library" },
    { "CLIP_SET_WARP", "Change warp" },
    // No handler takes CLIP_RELINK yet; its transaction stays empty and leaves no step.
    { "CLIP_RELINK", "Relink clip" },
    { "TRACK_ADD", "Add track" },
    { "TRACK_REMOVE", "Remove track" },
    { "TRACK_RENAME", "Rename track" },
    { "TRACK_GAIN", "Change track gain" },
    { "TRACK_MUTE", "Mute track" },
    { "TRACK_SOLO", "Solo track" },
    { "TRACK_SET_HEIGHT", "Resize track" },
    { "TRACK_SET_AUTOMATION_LANE_VIEW", "Change automation lane view" },
    { "TRACK_REORDER", "Reorder track" },
    { "TRACK_SET_SENDS", "Change track reverb/delay" },
    { "TRACK_SET_TONE", "Change track tone" },
    { "TRACK_SET_LEVELER", "Change track leveler" },
    { "TRACK_SET_PUNCH", "Change track punch" },
    { "TRACK_SET_SATURATION", "Change track saturation" },
    { "TRACK_SET_BIT_CRUSHER", "Change track bit crusher" },
    { "TRACK_SET_PAN", "Change track pan" },
    { "TRACK_SET_AUTOMATION", "Edit track automation" },
    { "TRACK_BEAT_REPEAT_ADD", "Add beat repeat" },
    { "TRACK_BEAT_REPEAT_DELETE", "Remove beat repeat" },
    { "TRACK_ADD_PLUGIN", "Add plugin" },
    { "TRACK_REMOVE_PLUGIN", "Remove plugin" },
    { "TRACK_REORDER_PLUGIN", "Reorder plugins" },
    { "TRACK_SET_PLUGIN_BYPASS", "Bypass plugin" },
    { "CLIP_SET_ENVELOPE", "Edit clip volume envelope" },
    { "CLIP_SET_REVERSED", "Reverse clip" },
    { "CLIP_SET_BRAKE", "Brake clip" },
    { "CLIP_SET_BACKSPIN", "Backspin clip" },
    { "CLIP_SET_BEAT_OFFSET", "Align clip beat grid" },
    { "PROJECT_SET_REVERB", "Change reverb" },
    { "PROJECT_SET_DELAY", "Change delay" },
    { "PROJECT_SET_MIX_GLUE", "Change Glue Compressor" },
    { "LIBRARY_ADD", "Update library item" },
    { "LIBRARY_REMOVE", "Remove library item" },
    { "LIBRARY_REANALYSE", "Reanalyse library item" },
    { "LIBRARY_ITEM_RELINK", "Relink library item" },
    { "LIBRARY_ITEM_SET_AUDIO_TYPE", "Change library item classification" },
    { "LIBRARY_ITEM_SET_MANUAL_TEMPO", "Set manual tempo" },
    { "LIBRARY_ITEM_CORRECT_TEMPO", "Correct tempo" },
    { "PROJECT_IMPORT_ASSETS", "Import project assets" },
    // The rename handler writes without the undo manager, so this transaction
    // stays empty and a rename cannot be undone.
    { "PROJECT_RENAME", "Rename project" },
    { "PROJECT_SET_BPM", "Change tempo" },
    { "PROJECT_SET_LENGTH", "Change project length" },
    { "PROJECT_SET_AUDIO_OUTPUT", "Change audio output" },
    { "PROJECT_SET_TARGET_SAMPLE_RATE", "Change project sample rate" },
    { "PROJECT_SET_MASTER_VOLUME", "Change master volume" },
    { "PROJECT_SET_SAFETY_LIMITER", "Toggle safety limiter" },
    { "PROJECT_SET_BAR_COUNTER_START", "Change bar counter start" },
    { "PROJECT_SET_MIXDOWN_START_BAR", "Change mixdown start bar" },
    { "PROJECT_MARKER_ADD", "Add marker" },
    { "PROJECT_MARKER_MOVE", "Move marker" },
    { "PROJECT_MARKER_REMOVE", "Remove marker" },
    { "TRANSITION_CREATE", "Add transition" },
    { "TRANSITION_DELETE", "Remove transition" },
    { "TRANSITION_SET_RECIPE", "Change transition" },
};

constexpr const char* transitionAffectingTypes[] = {
    "CLIP_MOVE", "CLIP_TRIM", "CLIP_REMOVE", "CLIP_SET_WARP",
    "TRACK_REMOVE", "PROJECT_SET_BPM", "LIBRARY_ITEM_CORRECT_TEMPO", "CLIP_RELINK",
};

struct TargetField
{
    const char* type;
    const char* field;
};

// Edits that repeat on one object (dragging, turning a knob) and should
// collapse into one undo step when they come in quick succession.
constexpr TargetField targetFields[] = {
    { "CLIP_MOVE", "clipId" },
    { "CLIP_TRIM", "clipId" },
    { "CLIP_SET_WARP", "clipId" },
    { "CLIP_SET_ENVELOPE", "clipId" },
    { "TRACK_GAIN", "trackId" },
    { "TRACK_SET_AUTOMATION_LANE_VIEW", "trackId" },
    { "TRACK_SET_SENDS", "trackId" },
    { "TRACK_SET_TONE", "trackId" },
    { "TRACK_SET_LEVELER", "trackId" },
    { "TRACK_SET_PUNCH", "trackId" },
    { "TRACK_SET_SATURATION", "trackId" },
    { "TRACK_SET_BIT_CRUSHER", "trackId" },
    { "TRACK_SET_PAN", "trackId" },
    { "PROJECT_MARKER_MOVE", "markerId" },
    { "LIBRARY_ITEM_SET_MANUAL_TEMPO", "itemId" },
};

// Project-wide settings have a single target, spelled "_" so the key differs
// from that of a request without any target.
constexpr const char* projectWideTypes[] = {
    "PROJECT_SET_MASTER_VOLUME", "PROJECT_SET_SAFETY_LIMITER", "PROJECT_SET_REVERB",
    "PROJECT_SET_DELAY", "PROJECT_SET_MIX_GLUE", "PROJECT_SET_BPM", "PROJECT_SET_LENGTH",
    "PROJECT_RENAME", "PROJECT_SET_BAR_COUNTER_START", "PROJECT_SET_MIXDOWN_START_BAR",
};

const UndoableType* findUndoableType (const juce::String& type)
{
    for (const auto& entry : undoableTypes)
        if (type == entry.type)
            return &entry;

    return nullptr;
}

template <size_t size>
bool contains (const char* const (&types)[size], const juce::String& type)
{
    for (const auto* candidate : types)
        if (type == candidate)
            return true;

    return false;
}

juce::String readOptionalText (const juce::var& payload, const char* field)
{
    return readOptionalString (payload, field).value_or (juce::String());
}

juce::String buildKey (const juce::String& type, const juce::String& target, const juce::String& gesture)
{
    auto key = type;

    if (target.isNotEmpty())
        key << ":" << target;

    if (gesture.isNotEmpty())
        key << "#" << gesture;

    return key;
}
} // namespace

EditCoalescingState& editCoalescingState()
{
    static EditCoalescingState state;
    return state;
}

void resetEditCoalescing()
{
    auto& state = editCoalescingState();
    state.lastKey.clear();
    state.lastEditTimeMs = 0;
    state.lastHadGesture = false;
}

bool isUndoableMessage (const juce::String& type)
{
    return findUndoableType (type) != nullptr;
}

juce::StringArray undoableMessageTypes()
{
    juce::StringArray types;
    for (const auto& entry : undoableTypes)
        types.add (entry.type);
    return types;
}

juce::String undoLabelForMessage (const juce::String& type)
{
    if (const auto* entry = findUndoableType (type))
        return entry->label;

    return type;
}

bool isTransitionAffectingMessage (const juce::String& type)
{
    return contains (transitionAffectingTypes, type);
}

juce::String editCoalescingTarget (const juce::String& type, const juce::var& payload)
{
    for (const auto& entry : targetFields)
        if (type == entry.type)
            return readOptionalText (payload, entry.field);

    // One automation lane per parameter: gain and pan lanes of a track are
    // separate undo steps. The slash keeps the target non-empty.
    if (type == "TRACK_SET_AUTOMATION")
        return readOptionalText (payload, "trackId") + "/" + readOptionalText (payload, "paramId");

    if (contains (projectWideTypes, type))
        return "_";

    return {};
}

juce::String editCoalescingKey (const juce::String& type, const juce::var& payload)
{
    return buildKey (type, editCoalescingTarget (type, payload), readOptionalText (payload, "gestureId"));
}

void beginEditForMessage (const juce::String& type, const juce::var& payload, ProjectState& project)
{
    beginEditForMessage (type, payload, project, juce::Time::currentTimeMillis());
}

void beginEditForMessage (const juce::String& type, const juce::var& payload, ProjectState& project,
                          juce::int64 nowMs)
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto& state = editCoalescingState();

    if (state.groupDepth > 0 || ! isUndoableMessage (type))
        return;

    const auto target = editCoalescingTarget (type, payload);
    const auto gesture = readOptionalText (payload, "gestureId");
    const auto key = buildKey (type, target, gesture);

    // A gesture joins only a previous request that carried a gesture too, so the
    // first drag step after a plain edit of the same key still opens its own.
    // The time rule compares signed: a clock stepped backwards joins.
    const bool continuesGesture = gesture.isNotEmpty() && state.lastHadGesture && key == state.lastKey;
    const bool continuesSeries = gesture.isEmpty() && target.isNotEmpty() && key == state.lastKey
                                 && nowMs - state.lastEditTimeMs < editCoalescingWindowMs;

    if (! continuesGesture && ! continuesSeries)
        project.beginUndoTransaction (undoLabelForMessage (type));

    state.lastKey = key;
    state.lastEditTimeMs = nowMs;
    state.lastHadGesture = gesture.isNotEmpty();
}

void endEditForMessage (const juce::String& type, const juce::var& payload) noexcept
{
    // Runs after the request has already been applied: a failure here (only an
    // allocation could fail) must not turn a done edit into an error reply.
    try
    {
        JUCE_ASSERT_MESSAGE_THREAD

        if (! isUndoableMessage (type) || readOptionalText (payload, "gestureId").isEmpty())
            return;

        if (readOptionalBool (payload, "gestureEnd").value_or (false))
            resetEditCoalescing();
    }
    catch (...)
    {
    }
}

void handleEditGroupBegin (std::optional<juce::String> label, ProjectState& project)
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto& state = editCoalescingState();

    // Nested begins add nothing: the outermost group owns the one transaction.
    if (state.groupDepth == 0)
    {
        const auto name = label.value_or (juce::String());
        project.beginUndoTransaction (name.isNotEmpty() ? name : juce::String ("Edit"));
        resetEditCoalescing();
    }

    ++state.groupDepth;
}

void handleEditGroupEnd()
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto& state = editCoalescingState();

    // An unmatched end (a frontend that lost track after a reconnect or an
    // undo) leaves the depth at 0 rather than letting it go negative.
    if (state.groupDepth > 0)
        --state.groupDepth;

    if (state.groupDepth == 0)
        resetEditCoalescing();
}

void closeEditTransactionForUndoRedo (ProjectState& project)
{
    JUCE_ASSERT_MESSAGE_THREAD

    project.closeUndoTransaction();
    resetEditCoalescing();
    editCoalescingState().groupDepth = 0;
}

} // namespace quorvalen
