#pragma once

#include "project/ProjectState.h"

#include <unordered_map>
#include <vector>

/** The CLIP children of the project's top-level nodes by id, so finding a
    clip costs one look-up rather than a walk over every clip of the document.

    ProjectState's tree listener keeps it in step with the live tree, undo and
    redo included: a clip added or removed, or a node added or removed at the
    top with its clips, is updated in place. A clip's id rewritten, or the tree
    replaced, makes it stale, and the next look-up reads the document again.
    An id that more than one clip holds is settled by a walk in document order,
    as before the index, so the first of them is found. Thread: message. */
class quorvalen::ProjectState::ClipIndex
{
public:
    explicit ClipIndex (const juce::ValueTree& projectRoot) : root (projectRoot) {}

    /** The first clip with the id in document order; invalid when none has it. */
    juce::ValueTree find (const juce::String& clipId);

    // The tree listener's events, forwarded by ProjectState.
    void propertyChanged (const juce::ValueTree& node, const juce::Identifier& property);
    void childAdded (const juce::ValueTree& parent, const juce::ValueTree& child);
    void childRemoved (const juce::ValueTree& parent, const juce::ValueTree& child);
    void markStale();

private:
    juce::ValueTree scan (const juce::String& clipId) const;
    void rebuildIfStale();
    void add (const juce::ValueTree& clip);
    void remove (const juce::ValueTree& clip);
    /** Calls `visit` for each clip a change of `child` under `parent` adds or removes. */
    template <typename Visit>
    void forEachIndexedClip (const juce::ValueTree& parent, const juce::ValueTree& child, Visit&& visit) const;

    const juce::ValueTree& root;
    bool stale = true;
    std::unordered_map<juce::String, std::vector<juce::ValueTree>> nodesById;
};
