// The EDIT requests: explicit edit groups. Undo and redo need the engine to
// follow the document and are refused as unhandled until that exists; they
// still refresh the frontend's undo state.
#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/Services.h"
#include "project/EditHistory.h"
#include "project/ProjectRoutes.h"

namespace quorvalen
{
namespace
{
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
    { "EDIT_UNDO", nullptr, {}, {}, refreshesUndoState },
    { "EDIT_REDO", nullptr, {}, {}, refreshesUndoState },
    { "EDIT_GROUP_BEGIN", handleEditGroupBegin },
    { "EDIT_GROUP_END", handleEditGroupEnd },
};
} // namespace

RouteFamily editRoutes()
{
    return makeRouteFamily ("EDIT", routes);
}

} // namespace quorvalen
