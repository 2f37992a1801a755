#include "project/ProjectRoutes.h"

namespace quorvalen
{
namespace
{
// Handlers join as the clip requests are built; until then each is refused
// as unhandled and keeps its undo and transition traits.
constexpr Route routes[] = {
    { "CLIP_ADD", handleClipAdd, "Add clip" },
    { "CLIP_MOVE", nullptr, "Move clip", "clipId", affectsTransitions },
    { "CLIP_TRIM", nullptr, "Trim clip", "clipId", affectsTransitions },
    { "CLIP_COLOR", nullptr, "Recolour clip" },
    { "CLIP_SET_LOCKED", nullptr, "Toggle clip lock" },
    { "CLIP_SET_REVERSED", nullptr, "Reverse clip" },
    { "CLIP_SET_BEAT_OFFSET", nullptr, "Align clip beat grid" },
    { "CLIP_SET_BRAKE", nullptr, "Brake clip" },
    { "CLIP_SET_BACKSPIN", nullptr, "Backspin clip" },
    { "CLIP_REMOVE", nullptr, "Delete clip", {}, affectsTransitions },
    { "CLIP_RENAME", nullptr, "Rename clip" },
    { "CLIP_REBIND", nullptr, "Save clip to library" },
    { "CLIP_SET_WARP", nullptr, "Change warp", "clipId", affectsTransitions },
    { "CLIP_SET_ENVELOPE", nullptr, "Edit clip volume envelope", "clipId" },
    // No request relinks a single clip yet: the type is refused, and its empty
    // undo step and transition check change nothing.
    { "CLIP_RELINK", nullptr, "Relink clip", {}, affectsTransitions },
};
} // namespace

RouteFamily clipRoutes()
{
    return makeRouteFamily ("CLIP", routes);
}

} // namespace quorvalen
