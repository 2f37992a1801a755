#include "plugins/PluginRoutes.h"

namespace quorvalen
{
namespace
{
// Handlers join with the insert chains; until then each request is refused as
// unhandled and keeps its undo traits.
constexpr Route routes[] = {
    { "PLUGIN_LIST_REQUEST", nullptr },
    { "PLUGIN_SCAN", nullptr },
    { "TRACK_ADD_PLUGIN", nullptr, "Add plugin" },
    { "TRACK_REMOVE_PLUGIN", nullptr, "Remove plugin" },
    { "TRACK_REORDER_PLUGIN", nullptr, "Reorder plugins" },
    { "TRACK_SET_PLUGIN_BYPASS", nullptr, "Bypass plugin" },
    { "TRACK_OPEN_PLUGIN_EDITOR", nullptr },
};
} // namespace

RouteFamily pluginRoutes()
{
    return makeRouteFamily ("PLUGIN", routes);
}

} // namespace quorvalen
