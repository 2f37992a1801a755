/*
 * Broadcasts a scratch session's snapshot as one or two messages.
 */
#include "engine/scratch/ScratchSessionLink.h"

#include "core/Replies.h"

namespace quorvalen
{

void sendScratchSessionSnapshot (const ScratchSessionSnapshot& snapshot, Replies& replies)
{
    // With a void payload no recording is announced, and only the state goes out.
    if (! snapshot.recordedPatternPayload.isVoid())
        replies.broadcast ("SCRATCH_PATTERN_RECORDED", snapshot.recordedPatternPayload);
    replies.broadcast ("SCRATCH_SESSION_STATE", snapshot.statePayload);
}

} // namespace quorvalen
