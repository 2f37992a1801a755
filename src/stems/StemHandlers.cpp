#include "stems/StemRoutes.h"

namespace quorvalen
{
namespace
{
// Handlers join with the separator; until then each request is refused as unhandled.
constexpr Route routes[] = {
    { "STEM_SEPARATE", nullptr },
    { "STEM_SEPARATE_CANCEL", nullptr },
};
} // namespace

RouteFamily stemRoutes()
{
    return makeRouteFamily ("STEM", routes);
}

} // namespace quorvalen
