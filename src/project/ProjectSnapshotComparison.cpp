// The dirty comparison ProjectState keeps beside the live tree.

#include "project/ProjectSnapshotComparison.h"

namespace quorvalen
{

void ProjectState::SnapshotComparison::noteChange (const juce::ValueTree& root, const juce::ValueTree& node,
                                                   bool childrenChanged)
{
    // When everything is stale a finer mark adds nothing, and staleChildren stays empty until
    // differs has run.
    if (allStale)
        return;
    if (node == root)
    {
        // Flags are kept by position, so after an insertion, removal or move under the root they
        // no longer belong to the nodes at their index.
        if (childrenChanged)
            markAllStale();
        else
            rootPropertiesStale = true;
        return;
    }

    auto topLevel = node;
    // Climbs to the ancestor directly below the root: a change in a clip marks the track that
    // holds it. A node outside the root runs out of parents, gets index -1 and makes everything
    // stale.
    for (auto parent = topLevel.getParent(); parent.isValid() && parent != root; parent = topLevel.getParent())
        topLevel = parent;
    const auto index = topLevel.getParent() == root ? root.indexOf (topLevel) : -1;
    if (index < 0)
        markAllStale();
    else
        staleChildren.insert (index);
}

void ProjectState::SnapshotComparison::markAllStale()
{
    allStale = true;
    rootPropertiesStale = false;
    staleChildren.clear();
}

void ProjectState::SnapshotComparison::markEqual (const juce::ValueTree& root)
{
    // Clears the finer marks; the next line then takes the stale flag itself back.
    markAllStale();
    allStale = false;
    rootDiffers = false;
    childDiffers.assign (static_cast<size_t> (root.getNumChildren()), 0);
    differingChildren = 0;
}

bool ProjectState::SnapshotComparison::rootPropertiesDiffer (const juce::ValueTree& root, const juce::ValueTree& snapshot)
{
    // Copies without children compare only what the root itself holds.
    juce::ValueTree live (root.getType());
    live.copyPropertiesFrom (root, nullptr);
    juce::ValueTree saved (snapshot.getType());
    saved.copyPropertiesFrom (snapshot, nullptr);
    return ! live.isEquivalentTo (saved);
}

void ProjectState::SnapshotComparison::compareChild (const juce::ValueTree& root, const juce::ValueTree& snapshot,
                                                     int index)
{
    auto& flag = childDiffers[static_cast<size_t> (index)];
    const char now = root.getChild (index).isEquivalentTo (snapshot.getChild (index)) ? 0 : 1;
    // Adds only the change of this flag: 0 to 1 counts one up, 1 to 0 one down, and an unchanged
    // flag adds 0. The answer then needs no pass over all the flags.
    differingChildren += now - flag;
    flag = now;
}

bool ProjectState::SnapshotComparison::differs (const juce::ValueTree& root, const juce::ValueTree& snapshot)
{
    if (! snapshot.isValid())
    {
        // Everything stays stale, so the first call with a valid snapshot compares the whole
        // document.
        markAllStale();
        return true;
    }

    const bool countsMatch = root.getNumChildren() == snapshot.getNumChildren();
    if (allStale)
    {
        allStale = false;
        rootPropertiesStale = true;
        staleChildren.clear();
        // With unequal numbers of children there is nothing to pair up: the flags stay empty and
        // rootDiffers alone carries the answer.
        childDiffers.assign (countsMatch ? static_cast<size_t> (root.getNumChildren()) : 0, 0);
        differingChildren = 0;
        for (int i = 0; i < static_cast<int> (childDiffers.size()); ++i)
            compareChild (root, snapshot, i);
    }
    else
    {
        // Without a root-level change the numbers of top-level nodes stay
        // as they were at the last full comparison.
        for (const auto index : staleChildren)
            if (index < static_cast<int> (childDiffers.size()))
                compareChild (root, snapshot, index);
        staleChildren.clear();
    }

    if (rootPropertiesStale)
    {
        rootDiffers = ! countsMatch || rootPropertiesDiffer (root, snapshot);
        rootPropertiesStale = false;
    }
    return rootDiffers || differingChildren > 0;
}

} // namespace quorvalen
