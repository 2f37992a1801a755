// The clip index ProjectState keeps beside the live tree.

#include "project/ProjectClipIndex.h"

#include "project/ProjectIds.h"
#include "project/ProjectTreeUtils.h"

#include <algorithm>

namespace quorvalen
{
using namespace project_tree;

juce::ValueTree ProjectState::ClipIndex::find (const juce::String& clipId)
{
    // Has to come first: a stale index is empty and would report every clip as missing.
    rebuildIfStale();
    const auto found = nodesById.find (clipId);
    if (found == nodesById.end())
        return {};
    // The nodes of one id are stored in the order they were added, not in document order. A first
    // clip removed and brought back by undo sits last in the list, so a shared id needs the walk.
    return found->second.size() == 1 ? found->second.front() : scan (clipId);
}

juce::ValueTree ProjectState::ClipIndex::scan (const juce::String& clipId) const
{
    for (const auto& parent : root)
        for (const auto& child : parent)
            if (child.hasType (ProjectIds::CLIP) && readText (child, ProjectIds::id) == clipId)
                return child;
    return {};
}

void ProjectState::ClipIndex::rebuildIfStale()
{
    if (! stale)
        return;
    nodesById.clear();
    for (const auto& parent : root)
        for (const auto& child : parent)
            if (child.hasType (ProjectIds::CLIP))
                add (child);
    stale = false;
}

void ProjectState::ClipIndex::add (const juce::ValueTree& clip)
{
    nodesById[readText (clip, ProjectIds::id)].push_back (clip);
}

void ProjectState::ClipIndex::remove (const juce::ValueTree& clip)
{
    // The node's current id is still the key it was stored under, because a changed id makes the
    // whole index stale.
    const auto found = nodesById.find (readText (clip, ProjectIds::id));
    if (found == nodesById.end())
        return;
    auto& nodes = found->second;
    // ValueTree equality means the same node, not equal contents, so another clip with this id
    // stays.
    nodes.erase (std::remove (nodes.begin(), nodes.end(), clip), nodes.end());
    // An empty list left behind would send find on a needless walk.
    if (nodes.empty())
        nodesById.erase (found);
}

template <typename Visit>
void ProjectState::ClipIndex::forEachIndexedClip (const juce::ValueTree& parent, const juce::ValueTree& child,
                                                  Visit&& visit) const
{
    // A whole top-level node came or went, so its clips are visited one by one.
    if (parent == root)
    {
        for (const auto& grandChild : child)
            if (grandChild.hasType (ProjectIds::CLIP))
                visit (grandChild);
    }
    else if (child.hasType (ProjectIds::CLIP) && parent.getParent() == root)
    {
        // A clip nested any deeper is not indexed, just as scan would not find it.
        visit (child);
    }
}

void ProjectState::ClipIndex::childAdded (const juce::ValueTree& parent, const juce::ValueTree& child)
{
    // While stale there is nothing to update: the next look-up reads the whole document, this
    // change included.
    if (! stale)
        forEachIndexedClip (parent, child, [this] (const juce::ValueTree& clip) { add (clip); });
}

void ProjectState::ClipIndex::childRemoved (const juce::ValueTree& parent, const juce::ValueTree& child)
{
    if (! stale)
        forEachIndexedClip (parent, child, [this] (const juce::ValueTree& clip) { remove (clip); });
}

void ProjectState::ClipIndex::propertyChanged (const juce::ValueTree& node, const juce::Identifier& property)
{
    // The old id is gone by now, so the entry cannot be moved: read again.
    if (property == ProjectIds::id && node.hasType (ProjectIds::CLIP) && node.getParent().getParent() == root)
        markStale();
}

void ProjectState::ClipIndex::markStale()
{
    stale = true;
    // Also lets go of the handles, which would otherwise keep the nodes of a replaced tree alive.
    nodesById.clear();
}

} // namespace quorvalen
