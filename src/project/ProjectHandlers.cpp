#include "project/ProjectRoutes.h"

namespace quorvalen
{
namespace
{
// Handlers join with the project lifecycle and import; until then each request
// is refused as unhandled and keeps its undo traits.
constexpr Route routes[] = {
    { "PROJECT_NEW", nullptr, {}, {}, refreshesUndoState },
    { "PROJECT_SAVE", nullptr },
    { "PROJECT_SAVE_AS", nullptr },
    { "PROJECT_SAVE_VIEW_STATE", nullptr },
    { "PROJECT_LOAD", nullptr, {}, {}, refreshesUndoState },
    { "PROJECT_LOAD_RECOVERY", nullptr, {}, {}, refreshesUndoState },
    { "PROJECT_IMPORT_SOURCE_INSPECT", nullptr },
    { "PROJECT_IMPORT_ASSETS", nullptr, "Import project assets" },
    { "PROJECT_AUTOSAVE", nullptr },
    // The rename writes without the undo manager: its step stays empty.
    { "PROJECT_RENAME", nullptr, "Rename project", "_" },
};
} // namespace

RouteFamily projectRoutes()
{
    return makeRouteFamily ("PROJECT", routes);
}

} // namespace quorvalen
