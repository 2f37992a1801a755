/*
 * Binds each project request name to its handler in one constant table and hands that table out as
 * the "PROJECT" route family.
 */
#include "project/ProjectLifecycle.h"
#include "project/ProjectRoutes.h"

namespace quorvalen
{
namespace
{
// Empty braces fill the places before refreshesUndoState in the entries that carry it. The import
// entry uses the same label constant that finishImport passes to completeJobEdit, so both change
// together.
constexpr Route routes[] = {
    { "PROJECT_NEW", handleProjectNew, {}, {}, refreshesUndoState },
    { "PROJECT_SAVE", handleProjectSave },
    { "PROJECT_SAVE_AS", handleProjectSaveAs },
    { "PROJECT_SAVE_VIEW_STATE", handleProjectSaveViewState },
    { "PROJECT_LOAD", handleProjectLoad, {}, {}, refreshesUndoState },
    { "PROJECT_LOAD_RECOVERY", handleProjectLoadRecovery, {}, {}, refreshesUndoState },
    { "PROJECT_IMPORT_SOURCE_INSPECT", handleProjectImportSourceInspect },
    { "PROJECT_IMPORT_ASSETS", handleProjectImportAssets, projectImportUndoLabel },
    { "PROJECT_AUTOSAVE", handleProjectAutosave },
    // The rename writes without the undo manager: its step stays empty.
    { "PROJECT_RENAME", handleProjectRename, "Rename project", "_" },
};
} // namespace

RouteFamily projectRoutes()
{
    // The table has static storage, so a family that merely refers to it stays valid after this
    // returns.
    return makeRouteFamily ("PROJECT", routes);
}

} // namespace quorvalen
