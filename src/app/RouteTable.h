#pragma once

#include "core/Routes.h"

#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvalen
{

/** Every message type the backend knows, looked up once per request.
    Built at start-up from the families' own route lists. Immutable afterwards,
    so any thread may read it. */
class RouteTable
{
public:
    struct Entry
    {
        const Route* route = nullptr;
        std::string_view family;
    };

    /** Throws std::logic_error when two routes claim one type or a route's
        arrival line is malformed. */
    explicit RouteTable (const std::vector<RouteFamily>& families);

    /** Null for a type no family knows. */
    const Entry* find (const juce::String& type) const;

    /** Types carrying the trait, in no particular order. */
    juce::StringArray typesWith (RouteTraits trait) const;
    /** Every undoable type, each once. */
    juce::StringArray undoableTypes() const;

    const std::vector<RouteFamily>& getFamilies() const noexcept { return families; }

private:
    std::vector<RouteFamily> families;
    std::unordered_map<juce::String, Entry> entries;
};

/** The families in the backend's request chain. */
std::vector<RouteFamily> backendRouteFamilies();

/** The table the running backend dispatches with, built on first use. Throws
    when the families claim a type twice. */
const RouteTable& backendRoutes();

} // namespace quorvalen
