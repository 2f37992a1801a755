/*
 * Turns client messages about MIDI devices into calls on one shared monitor,
 * request.services.midi, which holds the state between requests. Each handler that takes a payload
 * checks its shape first; a malformed one is logged as a warning and leaves the monitor untouched.
 * The table at the end ties message names to handlers, and midiRoutes hands it out as the "MIDI"
 * family.
 */
#include "midi/MidiRoutes.h"

#include "core/Logger.h"
#include "core/Replies.h"
#include "core/Services.h"
#include "midi/MidiInputMonitor.h"

namespace quorvalen
{
namespace
{
constexpr const char* tag = "midi";

void handleMidiDevicesRequest (const Request& request)
{
    auto& monitor = request.services.midi;
    monitor.setBridge (&request.replies);
    // Built once, so the logged count and the broadcast list agree.
    const auto payload = monitor.buildDevicesListPayload();
    logMessage (logInfo, tag, "enumerated " + juce::String (payload["inputs"].size()) + " MIDI input device(s)");
    request.replies.broadcast ("MIDI_DEVICES_LIST", payload);
}

void handleMidiInputsSet (const Request& request)
{
    const auto* identifiers = request.payload["identifiers"].getArray();
    // Null when the field is absent or not an array. An empty array passes and goes on as an empty
    // wanted list.
    if (identifiers == nullptr)
    {
        logMessage (logWarn, tag, "MIDI_INPUTS_SET missing identifiers array");
        return;
    }
    // A client may send any number of identifiers: one pass over them. A
    // repeat needs no check here, since the inputs are opened by walking the
    // devices present, each at most once.
    juce::StringArray wanted;
    wanted.ensureStorageAllocated (identifiers->size());
    // Unusable elements are dropped without refusing the request: ["a", 5, ""] leaves just "a".
    for (const auto& element : *identifiers)
        if (element.isString() && element.toString().isNotEmpty())
            wanted.add (element.toString());
    auto& monitor = request.services.midi;
    monitor.setEnabledInputs (wanted, &request.replies);
    // Built after the change, so the list describes the monitor as it now stands.
    request.replies.broadcast ("MIDI_DEVICES_LIST", monitor.buildDevicesListPayload());
}

// The type test matters because toString would turn the number 5 into "5", which is not empty.
bool isNonEmptyString (const juce::var& value)
{
    return value.isString() && value.toString().isNotEmpty();
}

void handleMidiDeckSelectionSet (const Request& request)
{
    const auto& payload = request.payload;
    // A missing key reads as a void value and fails here, as do 1 and "true": both flags must be
    // real booleans.
    if (! isNonEmptyString (payload["deviceIdentifier"]) || ! payload["deck1Enabled"].isBool()
        || ! payload["deck2Enabled"].isBool())
    {
        logMessage (logWarn, tag, "MIDI_DECK_SELECTION_SET has invalid payload");
        return;
    }
    auto& monitor = request.services.midi;
    monitor.setBridge (&request.replies);
    monitor.setDeckSelection (payload["deviceIdentifier"].toString(), payload["deck1Enabled"], payload["deck2Enabled"]);
}

void handleMidiScratchSettingsSet (const Request& request)
{
    const auto& payload = request.payload;
    const auto direction = payload["crossfaderDirection"];
    // The match is exact and case-sensitive. With other values refused, false in the call below
    // can only mean "leftToRight".
    const bool knownDirection = direction.isString()
                                && (direction.toString() == "leftToRight" || direction.toString() == "rightToLeft");
    if (! isNonEmptyString (payload["deviceIdentifier"]) || ! knownDirection)
    {
        logMessage (logWarn, tag, "MIDI_SCRATCH_SETTINGS_SET has invalid payload");
        return;
    }
    request.services.midi.setCrossfaderReversed (payload["deviceIdentifier"].toString(),
                                                  direction.toString() == "rightToLeft");
}

// The first entry spells out Route because logging is called on it, which a bare braced list does
// not allow. The last two have no handler function.
constexpr Route routes[] = {
    Route { "MIDI_DEVICES_REQUEST", handleMidiDevicesRequest, {}, {}, runsMidiMonitorHook }
        .logging (logDebug, "recv MIDI_DEVICES_REQUEST"),
    { "MIDI_INPUTS_SET", handleMidiInputsSet, {}, {}, runsMidiMonitorHook },
    { "MIDI_DECK_SELECTION_SET", handleMidiDeckSelectionSet, {}, {}, runsMidiMonitorHook },
    { "MIDI_SCRATCH_SETTINGS_SET", handleMidiScratchSettingsSet, {}, {}, runsMidiMonitorHook },
    { "MIDI_CONTROL", nullptr, {}, {}, periodicTelemetry | runsMidiMonitorHook },
    { "MIDI_MESSAGE", nullptr, {}, {}, periodicTelemetry | runsMidiMonitorHook },
};
} // namespace

RouteFamily midiRoutes()
{
    return makeRouteFamily ("MIDI", routes);
}

} // namespace quorvalen
