#pragma once

#include "project/ProjectState.h"

#include <juce_data_structures/juce_data_structures.h>

#include <string>
#include <vector>

namespace quorvalen::test
{

/** The keys of a JSON object in their order. */
inline std::vector<std::string> keysOf (const juce::var& object)
{
    std::vector<std::string> keys;
    if (auto* dynamic = object.getDynamicObject())
        for (const auto& property : dynamic->getProperties())
            keys.push_back (property.name.toString().toStdString());
    return keys;
}

/** A folder under the system temporary folder, removed with the object. */
struct TempFolder
{
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("quorvalen-project-test-" + juce::Uuid().toString());

    TempFolder() { folder.createDirectory(); }
    ~TempFolder() { folder.deleteRecursively(); }

    /** An (empty) file at the relative path, with its folders. */
    juce::File makeFile (const juce::String& relativePath) const
    {
        auto file = folder.getChildFile (relativePath);
        file.create();
        return file;
    }
};

/** Records every dirty callback. */
struct DirtyLog
{
    std::vector<std::pair<bool, ProjectState::DirtyReason>> calls;

    void attach (ProjectState& project)
    {
        project.setOnDirtyChanged ([this] (bool dirty, ProjectState::DirtyReason reason) { calls.emplace_back (dirty, reason); });
    }
};

/** Loads a copy of the project's own tree changed by `change`: the way a file
    brings in what no setter writes yet (stored scratch patterns). */
template <typename Change>
[[nodiscard]] juce::Result reloadWith (ProjectState& project, Change&& change)
{
    auto stored = project.getTree().createCopy();
    change (stored);
    return project.loadProjectTree (stored, {});
}

/** One undoable request: a transaction like the dispatcher's. */
template <typename Edit>
void inTransaction (ProjectState& project, const juce::String& label, Edit&& edit)
{
    project.beginUndoTransaction (label);
    edit();
    project.closeUndoTransaction();
}

/** A plugin slot with only its id and identifier set. */
inline PluginSlotSpec pluginSlot (const juce::String& slotId, const juce::String& identifier)
{
    PluginSlotSpec slot;
    slot.slotId = slotId;
    slot.identifier = identifier;
    return slot;
}

inline juce::var parseJson (const juce::String& text)
{
    return juce::JSON::parse (text);
}

} // namespace quorvalen::test
