#pragma once

#include "project/ProjectState.h"
#include "project/ProjectIds.h"

/** Looks library items up by id with the first-match rule. A single look-up
    scans LIBRARY; a payload build indexes it once, since it asks for every
    clip's item. Lives only for one call. Thread: message. */
class quorvalen::ProjectState::LibraryIndex
{
public:
    enum class Mode { scan, indexed };

    LibraryIndex (juce::ValueTree libraryNode, Mode mode) : library (std::move (libraryNode))
    {
        if (mode != Mode::indexed)
            return;
        byId.emplace();
        for (const auto& child : library)
        {
            const auto childId = child.getProperty (ProjectIds::id).toString();
            if (! byId->contains (childId))
                byId->set (childId, child);
        }
    }

    juce::ValueTree find (const juce::String& itemId) const
    {
        if (byId)
            return byId->contains (itemId) ? (*byId)[itemId] : juce::ValueTree();
        return library.getChildWithProperty (ProjectIds::id, itemId);
    }

    bool hasLibrary() const { return library.isValid(); }

private:
    juce::ValueTree library;
    std::optional<juce::HashMap<juce::String, juce::ValueTree>> byId;
};
