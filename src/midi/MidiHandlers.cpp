#include "midi/MidiRoutes.h"

namespace quorvalen
{
namespace
{
// Handlers join with the MIDI inputs; until then each request is refused as unhandled.
constexpr Route routes[] = {
    { "MIDI_DEVICES_REQUEST", nullptr, {}, {}, runsMidiMonitorHook },
    { "MIDI_INPUTS_SET", nullptr, {}, {}, runsMidiMonitorHook },
    { "MIDI_DECK_SELECTION_SET", nullptr, {}, {}, runsMidiMonitorHook },
    { "MIDI_SCRATCH_SETTINGS_SET", nullptr, {}, {}, runsMidiMonitorHook },
    { "MIDI_CONTROL", nullptr, {}, {}, periodicTelemetry | runsMidiMonitorHook },
    { "MIDI_MESSAGE", nullptr, {}, {}, periodicTelemetry | runsMidiMonitorHook },
};
} // namespace

RouteFamily midiRoutes()
{
    return makeRouteFamily ("MIDI", routes);
}

} // namespace quorvalen
