#include "app/Dispatcher.h"

#include "app/RouteTable.h"
#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/Replies.h"
#include "core/RequestHold.h"
#include "core/Services.h"
#include "project/EditHistory.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectState.h"
#include "project/TransitionSync.h"

#include <juce_events/juce_events.h>

namespace quorvalen
{
namespace
{
// Every authenticated client hears the answer, not only the one that asked.
void answerPing (const Request& request)
{
    auto* pong = new juce::DynamicObject();
    pong->setProperty ("id", request.payload.getProperty ("id", 0));
    request.replies.broadcast ("PONG", juce::var (pong));
}

void logArrival (const Route& route, const juce::var& payload, const juce::String& idAsRead)
{
    if (! route.arrivalLine.empty())
        logMessage (route.arrivalLevel, route.arrivalTag, formatArrivalLine (route, payload, idAsRead));
}

/** The arrival line, the id read and the handler, in that order unless the
    line shows the id as read: it then follows the read and its warning. */
void runHandler (const Route& route, const Request& request)
{
    if (route.idField.empty())
    {
        logArrival (route, request.payload, {});
        route.handle (request);
        return;
    }

    const bool lineShowsId = arrivalLineShowsId (route);
    if (! lineShowsId)
        logArrival (route, request.payload, {});

    const auto id = readRequiredNonEmptyString (request.payload, std::string (route.idField).c_str());
    if (lineShowsId)
        logArrival (route, request.payload, id.value_or (juce::String()));

    if (id)
        route.handle (Request { request.type, request.payload, request.services, request.replies, *id });
}

void broadcastEngineError (Replies& replies, const juce::String& type, const juce::String& message)
{
    auto* error = new juce::DynamicObject();
    error->setProperty ("message", message);
    error->setProperty ("context", type);
    replies.broadcast ("ENGINE_ERROR", juce::var (error));
}
} // namespace

void runRequestGuarded (Replies& replies, const juce::String& type, const std::function<void()>& dispatch)
{
    try
    {
        dispatch();
    }
    catch (const std::exception& e)
    {
        const auto message = juce::String::fromUTF8 (e.what());
        logMessage (logError, "bridge", "handler threw for type=" + clientText (type) + ": " + message + " \xe2\x80\x94 engine kept alive");
        broadcastEngineError (replies, type, message);
    }
    catch (...)
    {
        logMessage (logError, "bridge", "handler threw unknown exception for type=" + clientText (type) + " \xe2\x80\x94 engine kept alive");
        broadcastEngineError (replies, type, "Unknown engine error");
    }
}

void dispatchRequest (const RouteTable& routes, const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (request.type == "PING")
    {
        answerPing (request);
        return;
    }

    auto& services = request.services;
    const auto* entry = routes.find (request.type);
    const auto* route = entry != nullptr ? entry->route : nullptr;
    // A type whose handler is not built changes nothing, so it must not open
    // an undo step: an empty step would also end the edit series before it
    // (the next drag step of a gesture would become a step of its own). The
    // frontend still hears the undo state after it, as after every undoable type.
    const auto* editRoute = route != nullptr && route->handle != nullptr ? route : nullptr;

    beginEditForRequest (editRoute, request.payload, services.project);
    const bool checksTransitions = route != nullptr && route->has (affectsTransitions);
    std::optional<ProjectState::TransitionWatch> transitionWatch;
    if (checksTransitions)
        transitionWatch.emplace (services.project);

    // A type no family knows may be one the MIDI monitor answers for itself.
    if ((route == nullptr || route->has (runsMidiMonitorHook)) && services.midiMonitorHook)
        services.midiMonitorHook();

    if (route != nullptr && route->handle != nullptr)
        runHandler (*route, request);
    else
        logMessage (logWarn, "bridge", "unhandled message type: " + clientText (request.type));

    // Only reached when the handler returned normally: a throw skips these.
    endEditForRequest (editRoute, request.payload);
    if (transitionWatch)
        finishTransitionAffectingEdit (services.clips, services.project, request.replies, services.currentProjectPath,
                                       transitionWatch->take());

    if (route != nullptr && (route->isUndoable() || route->has (refreshesUndoState)))
        broadcastEditUndoState (services.project, request.replies);
}

BridgeMessageHandler makeBridgeMessageHandler (const RouteTable& routes, Services& services)
{
    return [&routes, &services] (BridgeServer& bridge, const juce::String& type, const juce::var& payload)
    {
        auto run = [&routes, &services, &bridge, type, payload]
        { runRequestGuarded (bridge, type, [&] { dispatchRequest (routes, Request { type, payload, services, bridge }); }); };

        // While a load is read on the pool the rest waits for it, in order;
        // "PING" says the backend is alive meanwhile.
        if (services.requestHold.isHolding() && type != "PING")
            services.requestHold.defer (std::move (run));
        else
            run();
    };
}

} // namespace quorvalen
