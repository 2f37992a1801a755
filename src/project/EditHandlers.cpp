// The EDIT requests: undo, redo and explicit edit groups. None answers on its
// own; the dispatcher's "EDIT_UNDO_STATE" follows undo and redo.
#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/Replies.h"
#include "core/Services.h"
#include "project/EditHistory.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectRoutes.h"
#include "project/ProjectState.h"
#include "project/TrackSync.h"

namespace quorvalen
{
namespace
{
juce::String millisecondsText (double ms)
{
    return juce::String (ms, 1) + "ms";
}

/** Steps the history one transaction back (or forward), brings the engine in
    step with the restored document and sends the whole state ("softReplace")
    and the dirty flag. With nothing to step, only logs it. */
void stepHistory (const Request& request, bool isUndo)
{
    auto& services = request.services;
    auto& project = services.project;
    const juce::String type (isUndo ? "EDIT_UNDO" : "EDIT_REDO");
    logMessage (logInfo, "bridge", "recv " + type);

    // Nothing later may add to the step about to be reverted.
    closeEditTransactionForUndoRedo (project);
    if (! (isUndo ? project.canUndo() : project.canRedo()))
    {
        logMessage (logDebug, "project", type + (isUndo ? " ignored (nothing to undo)" : " ignored (nothing to redo)"));
        return;
    }

    const auto before = captureTrackSyncBaseline (project);
    const auto startMs = juce::Time::getMillisecondCounterHiRes();
    isUndo ? project.undo() : project.redo();
    const auto revertedMs = juce::Time::getMillisecondCounterHiRes();
    bringTracksInStep (services, before);
    const auto appliedMs = juce::Time::getMillisecondCounterHiRes();

    request.replies.broadcast ("PROJECT_STATE", buildSoftReplaceProjectStatePayload (services.currentProjectPath, project));
    auto* dirty = new juce::DynamicObject();
    dirty->setProperty ("dirty", project.isDirty());
    request.replies.broadcast ("PROJECT_DIRTY", juce::var (dirty));
    const auto endMs = juce::Time::getMillisecondCounterHiRes();

    logMessage (logInfo, "project", type + " ok clips=" + juce::String (before.clipIds.size())
                                        + " revert=" + millisecondsText (revertedMs - startMs)
                                        + " apply=" + millisecondsText (appliedMs - revertedMs)
                                        + " broadcast=" + millisecondsText (endMs - appliedMs)
                                        + " total=" + millisecondsText (endMs - startMs));
}

void handleEditUndo (const Request& request) { stepHistory (request, true); }
void handleEditRedo (const Request& request) { stepHistory (request, false); }

void handleEditGroupBegin (const Request& request)
{
    const auto label = readOptionalString (request.payload, "label");
    logMessage (logInfo, "bridge", "recv EDIT_GROUP_BEGIN label=" + clientText (label.value_or (juce::String())));
    beginEditGroup (label, request.services.project);
}

void handleEditGroupEnd (const Request&)
{
    logMessage (logInfo, "bridge", "recv EDIT_GROUP_END");
    endEditGroup();
}

constexpr Route routes[] = {
    { "EDIT_UNDO", handleEditUndo, {}, {}, refreshesUndoState },
    { "EDIT_REDO", handleEditRedo, {}, {}, refreshesUndoState },
    { "EDIT_GROUP_BEGIN", handleEditGroupBegin },
    { "EDIT_GROUP_END", handleEditGroupEnd },
};
} // namespace

RouteFamily editRoutes()
{
    return makeRouteFamily ("EDIT", routes);
}

} // namespace quorvalen
