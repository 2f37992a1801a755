#pragma once

#include "core/StringHash.h"
#include "project/ProjectState.h"

#include <unordered_map>
#include <vector>

/** The nodes of one type by id at one level of the document: the TRACK
    children of the project's root, or the CLIP children of its top-level
    nodes. Finding one costs one look-up rather than a walk over every track
    or clip; a load and every request that visits each track or clip once
    and looks each up by id stay linear.

    ProjectState's tree listener keeps it in step with the live tree, undo and
    redo included: a node of the type added or removed at its level, or a node
    added or removed at the top with the nodes it holds, is updated in place. A
    node's id rewritten, or the tree replaced, makes it stale, and the next
    look-up reads the document again. An id that more than one node holds is
    settled by a walk in document order, so the first of them is found.
    Thread: message. */
class quorvalen::ProjectState::NodeIndex
{
public:
    /** Where the indexed nodes lie below the project's root. */
    enum class Level
    {
        child,      // the root's children (tracks)
        grandChild  // their children (clips)
    };

    NodeIndex (const juce::ValueTree& projectRoot, const juce::Identifier& nodeType, Level nodeLevel)
        : root (projectRoot), type (nodeType), level (nodeLevel)
    {
    }

    /** The first node with the id in document order; invalid when none has it. */
    juce::ValueTree find (const juce::String& nodeId);

    // The tree listener's events, forwarded by ProjectState.
    void propertyChanged (const juce::ValueTree& node, const juce::Identifier& property);
    void childAdded (const juce::ValueTree& parent, const juce::ValueTree& child);
    void childRemoved (const juce::ValueTree& parent, const juce::ValueTree& child);
    void markStale();

private:
    juce::ValueTree scan (const juce::String& nodeId) const;
    void rebuildIfStale();
    void add (const juce::ValueTree& node);
    void remove (const juce::ValueTree& node);
    /** Whether `node`, a child of `parent` (or just removed from it), is of
        the indexed type at the indexed level. */
    bool isIndexedUnder (const juce::ValueTree& parent, const juce::ValueTree& node) const;
    /** Calls `visit` for each node of the type at the indexed level, in document order. */
    template <typename Visit>
    void forEachIndexedNodeInDocument (Visit&& visit) const;
    /** Calls `visit` for each indexed node a change of `child` under `parent` adds or removes. */
    template <typename Visit>
    void forEachIndexedNode (const juce::ValueTree& parent, const juce::ValueTree& child, Visit&& visit) const;

    const juce::ValueTree& root;
    const juce::Identifier type;
    const Level level;
    bool stale = true;
    std::unordered_map<juce::String, std::vector<juce::ValueTree>, StringHash> nodesById;
};
