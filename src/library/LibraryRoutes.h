#pragma once

#include "core/Routes.h"

namespace quorvalen
{

// The library's request families, each exported next to its handlers.
RouteFamily libraryRoutes();
RouteFamily waveformRoutes();

} // namespace quorvalen
