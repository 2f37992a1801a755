#pragma once

#include "core/BridgeServer.h"
#include "core/Routes.h"

#include <functional>

namespace quorvalen
{
class Replies;
class RouteTable;

/** Runs one request's dispatch. An exception from it is logged, reported to
    every client as "ENGINE_ERROR" {message, context} and goes no further: one
    failing request never ends the backend. Edits made before the throw stay.
    Thread: message. */
void runRequestGuarded (Replies& replies, const juce::String& type, const std::function<void()>& dispatch);

/** Routes one request to the handler of its type, after the route's arrival
    line and with its id read (a handler whose id is missing does not run),
    with the hooks around it: undo grouping before and after, the transition
    check after a request that
    may re-time clips, and "EDIT_UNDO_STATE" after every undoable request or one
    that changes the undo history, whether or not the handler accepted it. A
    type no family knows is logged and otherwise runs only the hooks; "PING"
    is answered with "PONG" and runs none. Exceptions from handlers pass
    through, and the hooks after the handler then do not run. Thread: message. */
void dispatchRequest (const RouteTable& routes, const Request& request);

/** What the bridge runs for every request it hands to the message thread:
    dispatchRequest inside the guard that turns a throw into "ENGINE_ERROR".
    The table and the services must outlive the bridge. */
BridgeMessageHandler makeBridgeMessageHandler (const RouteTable& routes, Services& services);

} // namespace quorvalen
