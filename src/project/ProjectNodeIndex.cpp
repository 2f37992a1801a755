// The track and clip indexes ProjectState keeps beside the live tree.

#include "project/ProjectNodeIndex.h"

#include "project/ProjectIds.h"
#include "project/ProjectTreeUtils.h"

#include <algorithm>

namespace quorvalen
{
using namespace project_tree;

// Looks in the id map first and walks the document only for an id held twice. One track with id
// "a" is returned straight from its list; two tracks with that id go to scan.
juce::ValueTree ProjectState::NodeIndex::find (const juce::String& nodeId)
{
    rebuildIfStale();
    const auto found = nodesById.find (nodeId);
    if (found == nodesById.end())
        return {};
    // A list is in order of arrival, not document order: a node put back by undo ahead of its twin
    // still sits last in it. Only a single entry is sure to be the first.
    return found->second.size() == 1 ? found->second.front() : scan (nodeId);
}

template <typename Visit>
void ProjectState::NodeIndex::forEachIndexedNodeInDocument (Visit&& visit) const
{
    for (const auto& child : root)
    {
        if (level == Level::child)
        {
            if (child.hasType (type))
                visit (child);
            continue;
        }
        for (const auto& grandChild : child)
            if (grandChild.hasType (type))
                visit (grandChild);
    }
}

juce::ValueTree ProjectState::NodeIndex::scan (const juce::String& nodeId) const
{
    juce::ValueTree first;
    forEachIndexedNodeInDocument ([&] (const juce::ValueTree& node)
                                  {
                                      if (! first.isValid() && readText (node, ProjectIds::id) == nodeId)
                                          first = node;
                                  });
    return first;
}

// Reads the document again at the first look-up after a change that could not be followed, so
// several such changes in a row cost one walk.
void ProjectState::NodeIndex::rebuildIfStale()
{
    if (! stale)
        return;
    nodesById.clear();
    forEachIndexedNodeInDocument ([this] (const juce::ValueTree& node) { add (node); });
    stale = false;
}

void ProjectState::NodeIndex::add (const juce::ValueTree& node)
{
    nodesById[readText (node, ProjectIds::id)].push_back (node);
}

// Finds the list by the id the node carries now. This works because an id rewritten in place
// empties the map, so a listed node still has the id it was filed under.
void ProjectState::NodeIndex::remove (const juce::ValueTree& node)
{
    const auto found = nodesById.find (readText (node, ProjectIds::id));
    if (found == nodesById.end())
        return;
    auto& nodes = found->second;
    nodes.erase (std::remove (nodes.begin(), nodes.end(), node), nodes.end());
    // An empty list left behind would send a look-up of a removed id through the whole document.
    if (nodes.empty())
        nodesById.erase (found);
}

bool ProjectState::NodeIndex::isIndexedUnder (const juce::ValueTree& parent, const juce::ValueTree& node) const
{
    // The parent is passed in since a node just removed no longer has one of its own.
    return node.hasType (type) && (level == Level::child ? parent == root : parent.getParent() == root);
}

template <typename Visit>
void ProjectState::NodeIndex::forEachIndexedNode (const juce::ValueTree& parent, const juce::ValueTree& child,
                                                  Visit&& visit) const
{
    if (isIndexedUnder (parent, child))
    {
        visit (child);
    }
    else if (level == Level::grandChild && parent == root)
    {
        // A track that comes or goes brings one event for itself and none for its clips, so they
        // are visited here.
        for (const auto& grandChild : child)
            if (grandChild.hasType (type))
                visit (grandChild);
    }
}

void ProjectState::NodeIndex::childAdded (const juce::ValueTree& parent, const juce::ValueTree& child)
{
    // A stale index skips the event, as the next look-up reads the node from the document anyway.
    if (! stale)
        forEachIndexedNode (parent, child, [this] (const juce::ValueTree& node) { add (node); });
}

void ProjectState::NodeIndex::childRemoved (const juce::ValueTree& parent, const juce::ValueTree& child)
{
    if (! stale)
        forEachIndexedNode (parent, child, [this] (const juce::ValueTree& node) { remove (node); });
}

void ProjectState::NodeIndex::propertyChanged (const juce::ValueTree& node, const juce::Identifier& property)
{
    // The old id is gone by now, so the entry cannot be moved: read again.
    if (property == ProjectIds::id && isIndexedUnder (node.getParent(), node))
        markStale();
}

void ProjectState::NodeIndex::markStale()
{
    stale = true;
    nodesById.clear();
}

} // namespace quorvalen
