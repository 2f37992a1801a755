#pragma once

#include "core/Routes.h"

namespace quorvalen
{

// Offline mixdown to a file.
RouteFamily mixdownRoutes();

} // namespace quorvalen
