#pragma once

#include "core/Routes.h"

namespace quorvalen
{

// The engine's request families, each exported next to its handlers.
RouteFamily transportRoutes();
RouteFamily previewRoutes();
RouteFamily audioRoutes();

} // namespace quorvalen
