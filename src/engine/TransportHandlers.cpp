// The TRANSPORT request family: play, pause, stop, seek and scrub. No request
// is answered: the frontend sees the effect in the playhead telemetry. Seek,
// scrub and stop also store the playhead in the project (without dirtying it).
#include "core/JobFlags.h"
#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/Services.h"
#include "engine/EngineRoutes.h"
#include "engine/transport/Transport.h"
#include "project/ProjectState.h"

#include <algorithm>
#include <cmath>

namespace quorvalen
{
namespace
{
void handleTransportPlay (const Request& request)
{
    if (request.services.mixdownJob.running.load())
    {
        logMessage (logWarn, "bridge", "recv TRANSPORT_PLAY rejected — mixdown render is in progress");
        return;
    }
    logMessage (logInfo, "bridge", "recv TRANSPORT_PLAY");
    request.services.transport.play();  // a deferred play is logged by the transport
}

void handleTransportPause (const Request& request)
{
    request.services.transport.pause();
}

void handleTransportStop (const Request& request)
{
    request.services.transport.stop();
    // The clock reaches 0 only when its fade ends; the project knows now.
    request.services.project.setPlayheadMs (0.0);
}

void handleTransportSeek (const Request& request)
{
    const auto positionMs = readRequiredNumber (request.payload, "positionMs");
    // Only a JSON boolean keeps the effects; anything else resets them.
    const bool resetEffects = ! readLenientBool (request.payload, "preserveEffects").value_or (false);
    logMessage (logInfo, "bridge", "recv TRANSPORT_SEEK pos=" + juce::String (positionMs.value_or (-1.0)));
    if (! positionMs.has_value())
        return;
    if (! std::isfinite (*positionMs))
    {
        // A number too large for a double: no place on the timeline, and the project file could not hold it.
        logMessage (logWarn, "bridge", "TRANSPORT_SEEK positionMs is not finite");
        return;
    }
    request.services.transport.setPositionMs (*positionMs, resetEffects);
    request.services.project.setPlayheadMs (std::max (*positionMs, 0.0));
}

void handleTransportScrub (const Request& request)
{
    const auto positionMs = readRequiredNumber (request.payload, "positionMs");
    const auto deltaMs = readRequiredNumber (request.payload, "deltaMs");
    if (! positionMs.has_value() || ! deltaMs.has_value())
        return;
    if (request.services.transport.scrub (*positionMs, *deltaMs))
        request.services.project.setPlayheadMs (std::max (*positionMs, 0.0));
}

constexpr Route routes[] = {
    { "TRANSPORT_PLAY", handleTransportPlay },
    Route { "TRANSPORT_PAUSE", handleTransportPause }.logging (logInfo, "recv TRANSPORT_PAUSE"),
    Route { "TRANSPORT_STOP", handleTransportStop }.logging (logInfo, "recv TRANSPORT_STOP"),
    { "TRANSPORT_SEEK", handleTransportSeek },
    { "TRANSPORT_SCRUB", handleTransportScrub },
    { "PLAYHEAD_UPDATE", nullptr, {}, {}, periodicTelemetry },
};
} // namespace

RouteFamily transportRoutes()
{
    return makeRouteFamily ("TRANSPORT", routes);
}

} // namespace quorvalen
