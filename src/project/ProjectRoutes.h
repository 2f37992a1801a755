#pragma once

#include "core/Routes.h"

namespace quorvalen
{

// The project's request families, each exported next to its handlers.
RouteFamily clipRoutes();
RouteFamily trackRoutes();
RouteFamily beatRepeatRoutes();  // the TRACK family's beat-repeat requests
RouteFamily projectSettingsRoutes();
RouteFamily projectRoutes();
RouteFamily markerRoutes();
RouteFamily editRoutes();
RouteFamily transitionRoutes();

/** "CLIP_ADD" (ClipAddHandlers.cpp), routed with the other clip requests. */
void handleClipAdd (const Request& request);

} // namespace quorvalen
