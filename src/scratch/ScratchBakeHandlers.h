#pragma once

namespace quorvalen
{
struct Request;

/** "SCRATCH_SAVE_AS_SAMPLE": stores the pattern, then bakes it over the
    session's prepared source on the render lane; the take joins the library
    in an undo step of its own ("Save scratch") once back on the message
    thread. Thread: message. */
void handleScratchSaveAsSample (const Request& request);

} // namespace quorvalen
