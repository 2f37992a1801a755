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
