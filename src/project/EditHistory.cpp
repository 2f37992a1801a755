#include "project/EditHistory.h"

#include "core/PayloadReaders.h"
#include "core/Routes.h"
#include "project/ProjectState.h"

#include <juce_events/juce_events.h>

#include <chrono>

namespace quorvalen
{
namespace
{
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

/** Opens a transaction named `undoLabel`, unless the edit keyed `key`
    continues the previous one: the same gesture, or the same target within
    the coalescing window. */
void openOrContinueEdit (ProjectState& project, const juce::String& undoLabel, const juce::String& key,
                         bool hasTarget, bool hasGesture, juce::int64 nowMs)
{
    auto& state = editCoalescingState();

    // A gesture joins only a previous request that carried a gesture too, so the
    // first drag step after a plain edit of the same key still opens its own.
    const bool continuesGesture = hasGesture && state.lastHadGesture && key == state.lastKey;
    const bool continuesSeries = ! hasGesture && hasTarget && key == state.lastKey
                                 && nowMs - state.lastEditTimeMs < editCoalescingWindowMs;

    if (! continuesGesture && ! continuesSeries)
        project.beginUndoTransaction (undoLabel);

    state.lastKey = key;
    state.lastEditTimeMs = nowMs;
    state.lastHadGesture = hasGesture;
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

juce::String editCoalescingTarget (const Route& route, const juce::var& payload)
{
    // "_" is a target of its own, so the key of a project-wide setting differs
    // from that of a request without any target.
    if (route.coalesceKey == "_")
        return "_";

    // Several fields (an automation lane is "trackId/paramId") keep their
    // slashes even when a field is missing, so such a target is never empty.
    juce::StringArray parts;
    const auto spec = toJuceString (route.coalesceKey);
    if (spec.isEmpty())
        return {};

    for (const auto& field : juce::StringArray::fromTokens (spec, "/", {}))
        parts.add (readOptionalText (payload, field.toRawUTF8()));

    return parts.joinIntoString ("/");
}

juce::String editCoalescingKey (const Route& route, const juce::var& payload)
{
    return buildKey (toJuceString (route.type), editCoalescingTarget (route, payload), readOptionalText (payload, "gestureId"));
}

juce::int64 editClockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
}

void beginEditForRequest (const Route* route, const juce::var& payload, ProjectState& project)
{
    beginEditForRequest (route, payload, project, editClockMs());
}

void beginEditForRequest (const Route* route, const juce::var& payload, ProjectState& project, juce::int64 nowMs)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (editCoalescingState().groupDepth > 0 || route == nullptr || ! route->isUndoable())
        return;

    const auto target = editCoalescingTarget (*route, payload);
    const auto gesture = readOptionalText (payload, "gestureId");
    openOrContinueEdit (project, toJuceString (route->undoLabel), buildKey (toJuceString (route->type), target, gesture),
                        target.isNotEmpty(), gesture.isNotEmpty(), nowMs);
}

void endEditForRequest (const Route* route, const juce::var& payload) noexcept
{
    // Runs after the request has already been applied: a failure here (only an
    // allocation could fail) must not turn a done edit into an error reply.
    try
    {
        JUCE_ASSERT_MESSAGE_THREAD

        if (route == nullptr || ! route->isUndoable() || readOptionalText (payload, "gestureId").isEmpty())
            return;

        if (readOptionalBool (payload, "gestureEnd").value_or (false))
            resetEditCoalescing();
    }
    catch (...)
    {
    }
}

void beginEditGroup (std::optional<juce::String> label, ProjectState& project)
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

void endEditGroup()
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
