/*
 * Gathers the route lists of all backend families into one hash map from message type to route and
 * family name. The constructor checks each route while filling the map, so a malformed or doubly
 * claimed type stops construction with an exception. Afterwards lookups and the trait queries only
 * read that map.
 */
#include "app/RouteTable.h"

#include "engine/EngineRoutes.h"
#include "library/LibraryRoutes.h"
#include "midi/MidiRoutes.h"
#include "mixdown/MixdownRoutes.h"
#include "plugins/PluginRoutes.h"
#include "project/ProjectRoutes.h"
#include "recording/RecordRoutes.h"
#include "scratch/ScratchRoutes.h"
#include "stems/StemRoutes.h"

#include <stdexcept>

namespace quorvalen
{
RouteTable::RouteTable (const std::vector<RouteFamily>& familiesToUse)
    : families (familiesToUse)
{
    // Walks the member, not the parameter: entries keep each route's address, and the argument may
    // be a temporary, as in backendRoutes.
    for (const auto& family : families)
    {
        for (const auto& route : family)
        {
            const auto type = toJuceString (route.type);
            if (const auto problem = arrivalLineProblem (route); ! problem.empty())
                throw std::logic_error ("message type " + type.toStdString() + ": " + problem);
            // A failed emplace leaves the earlier entry in place, so the message can name the
            // first claimant; a family repeating its own type is named twice.
            if (! entries.emplace (type, Entry { &route, family.name }).second)
                throw std::logic_error ("message type " + type.toStdString() + " is claimed by the "
                                        + std::string (entries.at (type).family) + " and the "
                                        + std::string (family.name) + " families");
        }
    }
}

const RouteTable::Entry* RouteTable::find (const juce::String& type) const
{
    const auto it = entries.find (type);
    return it != entries.end() ? &it->second : nullptr;
}

juce::StringArray RouteTable::typesWith (RouteTraits trait) const
{
    juce::StringArray types;
    for (const auto& [type, entry] : entries)
        if (entry.route->has (trait))
            types.add (type);
    return types;
}

juce::StringArray RouteTable::undoableTypes() const
{
    juce::StringArray types;
    for (const auto& [type, entry] : entries)
        if (entry.route->isUndoable())
            types.add (type);
    return types;
}

// Order doesn't affect lookups, only which family a duplicate-type error names first.
std::vector<RouteFamily> backendRouteFamilies()
{
    return {
        clipRoutes(),
        libraryRoutes(),
        transportRoutes(),
        previewRoutes(),
        scratchRoutes(),
        recordRoutes(),
        trackRoutes(),
        beatRepeatRoutes(),
        pluginRoutes(),
        projectSettingsRoutes(),
        waveformRoutes(),
        projectRoutes(),
        markerRoutes(),
        audioRoutes(),
        midiRoutes(),
        mixdownRoutes(),
        stemRoutes(),
        editRoutes(),
        transitionRoutes(),
    };
}

const RouteTable& backendRoutes()
{
    // If construction throws, the static stays uninitialised and the next call tries again.
    static const RouteTable table (backendRouteFamilies());
    return table;
}

} // namespace quorvalen
