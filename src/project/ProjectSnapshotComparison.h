#pragma once

#include "project/ProjectState.h"

#include <set>
#include <vector>

/** Whether the live tree differs from the saved snapshot, settled one
    top-level node at a time: an edit under one track compares that track
    with its saved copy, not the whole document. The answer is the one a
    whole-tree isEquivalentTo would give: the root's type and properties, the
    number of top-level nodes and each of them in order.

    ProjectState's tree listener names each change; a change to the root's
    children (a track added, removed or moved, a load) compares every
    top-level node again. Changes made while the dirty flag is suspended are
    named too, so a later comparison still sees them. Thread: message. */
class quorvalen::ProjectState::SnapshotComparison
{
public:
    /** A property of `node`, or the children of `node`, changed. */
    void noteChange (const juce::ValueTree& root, const juce::ValueTree& node, bool childrenChanged);
    /** Compare everything at the next call of differs. */
    void markAllStale();
    /** The snapshot was just taken from the live tree: nothing differs. */
    void markEqual (const juce::ValueTree& root);

    bool differs (const juce::ValueTree& root, const juce::ValueTree& snapshot);

private:
    static bool rootPropertiesDiffer (const juce::ValueTree& root, const juce::ValueTree& snapshot);
    void compareChild (const juce::ValueTree& root, const juce::ValueTree& snapshot, int index);

    bool allStale = true;
    bool rootPropertiesStale = false;
    std::set<int> staleChildren;

    bool rootDiffers = false;      // type, properties or number of top-level nodes
    std::vector<char> childDiffers; // per top-level node, while the numbers match
    int differingChildren = 0;
};
