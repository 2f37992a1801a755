#pragma once

#include <juce_core/juce_core.h>
#include <optional>

namespace quorvalen
{
class ProjectState;
struct Route;

/*  How requests become undo steps.

    Request handlers only write through the project's undo manager; they never
    open transactions. The dispatcher calls beginEditForRequest before and
    endEditForRequest after every request (except PING), and those decide
    whether the request opens a new transaction named after it or continues the
    previous one:
      - a request carrying the same non-empty "gestureId" as the previous one
        (same type and target) joins it until a request ends the gesture with
        "gestureEnd": true;
      - without a gesture, a request of the same type and non-empty target as
        the previous one joins it when it follows by less than
        editCoalescingWindowMs (the window slides with every joined request);
      - inside EDIT_GROUP_BEGIN ... EDIT_GROUP_END every request lands in the
        group's transaction and the coalescing record is left alone.

    Thread: message, all of it; no locks. */

/** Requests to one target closer together than this form one undo step. */
constexpr juce::int64 editCoalescingWindowMs = 500;

/** The one process-wide record of the last undoable request, shared by every
    connected frontend. Not saved with the project. */
struct EditCoalescingState
{
    /** Coalescing key of the last undoable request seen outside a group. */
    juce::String lastKey;
    /** When that request came, on editClockMs. */
    juce::int64 lastEditTimeMs = 0;
    /** Whether that request carried a non-empty "gestureId". */
    bool lastHadGesture = false;
    /** Nesting depth of EDIT_GROUP_BEGIN; never negative. */
    int groupDepth = 0;
};

/** The clock the time rule reads: milliseconds of a monotonic clock, so a
    change of the system time never joins or splits undo steps. Any thread. */
juce::int64 editClockMs();

/** Created on first use. Thread: message. */
EditCoalescingState& editCoalescingState();

/** Forgets the last request (key, time, gesture) so the next undoable request
    opens its own transaction; leaves the group depth alone. Thread: message. */
void resetEditCoalescing();

/** What a request edits, as far as coalescing cares: a clip, track, track
    parameter ("t1/pan"), marker or library item id, "_" for the project-wide
    settings, empty for types that never coalesce by time; the route's key
    says which. A non-string id field warns through the payload readers and
    counts as empty. */
juce::String editCoalescingTarget (const Route& route, const juce::var& payload);

/** type, then ":" + target when the target is not empty, then "#" + gestureId
    when the payload carries a non-empty one ("CLIP_MOVE:c7#g42"). */
juce::String editCoalescingKey (const Route& route, const juce::var& payload);

/** The dispatcher's pre-hook: for an undoable route outside a group, either
    continues the previous transaction or begins a new one named by the
    route's undo label. A null route (a type no family knows) does nothing.
    Thread: message. */
void beginEditForRequest (const Route* route, const juce::var& payload, ProjectState& project);

/** As above with the current time given; lets tests step a clock. */
void beginEditForRequest (const Route* route, const juce::var& payload, ProjectState& project, juce::int64 nowMs);

/** The dispatcher's post-hook, run after the handler returned normally: an
    undoable request with a gesture id and "gestureEnd": true ends the gesture,
    so the next request opens a new step even under the same gesture id. A
    non-boolean "gestureEnd" warns and counts as false. Throws nothing.
    Thread: message. */
void endEditForRequest (const Route* route, const juce::var& payload) noexcept;

/** EDIT_GROUP_BEGIN: at depth 0 begins a transaction named by the label, or
    "Edit" when it is absent or empty, and resets coalescing; then deepens the
    group by one. Thread: message. */
void beginEditGroup (std::optional<juce::String> label, ProjectState& project);

/** EDIT_GROUP_END: leaves one level (never below 0) and resets coalescing when
    the outermost group closed or none was open. The group's transaction is not
    closed here: the next undoable request finds a reset record and opens its
    own. Thread: message. */
void endEditGroup();

/** The common first step of EDIT_UNDO and EDIT_REDO, before anything is
    reverted: closes the open transaction, abandons an open group and resets
    coalescing, so no later request can add to the step about to be undone.
    Thread: message. */
void closeEditTransactionForUndoRedo (ProjectState& project);

} // namespace quorvalen
