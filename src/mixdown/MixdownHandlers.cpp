#include "mixdown/MixdownRoutes.h"

namespace quorvalen
{
namespace
{
// Handlers join with the offline render; until then each request is refused as unhandled.
constexpr Route routes[] = {
    { "MIXDOWN_START", nullptr },
    { "MIXDOWN_CANCEL", nullptr },
};
} // namespace

RouteFamily mixdownRoutes()
{
    return makeRouteFamily ("MIXDOWN", routes);
}

} // namespace quorvalen
