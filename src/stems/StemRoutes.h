#pragma once

#include "core/Routes.h"

namespace quorvalen
{

// Stem separation.
RouteFamily stemRoutes();

} // namespace quorvalen
