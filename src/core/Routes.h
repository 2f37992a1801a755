#pragma once

#include <juce_core/juce_core.h>
#include <cstddef>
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
};

/** One message type. A route without a handler names a type whose handler has
    not been built (it is refused as unhandled, its undo and transition hooks
    still run) or an outgoing type that only carries traits. */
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

    bool isUndoable() const noexcept { return ! undoLabel.empty(); }
    bool has (RouteTraits trait) const noexcept { return (traits & trait) != 0; }
};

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
