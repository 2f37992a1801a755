#pragma once

#include "core/Logger.h"

#include <juce_core/juce_core.h>
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvalen
{
class Replies;
struct Services;

/** One request as a handler sees it. Thread: message. */
struct Request
{
    const juce::String& type;
    const juce::var& payload;
    Services& services;  // the owners a handler may call (the app owns them)
    Replies& replies;    // what the frontend hears
    /** What the request acts on, when its route names an id field: read by
        the dispatcher and never empty, since the handler runs only with one.
        Empty for every other route. */
    juce::String id {};
};

/** Handlers reject bad requests themselves (a reader's warning, a failure
    reply or nothing) and throw only for faults; the request guard reports those. */
using RequestHandler = void (*) (const Request&);

/** What the dispatcher and its hooks need to know of a type besides its handler. */
enum RouteTraits : unsigned
{
    noTraits = 0,
    /** The request may move, shorten, remove or re-time clips: transitions are
        checked afterwards. */
    affectsTransitions = 1u << 0,
    /** Sent by the backend several times a second: broadcasts are not logged
        one by one. */
    periodicTelemetry = 1u << 1,
    /** Not undoable itself, but the undo history looks different afterwards:
        "EDIT_UNDO_STATE" follows. */
    refreshesUndoState = 1u << 2,
    /** The MIDI monitor's hook (Services::midiMonitorHook) runs before the
        handler, so the monitor drives the engine the request may act on. */
    runsMidiMonitorHook = 1u << 3,
};

/** One message type. A route without a handler names a type whose handler has
    not been built (it is refused as unhandled and opens no undo step; its
    transition check and undo-state broadcast still run) or an outgoing type
    that only carries traits. */
struct Route
{
    std::string_view type;                // "CLIP_MOVE"
    RequestHandler handle = nullptr;
    std::string_view undoLabel {};        // "Move clip"; empty: not undoable
    /** What rapid edits of one target have in common, for undo coalescing:
        payload fields joined by '/' ("trackId/paramId"); "_" is the one
        target of a project-wide setting; empty: never coalesces by time. */
    std::string_view coalesceKey {};
    unsigned traits = noTraits;
    /** The payload field naming what the request acts on ("clipId"). The
        dispatcher reads it as a required non-empty string (the reader warns
        when it is not one) and runs the handler only with it, as Request::id.
        Empty: the handler reads its own fields. */
    std::string_view idField {};
    /** The line logged (under "bridge" unless the route names another tag) as
        the request arrives, before its handler runs; empty: the handler logs
        its own, or none. It is "recv " and the type, then text in which
        {field} stands for the payload field as sent (empty when absent, 1 or
        0 for a boolean, cut like any client text), {field|text} for the same
        with `text` when that is empty, and {id} for the id as the dispatcher
        read it (empty when refused: such a line follows the reader's warning,
        any other line comes before it). */
    std::string_view arrivalLine {};
    LogLevel arrivalLevel = logInfo;
    const char* arrivalTag = "bridge";

    bool isUndoable() const noexcept { return ! undoLabel.empty(); }
    bool has (RouteTraits trait) const noexcept { return (traits & trait) != 0; }

    /** This route with `more` traits besides its own. */
    constexpr Route withTraits (unsigned more) const noexcept
    {
        auto route = *this;
        route.traits |= more;
        return route;
    }

    /** This route with its handler taking the id from `field`. */
    constexpr Route withId (std::string_view field) const noexcept
    {
        auto route = *this;
        route.idField = field;
        return route;
    }

    /** This route with its arrival line written by the dispatcher. */
    constexpr Route logging (LogLevel level, std::string_view line, const char* tag = "bridge") const noexcept
    {
        auto route = *this;
        route.arrivalLevel = level;
        route.arrivalLine = line;
        route.arrivalTag = tag;
        return route;
    }
};

/** Why the route's arrival line could not be written (a line that does not
    start with its type, an unclosed or empty placeholder, {id} without an id
    field), or empty when it can. */
std::string arrivalLineProblem (const Route& route);

/** Whether the arrival line shows the id as read, and so follows the read. */
bool arrivalLineShowsId (const Route& route);

/** The route's arrival line for this payload, with `idAsRead` for {id}. */
juce::String formatArrivalLine (const Route& route, const juce::var& payload, const juce::String& idAsRead);

/** A family's routes, exported next to its handlers. */
struct RouteFamily
{
    std::string_view name;  // "CLIP"
    const Route* first = nullptr;
    std::size_t count = 0;

    const Route* begin() const noexcept { return first; }
    const Route* end() const noexcept { return first + count; }
};

/** A route's text (type, label, key) as a JUCE string. */
inline juce::String toJuceString (std::string_view text)
{
    return juce::String::fromUTF8 (text.data(), (int) text.size());
}

template <std::size_t size>
constexpr RouteFamily makeRouteFamily (std::string_view name, const Route (&routes)[size]) noexcept
{
    return { name, routes, size };
}

} // namespace quorvalen
