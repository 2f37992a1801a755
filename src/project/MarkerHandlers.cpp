// The marker requests. They answer nothing themselves: the dispatcher's
// "EDIT_UNDO_STATE" tells the frontend an edit happened.
#include "core/PayloadReaders.h"
#include "core/Services.h"
#include "project/ProjectRoutes.h"
#include "project/ProjectState.h"

#include <cmath>

namespace quorvalen
{
namespace
{
/** The position only when it is a finite JSON number and not negative; anything else
    makes the request do nothing, without a warning. */
std::optional<double> readMarkerPosition (const juce::var& payload)
{
    const auto value = payload.getProperty ("positionMs", juce::var());
    if (! (value.isInt() || value.isInt64() || value.isDouble()))
        return std::nullopt;

    // JSON cannot carry infinity, but a number like 1e999 parses as one.
    const auto positionMs = static_cast<double> (value);
    if (! std::isfinite (positionMs) || positionMs < 0.0)
        return std::nullopt;
    return positionMs;
}

void handleProjectMarkerAdd (const Request& request)
{
    const auto markerId = readRequiredNonEmptyString (request.payload, "markerId");
    const auto positionMs = readMarkerPosition (request.payload);
    if (markerId && positionMs)
        request.services.project.addMarker (*markerId, *positionMs);
}

void handleProjectMarkerMove (const Request& request)
{
    const auto markerId = readRequiredNonEmptyString (request.payload, "markerId");
    const auto positionMs = readMarkerPosition (request.payload);
    if (markerId && positionMs)
        request.services.project.moveMarker (*markerId, *positionMs);
}

void handleProjectMarkerRemove (const Request& request)
{
    request.services.project.removeMarker (request.id);
}

constexpr Route routes[] = {
    { "PROJECT_MARKER_ADD", handleProjectMarkerAdd, "Add marker" },
    { "PROJECT_MARKER_MOVE", handleProjectMarkerMove, "Move marker", "markerId" },
    Route { "PROJECT_MARKER_REMOVE", handleProjectMarkerRemove, "Remove marker" }.withId ("markerId"),
};
} // namespace

RouteFamily markerRoutes()
{
    return makeRouteFamily ("MARKER", routes);
}

} // namespace quorvalen
