#include "scratch/ScratchSessionMessages.h"

#include "engine/scratch/ScratchSessionLink.h"
#include "scratch/ScratchSessionController.h"

namespace quorvalen
{

void broadcastScratchSessionState (ScratchSessionController& session, Replies& replies)
{
    // Every state message first lets the session handle an end it reached,
    // so the state never shows a source that already ran out as playing.
    session.pollPlaybackEnd();
    if (const auto snapshot = session.getSessionSnapshot())
        sendScratchSessionSnapshot (*snapshot, replies);
}

} // namespace quorvalen
