// The EDIT requests: undo and redo, and explicit edit groups. Undo and redo
// are not undoable themselves; the dispatcher refreshes the frontend's undo
// state after them.
#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/Services.h"
#include "project/EditHistory.h"
#include "project/ProjectRoutes.h"
#include "project/UndoRedoSync.h"

namespace quorvalen
{
namespace
{
void handleEditUndo (const Request& request)
{
    undoOrRedo (request.services, request.replies, true);
}

void handleEditRedo (const Request& request)
{
    undoOrRedo (request.services, request.replies, false);
}

void handleEditGroupBegin (const Request& request)
{
    const auto label = readOptionalString (request.payload, "label");
    logMessage (logInfo, "bridge", "recv EDIT_GROUP_BEGIN label=" + clientText (label.value_or (juce::String())));
    beginEditGroup (label, request.services.project);
}

void handleEditGroupEnd (const Request&)
{
    endEditGroup();
}

constexpr Route routes[] = {
    Route { "EDIT_UNDO", handleEditUndo, {}, {}, refreshesUndoState | runsMidiMonitorHook }.logging (logInfo, "recv EDIT_UNDO"),
    Route { "EDIT_REDO", handleEditRedo, {}, {}, refreshesUndoState | runsMidiMonitorHook }.logging (logInfo, "recv EDIT_REDO"),
    // Its line shows the label as the handler reads it, after the reader's warning.
    Route { "EDIT_GROUP_BEGIN", handleEditGroupBegin }.withTraits (runsMidiMonitorHook),
    Route { "EDIT_GROUP_END", handleEditGroupEnd }.withTraits (runsMidiMonitorHook).logging (logInfo, "recv EDIT_GROUP_END"),
};
} // namespace

RouteFamily editRoutes()
{
    return makeRouteFamily ("EDIT", routes);
}

} // namespace quorvalen
