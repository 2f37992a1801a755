#pragma once

#include "core/Routes.h"

namespace quorvalen
{

// Scratch sessions and MIDI control, each exported next to its handlers.
RouteFamily scratchRoutes();
RouteFamily midiRoutes();

} // namespace quorvalen
