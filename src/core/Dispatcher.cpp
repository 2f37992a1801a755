#include "core/DispatchContext.h"

#include "core/BridgeServer.h"
#include "core/Logger.h"

#include <juce_events/juce_events.h>

namespace quorvalen
{
namespace
{
void handlePing (DispatchContext& context)
{
    auto* pong = new juce::DynamicObject();
    pong->setProperty ("id", context.payload.getProperty ("id", juce::var()));
    context.bridge.broadcast ("PONG", juce::var (pong));
}
} // namespace

void dispatchBridgeMessage (DispatchContext& context)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (context.type == "PING")
    {
        handlePing (context);
        return;
    }

    logMessage (logWarn, "bridge", "unhandled message type: " + context.type);
}

} // namespace quorvalen
