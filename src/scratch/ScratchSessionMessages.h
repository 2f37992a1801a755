#pragma once

namespace quorvalen
{
class Replies;
class ScratchSessionController;

/** What every change of the scratch session ends with: lets the session handle
    a source or backing that reached its end, announces a finished recording
    ("SCRATCH_PATTERN_RECORDED"), then sends "SCRATCH_SESSION_STATE". Sends
    nothing while no session is open. Thread: message. */
void broadcastScratchSessionState (ScratchSessionController& session, Replies& replies);

} // namespace quorvalen
