#include "project/JobCompletion.h"

#include "core/Logger.h"
#include "project/EditHistory.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectState.h"

#include <juce_events/juce_events.h>

namespace quorvalen
{
namespace
{
/** Opens the job's step, or joins the open group's; returns where the step
    stood before the edit. */
ProjectState::UndoStepMark openJobStep (ProjectState& project, const juce::String& undoLabel)
{
    if (editCoalescingState().groupDepth == 0)
        project.beginUndoTransaction (undoLabel);
    return project.markOpenUndoStep();
}

/** A failed edit's writes go when the step is the job's alone; the reset
    keeps the next request from writing into the step left open under the
    job's name. */
void takeBackFailedEdit (ProjectState& project, const ProjectState::UndoStepMark& before)
{
    project.revertOpenUndoStepTo (before);
    resetEditCoalescing();
}
} // namespace

bool completeJobEdit (ProjectState& project, Replies& replies, const juce::String& undoLabel,
                      const std::function<bool()>& edit)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto before = openJobStep (project, undoLabel);
    bool succeeded = false;
    try
    {
        succeeded = edit();
    }
    catch (...)
    {
        takeBackFailedEdit (project, before);
        throw;
    }
    if (! succeeded)
    {
        takeBackFailedEdit (project, before);
        return false;
    }

    // Counted before the reset: a step that got no write is not announced.
    const bool wroteUndoable = project.markOpenUndoStep().writesBefore > before.writesBefore;
    resetEditCoalescing();
    if (wroteUndoable)
        broadcastEditUndoState (project, replies);
    return true;
}

bool isJobDocumentOpen (const ProjectState& project, juce::uint64 startedOn, const juce::String& job)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (project.getDocumentNumber() == startedOn)
        return true;
    logMessage (logWarn, "project", job + ": another project was opened while it ran; its result is dropped");
    return false;
}

} // namespace quorvalen
