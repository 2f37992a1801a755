#include "engine/EngineRoutes.h"

namespace quorvalen
{
namespace
{
// Handlers join with the preview player; until then each request is refused as unhandled.
constexpr Route routes[] = {
    { "PREVIEW_LOAD", nullptr },
    { "PREVIEW_UNLOAD", nullptr },
    { "PREVIEW_PLAY", nullptr },
    { "PREVIEW_PAUSE", nullptr },
    { "PREVIEW_STOP", nullptr },
    { "PREVIEW_SEEK", nullptr },
    { "PREVIEW_SET_LOOP", nullptr },
    { "PREVIEW_SET_WARP", nullptr },
    { "PREVIEW_SET_ENVELOPE", nullptr },
    { "PREVIEW_SET_REVERSED", nullptr },
    { "PREVIEW_SET_METRONOME", nullptr },
    { "PREVIEW_SET_BRAKE", nullptr },
    { "PREVIEW_SET_BACKSPIN", nullptr },
    { "PREVIEW_POSITION", nullptr, {}, {}, periodicTelemetry },
};
} // namespace

RouteFamily previewRoutes()
{
    return makeRouteFamily ("PREVIEW", routes);
}

} // namespace quorvalen
