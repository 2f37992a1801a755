#include "stems/StemRoutes.h"

namespace quorvalen
{
namespace
{
// Handlers join with the separator; until then each request is refused as unhandled.
constexpr Route routes[] = {
    Route { "STEM_SEPARATE" }.withTraits (runsMidiMonitorHook),
    Route { "STEM_SEPARATE_CANCEL" }.withTraits (runsMidiMonitorHook),
};
} // namespace

RouteFamily stemRoutes()
{
    return makeRouteFamily ("STEM", routes);
}

} // namespace quorvalen
