// The backing a scratch session plays over: its prepare and its clear.
#include "scratch/ScratchBackingHandlers.h"

#include "core/Logger.h"
#include "core/Routes.h"
#include "core/Services.h"
#include "project/ScratchBackingPreparation.h"
#include "scratch/ScratchBackingJob.h"
#include "scratch/ScratchBackingRequest.h"
#include "scratch/ScratchEngine.h"
#include "scratch/ScratchRequestReaders.h"
#include "scratch/ScratchSessionMessages.h"

namespace quorvalen
{
namespace
{
constexpr const char* tag = "scratch";
} // namespace

void handleScratchBackingPrepare (const Request& request)
{
    const auto parsed = parseScratchBackingRequest (request.payload);
    if (! parsed)
        return logMessage (logWarn, tag, "rejected malformed SCRATCH_BACKING_PREPARE");
    auto& session = request.services.scratch.getSession();
    const auto generation = session.beginBackingPreparation (parsed->sessionId);
    if (! generation)
        return logMessage (logDebug, tag, "ignored inapplicable SCRATCH_BACKING_PREPARE");

    // The document is read at once (its state now is the backing's); the
    // rest of the preparation follows in slices, after the answer.
    auto prepare = prepareScratchBacking (request.services, *parsed);
    broadcastScratchSessionState (session, request.replies);
    startScratchBackingRender (request.services, request.replies, parsed->sessionId, *generation, std::move (prepare));
}

void handleScratchBackingClear (const Request& request)
{
    const auto sessionId = readScratchSessionId (request.payload);
    auto& session = request.services.scratch.getSession();
    if (! sessionId || ! session.clearBacking (*sessionId))
        return logMessage (logDebug, tag, "ignored stale or malformed SCRATCH_BACKING_CLEAR");
    broadcastScratchSessionState (session, request.replies);
}

} // namespace quorvalen
