#pragma once

namespace quorvalen
{
struct Request;

/*  The session requests of the SCRATCH family. A malformed or stale request
    is logged (tag "scratch") and gets no reply; every change ends with the
    session's state (broadcastScratchSessionState). Thread: message. */

/** "SCRATCH_SESSION_OPEN" {protocolVersion, clipId | libraryItemId}: opens a
    session at once (closing any other), reports it "preparing" and queues
    its preparation; an unknown source leaves the session in error. */
void handleScratchSessionOpen (const Request& request);

/** "SCRATCH_SESSION_CLOSE" {protocolVersion, sessionId}: closes the open
    session of that id; nothing is sent. */
void handleScratchSessionClose (const Request& request);

/** "SCRATCH_SESSION_CONTROL" {protocolVersion, sessionId, action, …}. */
void handleScratchSessionControl (const Request& request);

} // namespace quorvalen
