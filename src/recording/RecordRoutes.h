#pragma once

#include "core/Routes.h"

namespace quorvalen
{

// Record sessions and latency calibration.
RouteFamily recordRoutes();

} // namespace quorvalen
