/*
 * Serves the two mixdown messages of the bridge. A start is refused while a job runs; otherwise it
 * stops playback, reads the payload, prepares the mixdown from the document and hands both on to
 * beginMixdownStart. A cancel is passed to the long jobs. Both handlers go by the running flag in
 * services.mixdownJob, and the route table makes them reachable.
 */
#include "mixdown/MixdownRoutes.h"

#include "core/ExternalProgram.h"
#include "core/JobFlags.h"
#include "core/LongJobs.h"
#include "core/Logger.h"
#include "core/Services.h"
#include "engine/OfflineArrangement.h"
#include "engine/transport/Transport.h"
#include "mixdown/MixdownEvents.h"
#include "mixdown/MixdownIntermediates.h"
#include "mixdown/MixdownStart.h"
#include "project/MixdownPreparation.h"

namespace quorvalen
{
namespace
{
void handleMixdownStart (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& services = request.services;
    auto& replies = request.replies;
    if (services.mixdownJob.running.load())
        return sendMixdownRejected (replies, "A mixdown is already in progress.");
    // After the check above, so a refused second start leaves playback alone; a start refused for
    // its path has already stopped it.
    services.transport.pause();

    auto fields = readMixdownStartFields (request.payload);
    if (fields.pathRefusal.isNotEmpty())
        return sendMixdownRejected (replies, fields.pathRefusal);

    MixdownJobInput input;
    // Copied, not moved: fields is read again by prepareMixdownFromDocument below.
    input.request = fields.request;
    input.encoder = findProgram ("lame");
    input.intermediateList = mixdownIntermediateList();
    beginMixdownStart (services, replies, std::move (input), prepareMixdownFromDocument (services, fields));
}

void handleMixdownCancel (const Request& request)
{
    auto& flags = request.services.mixdownJob;
    if (! flags.running.load())
        return logMessage (logInfo, "bridge", "MIXDOWN_CANCEL ignored — no render in progress");
    logMessage (logInfo, "bridge", "recv MIXDOWN_CANCEL");
    // A start still waiting for stretchers sees the flag and answers "Cancelled." itself.
    request.services.longJobs.cancel (LongJobKind::mixdown);
}

constexpr Route routes[] = {
    Route { "MIXDOWN_START", handleMixdownStart }.withTraits (runsMidiMonitorHook),
    Route { "MIXDOWN_CANCEL", handleMixdownCancel }.withTraits (runsMidiMonitorHook),
};
} // namespace

RouteFamily mixdownRoutes()
{
    return makeRouteFamily ("MIXDOWN", routes);
}

} // namespace quorvalen
