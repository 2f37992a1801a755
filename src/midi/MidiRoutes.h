#pragma once

#include "core/Routes.h"

namespace quorvalen
{

// MIDI control, exported next to its handlers.
RouteFamily midiRoutes();

} // namespace quorvalen
