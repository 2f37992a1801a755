#include "engine/JackMessages.h"

#include "core/Logger.h"

#include <jack/jack.h>

namespace quorvalen
{
namespace
{
// libjack calls these from whichever thread met the condition; the logger
// takes any thread.
void logJackError (const char* message)
{
    logMessage (logDebug, "audio", juce::String ("jack: ") + juce::String::fromUTF8 (message));
}

void logJackInfo (const char* message)
{
    logMessage (logDebug, "audio", juce::String ("jack: ") + juce::String::fromUTF8 (message));
}
} // namespace

void routeJackMessagesToLog()
{
    // A missing server is an ordinary state here (no JACK on this machine), so
    // its errors are DEBUG detail; the engine logs the outcome of each open.
    jack_set_error_function (logJackError);
    jack_set_info_function (logJackInfo);
}

} // namespace quorvalen
