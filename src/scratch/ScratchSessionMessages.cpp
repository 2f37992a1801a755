#include "scratch/ScratchSessionMessages.h"

#include "core/Replies.h"
#include "scratch/ScratchSessionController.h"

namespace quorvalen
{

void broadcastScratchSessionState (ScratchSessionController& session, Replies& replies)
{
    session.pollPlaybackEnd();
    if (const auto snapshot = session.getSessionSnapshot())
        replies.broadcast ("SCRATCH_SESSION_STATE", snapshot->statePayload);
}

} // namespace quorvalen
