#pragma once

#include "project/ProjectState.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

/** The MARKER children of the first MARKERS group, by id and by position, so a
    marker add or move settles in O(log n) (plus the markers within the
    spacing of the position) what reading every marker in document order
    would: the first marker with the id, and whether a marker of another id
    closer than minMarkerSpacingMs comes before it.

    ProjectState's tree listener keeps it in step with the live tree, undo and
    redo included: a marker appended, inserted, removed or given a new position
    is updated in place. Whatever else could change which markers the group
    holds (a MARKERS group added, removed or moved, a load, a marker's id
    rewritten, the group's children reordered) makes it stale, and the next
    look-up reads the group again. Thread: message. */
class quorvalen::ProjectState::MarkerIndex
{
public:
    explicit MarkerIndex (const juce::ValueTree& projectRoot) : root (projectRoot) {}

    /** What a document-order scan for an add or a move of `markerId` to
        `positionMs` meets first. */
    struct Lookup
    {
        /** The first marker with the id; invalid when none has it. */
        juce::ValueTree sameId;
        /** A marker of another id closer than minMarkerSpacingMs comes before
            `sameId` (or exists, when no marker has the id). */
        bool blocked = false;
    };
    Lookup find (const juce::String& markerId, double positionMs);

    /** The last marker with the id in document order; invalid when none has it. */
    juce::ValueTree findLast (const juce::String& markerId);

    // The tree listener's events, forwarded by ProjectState.
    void propertyChanged (const juce::ValueTree& node, const juce::Identifier& property);
    void childAdded (const juce::ValueTree& parent, const juce::ValueTree& child);
    void childRemoved (const juce::ValueTree& parent, const juce::ValueTree& child);
    void childOrderChanged (const juce::ValueTree& parent);
    void markStale();

private:
    using Order = std::int64_t;

    /** Gap between the document-order keys of neighbours after a rebuild and
        after an append, so undo can put a marker back between two others. */
    static constexpr Order orderStride = Order (1) << 20;

    struct Entry
    {
        juce::ValueTree node;
        juce::String id;
        double positionMs = 0.0;
    };

    void rebuildIfStale();
    /** A marker of the indexed group added or removed; false for anything
        else (a group added or removed under the root is checked on the way). */
    bool isIndexedMarkerChange (const juce::ValueTree& parent, const juce::ValueTree& child);
    void insert (Order order, const juce::ValueTree& node);
    void erase (std::map<Order, Entry>::iterator entry);
    std::map<Order, Entry>::iterator entryFor (const juce::ValueTree& node);
    /** The key of the nearest marker from `index` in `step` direction, other
        children skipped; empty when there is none, and `missing` set when it
        is not indexed. */
    std::optional<Order> neighbourOrder (int index, int step, bool& missing);
    void checkGroupStillFirst();

    const juce::ValueTree& root;
    juce::ValueTree group;
    bool stale = true;

    std::map<Order, Entry> entries;                              // document order
    std::unordered_map<juce::String, std::vector<Order>> ordersById;  // each sorted
    std::set<std::pair<double, Order>> byPosition;               // finite positions only
};
