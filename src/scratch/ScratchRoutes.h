#pragma once

#include "core/Routes.h"

namespace quorvalen
{

// Scratch sessions, exported next to their handlers.
RouteFamily scratchRoutes();

} // namespace quorvalen
