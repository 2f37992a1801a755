#pragma once

namespace quorvalen
{
struct Request;

/** "SCRATCH_BACKING_PREPARE": a backing of the requested tracks for the
    session, rendered on a long job (ScratchBackingJob). Thread: message. */
void handleScratchBackingPrepare (const Request& request);
/** "SCRATCH_BACKING_CLEAR": the session's backing dropped. Thread: message. */
void handleScratchBackingClear (const Request& request);

} // namespace quorvalen
