#include "scratch/ScratchRoutes.h"

namespace quorvalen
{
namespace
{
// Handlers join with the MIDI inputs; until then each request is refused as unhandled.
constexpr Route routes[] = {
    { "MIDI_DEVICES_REQUEST", nullptr },
    { "MIDI_INPUTS_SET", nullptr },
    { "MIDI_DECK_SELECTION_SET", nullptr },
    { "MIDI_SCRATCH_SETTINGS_SET", nullptr },
    { "MIDI_CONTROL", nullptr, {}, {}, periodicTelemetry },
    { "MIDI_MESSAGE", nullptr, {}, {}, periodicTelemetry },
};
} // namespace

RouteFamily midiRoutes()
{
    return makeRouteFamily ("MIDI", routes);
}

} // namespace quorvalen
