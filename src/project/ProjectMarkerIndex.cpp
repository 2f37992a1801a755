// The marker index ProjectState keeps beside the live tree.

#include "project/ProjectMarkerIndex.h"

#include "project/ProjectIds.h"
#include "project/ProjectTreeUtils.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvalen
{
using namespace project_tree;

// Answers as a scan of the markers in document order would if it stopped at the first one that has
// the id or lies too close. `sameId` is the first marker with the id, or an invalid tree when
// there is none. `blocked` tells that a marker with another id, nearer than the spacing, comes
// before it.
ProjectState::MarkerIndex::Lookup ProjectState::MarkerIndex::find (const juce::String& markerId, double positionMs)
{
    rebuildIfStale();

    Lookup result;
    std::optional<Order> sameIdOrder;
    if (const auto ids = ordersById.find (markerId); ids != ordersById.end())
    {
        // The keys in each id's list ascend, so with duplicate ids the front is the first in the
        // document.
        sameIdOrder = ids->second.front();
        result.sameId = entries.at (*sameIdOrder).node;
    }

    // The window is a whole spacing wider on each side than the rule, so no
    // rounding can leave out a marker that the exact test (the one the
    // document-order scan used) accepts.
    const auto first = byPosition.lower_bound ({ positionMs - 2.0 * minMarkerSpacingMs, std::numeric_limits<Order>::min() });
    const auto last = positionMs + 2.0 * minMarkerSpacingMs;
    for (auto it = first; it != byPosition.end() && it->first <= last; ++it)
    {
        const auto& entry = entries.at (it->second);
        // The test is strict: a marker exactly `minMarkerSpacingMs` away does not block.
        // Duplicates of the searched id never block each other.
        if (entry.id == markerId || ! (std::abs (entry.positionMs - positionMs) < minMarkerSpacingMs))
            continue;
        // A close marker that comes after the one with the same id is ignored, since the scan
        // would have stopped before reaching it. With no such id, the first close marker blocks.
        if (! sameIdOrder || it->second < *sameIdOrder)
        {
            result.blocked = true;
            break;
        }
    }
    return result;
}

juce::ValueTree ProjectState::MarkerIndex::findLast (const juce::String& markerId)
{
    rebuildIfStale();
    const auto ids = ordersById.find (markerId);
    return ids != ordersById.end() ? entries.at (ids->second.back()).node : juce::ValueTree();
}

//==============================================================================
void ProjectState::MarkerIndex::propertyChanged (const juce::ValueTree& node, const juce::Identifier& property)
{
    // A stale index holds nothing to update; the next look-up reads the whole group again.
    if (stale || ! node.hasType (ProjectIds::MARKER) || node.getParent() != group)
        return;

    if (property == ProjectIds::id)
    {
        // The entry is still filed under the old id, which the node no longer carries, so
        // `entryFor` could not find it.
        markStale();
        return;
    }
    if (property != ProjectIds::positionMs)
        return;

    const auto entry = entryFor (node);
    if (entry == entries.end())
    {
        markStale();
        return;
    }
    const auto order = entry->first;
    auto& positionMs = entry->second.positionMs;
    // The old position is part of the set's key, so it has to go before the new one is stored.
    // Non-finite positions are never in the set: a NaN would break its ordering.
    if (std::isfinite (positionMs))
        byPosition.erase ({ positionMs, order });
    positionMs = readDouble (node, ProjectIds::positionMs, 0.0);
    if (std::isfinite (positionMs))
        byPosition.insert ({ positionMs, order });
}

// True only for a marker entering or leaving the indexed group. A change directly under the root
// is dealt with here and returns false, so callers have nothing left to do.
bool ProjectState::MarkerIndex::isIndexedMarkerChange (const juce::ValueTree& parent, const juce::ValueTree& child)
{
    if (stale)
        return false;
    if (parent == root)
    {
        // A group coming or going may change which group is the first.
        if (child.hasType (ProjectIds::MARKERS))
            checkGroupStillFirst();
        return false;
    }
    return parent == group && child.hasType (ProjectIds::MARKER);
}

void ProjectState::MarkerIndex::childAdded (const juce::ValueTree& parent, const juce::ValueTree& child)
{
    if (! isIndexedMarkerChange (parent, child))
        return;

    if (parent.getChild (parent.getNumChildren() - 1) == child)
    {
        // Appending takes the greatest key plus one stride, which leaves room for later insertions
        // between the two.
        insert (entries.empty() ? 0 : entries.rbegin()->first + orderStride, child);
        return;
    }

    // Put back between others (the undo of a removal): a key between its
    // neighbours' keys, or a fresh read when there is no room left.
    const auto index = parent.indexOf (child);
    bool missing = index < 0;
    const auto before = missing ? std::nullopt : neighbourOrder (index, -1, missing);
    const auto after = missing ? std::nullopt : neighbourOrder (index, 1, missing);
    // The new key is the middle of the gap: between neighbours at 0 and `orderStride` it is half a
    // stride. With only a following marker it lands one stride before that one, with only a
    // preceding marker one stride after.
    const Order low = before ? *before : (after ? *after - 2 * orderStride : 0);
    const Order high = after ? *after : low + 2 * orderStride;
    const Order order = low + (high - low) / 2;
    // Repeated insertions use up a gap: between keys 5 and 6 the middle is 5 again, equal to
    // `low`, so the index is read afresh with full strides.
    if (missing || order <= low || order >= high)
        markStale();
    else
        insert (order, child);
}

void ProjectState::MarkerIndex::childRemoved (const juce::ValueTree& parent, const juce::ValueTree& child)
{
    if (! isIndexedMarkerChange (parent, child))
        return;

    const auto entry = entryFor (child);
    if (entry == entries.end())
        markStale();
    else
        erase (entry);
}

void ProjectState::MarkerIndex::childOrderChanged (const juce::ValueTree& parent)
{
    if (stale)
        return;
    // Moved children no longer match their rising keys, so the group is read again.
    if (parent == root)
        checkGroupStillFirst();
    else if (parent == group)
        markStale();
}

void ProjectState::MarkerIndex::markStale()
{
    stale = true;
    group = {};
    entries.clear();
    ordersById.clear();
    byPosition.clear();
}

//==============================================================================
void ProjectState::MarkerIndex::rebuildIfStale()
{
    if (! stale)
        return;

    // Without a markers group the index is empty but up to date; a group added later differs from
    // the invalid `group` and makes it stale.
    stale = false;
    group = root.getChildWithName (ProjectIds::MARKERS);

    // Keys rise with the children, so each structure fills from its end.
    std::vector<std::pair<double, Order>> positions;
    positions.reserve ((size_t) group.getNumChildren());
    ordersById.reserve ((size_t) group.getNumChildren());
    Order order = 0;
    for (const auto& child : group)
    {
        if (child.hasType (ProjectIds::MARKER))
        {
            Entry entry { child, readText (child, ProjectIds::id), readDouble (child, ProjectIds::positionMs, 0.0) };
            ordersById[entry.id].push_back (order);
            if (std::isfinite (entry.positionMs))
                positions.emplace_back (entry.positionMs, order);
            entries.emplace_hint (entries.end(), order, std::move (entry));
        }
        // Children of other types use up a key too; only the rising order matters, not the gaps.
        order += orderStride;
    }
    // Document order need not be time order, so the pairs are sorted before they fill the set.
    std::sort (positions.begin(), positions.end());
    byPosition.insert (positions.begin(), positions.end());
}

void ProjectState::MarkerIndex::insert (Order order, const juce::ValueTree& node)
{
    Entry entry { node, readText (node, ProjectIds::id), readDouble (node, ProjectIds::positionMs, 0.0) };
    auto& orders = ordersById[entry.id];
    // Keeps the id's keys ascending, which `find` and `findLast` rely on when they take the front
    // and the back.
    orders.insert (std::upper_bound (orders.begin(), orders.end(), order), order);
    if (std::isfinite (entry.positionMs))
        byPosition.insert ({ entry.positionMs, order });
    entries.emplace (order, std::move (entry));
}

void ProjectState::MarkerIndex::erase (std::map<Order, Entry>::iterator entry)
{
    const auto order = entry->first;
    const auto& stored = entry->second;
    if (std::isfinite (stored.positionMs))
        byPosition.erase ({ stored.positionMs, order });

    const auto ids = ordersById.find (stored.id);
    ids->second.erase (std::find (ids->second.begin(), ids->second.end(), order));
    // An empty list must not stay: the look-ups take its front or back without checking.
    if (ids->second.empty())
        ordersById.erase (ids);
    // Last, because `stored` refers into this entry.
    entries.erase (entry);
}

std::map<ProjectState::MarkerIndex::Order, ProjectState::MarkerIndex::Entry>::iterator
ProjectState::MarkerIndex::entryFor (const juce::ValueTree& node)
{
    // A marker's id is what it was when indexed: a rewritten id makes the index stale.
    const auto ids = ordersById.find (readText (node, ProjectIds::id));
    if (ids == ordersById.end())
        return entries.end();
    // Several markers may share an id, so the node itself decides; tree equality means the same
    // underlying node, not equal contents.
    for (const auto order : ids->second)
        if (const auto entry = entries.find (order); entry != entries.end() && entry->second.node == node)
            return entry;
    return entries.end();
}

// Walks from `index` in direction `step` to the nearest marker, skipping other children. An empty
// result with `missing` untouched means no marker on that side; `missing` set means one is there
// but not indexed, and the caller gives up the index.
std::optional<ProjectState::MarkerIndex::Order> ProjectState::MarkerIndex::neighbourOrder (int index, int step, bool& missing)
{
    for (int i = index + step; i >= 0 && i < group.getNumChildren(); i += step)
    {
        const auto sibling = group.getChild (i);
        if (! sibling.hasType (ProjectIds::MARKER))
            continue;
        const auto entry = entryFor (sibling);
        if (entry == entries.end())
        {
            missing = true;
            return std::nullopt;
        }
        return entry->first;
    }
    return std::nullopt;
}

void ProjectState::MarkerIndex::checkGroupStillFirst()
{
    if (root.getChildWithName (ProjectIds::MARKERS) != group)
        markStale();
}

} // namespace quorvalen
