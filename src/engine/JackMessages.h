#pragma once

namespace quorvalen
{

/** Sends libjack's own error and information messages ("Cannot connect to
    server socket", "jack server is not running" …) to the log instead of the
    console, which then shows only the banner and the connection help.
    Idempotent. Thread: message, before the first device scan. */
void routeJackMessagesToLog();

} // namespace quorvalen
