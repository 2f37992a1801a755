#include "engine/EngineRoutes.h"

namespace quorvalen
{
namespace
{
// Handlers join with the transport; until then each request is refused as unhandled.
constexpr Route routes[] = {
    { "TRANSPORT_PLAY", nullptr },
    { "TRANSPORT_PAUSE", nullptr },
    { "TRANSPORT_STOP", nullptr },
    { "TRANSPORT_SEEK", nullptr },
    { "TRANSPORT_SCRUB", nullptr },
    { "PLAYHEAD_UPDATE", nullptr, {}, {}, periodicTelemetry },
};
} // namespace

RouteFamily transportRoutes()
{
    return makeRouteFamily ("TRANSPORT", routes);
}

} // namespace quorvalen
