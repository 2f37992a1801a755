#include "core/DispatchContext.h"

#include "core/BridgeServer.h"
#include "core/Logger.h"
#include "core/RequestFamilies.h"

#include <juce_events/juce_events.h>

namespace quorvalen
{
namespace
{
void handlePing (DispatchContext& context)
{
    auto* pong = new juce::DynamicObject();
    pong->setProperty ("id", context.payload.getProperty ("id", 0));
    context.bridge.broadcast ("PONG", juce::var (pong));
}

using DispatchStep = bool (*) (DispatchContext&);

// Each family is offered the request in this order; the first that takes it ends the chain.
constexpr DispatchStep dispatchChain[] = {
    dispatchAudioMessages,
};
} // namespace

LongJobFlags& longJobFlags()
{
    static LongJobFlags flags;
    return flags;
}

void cancelLongJobs()
{
    auto& flags = longJobFlags();
    flags.mixdownCancel.store (true);
    flags.stemJobCancel.store (true);
}

juce::String payloadFieldText (const juce::var& payload, const char* field)
{
    const auto value = payload.getProperty (field, juce::var());
    if (value.isBool())
        return static_cast<bool> (value) ? "1" : "0";
    return value.isVoid() || value.isUndefined() ? juce::String() : value.toString();
}

void dispatchBridgeMessage (DispatchContext& context)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (context.type == "PING")
    {
        handlePing (context);
        return;
    }

    bool handled = false;
    for (auto step : dispatchChain)
        if ((handled = step (context)))
            break;

    if (! handled)
        logMessage (logWarn, "bridge", "unhandled message type: " + context.type);
}

} // namespace quorvalen
