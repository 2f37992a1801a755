#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace quorvalen
{
class ProjectState;
class Replies;

/*  The one way a job that made something (a sample, a take, a detected
    tempo, imported files, a bake) reaches the document, once its result is
    back on the message thread. A job in library/ calls it directly; one in
    recording/ or scratch/ through its handler, which hands it the project
    and the replies. A stem separation edits no document: the frontend adds
    its stems.

    In this order:
      1. the undo step named `undoLabel` opens; inside an explicit group the
         edit joins the group's step instead, as a request would, since a
         step opened there would take the group's later edits away from it;
      2. `edit` runs: library items through LibraryItemRecord, clips through
         placeClipOnTrack, and its own answers ("SAMPLE_SAVED", …);
      3. edit coalescing is reset, so the user's next request opens a step of
         its own instead of joining one by coalescing with the request before
         the job ended;
      4. one "EDIT_UNDO_STATE", when the edit wrote something undoable.

    An edit that fails (returns false, or throws) leaves no step behind: when
    the step is its own, every undoable write it made is taken back (without
    a redo entry) and no "EDIT_UNDO_STATE" follows. Inside a group the step
    also holds the group's edits, so the edit takes its own writes back.

    Thread: message. */

/** Returns what `edit` returned; an exception from `edit` passes on once
    its writes are taken back. */
bool completeJobEdit (ProjectState& project, Replies& replies, const juce::String& undoLabel,
                      const std::function<bool()>& edit);

/** Whether a job started while the document numbered `startedOn` was open
    (ProjectState::getDocumentNumber) may still edit the open one. False once
    another document took its place (a new project, a load, a recovery), with
    one WARN line naming `job`: its result belongs to a project no longer
    open, and landing in the one opened since would put it where the user
    never asked for it. Thread: message. */
bool isJobDocumentOpen (const ProjectState& project, juce::uint64 startedOn, const juce::String& job);

} // namespace quorvalen
