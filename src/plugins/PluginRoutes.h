#pragma once

#include "core/Routes.h"

namespace quorvalen
{

// Plugin requests: the catalogue and the tracks' insert chains.
RouteFamily pluginRoutes();

} // namespace quorvalen
