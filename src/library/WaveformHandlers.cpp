#include "library/LibraryRoutes.h"

namespace quorvalen
{
namespace
{
// Handlers join with the peaks requests; until then each is refused as unhandled.
constexpr Route routes[] = {
    { "WAVEFORM_REQUEST", nullptr },
    { "CLIP_EDITOR_PEAKS_REQUEST", nullptr },
};
} // namespace

RouteFamily waveformRoutes()
{
    return makeRouteFamily ("WAVEFORM", routes);
}

} // namespace quorvalen
