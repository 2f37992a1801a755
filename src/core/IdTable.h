#pragma once

#include "core/StringHash.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace quorvalen
{

/** Values by id in one array, with linear probing: a look-up reads the one
    slot that holds the id's hash, its text and its value (and its
    neighbours, on the same or the next cache line), where a
    std::unordered_map reads a bucket and then nodes scattered over the heap.
    In a table of a hundred thousand track ids each scattered read is a cache
    miss, so a walk that looks up every track once would cost more per track
    the bigger the project. For small values read often, by id.

    Every slot from an id's home slot to its own is in use (removal shifts
    the slots behind it back), so a look-up stops at the first free slot. A
    reference or pointer into the table is valid until the next insertion or
    removal. Thread: the owner's, one at a time. */
template <typename Value>
class IdTable
{
public:
    /** The value of the id, default-made when the table had none; `second` tells which. */
    std::pair<Value*, bool> tryEmplace (const juce::String& id)
    {
        if ((count + 1) * maxLoadDenominator > slots.size() * maxLoadNumerator)
            grow();
        const auto hash = StringHash() (id);
        auto index = hash & mask();
        for (; slots[index].used; index = (index + 1) & mask())
            if (holds (slots[index], hash, id))
                return { &slots[index].value, false };
        auto& slot = slots[index];
        slot.used = true;
        slot.hash = hash;
        slot.id = id;
        slot.value = Value();
        ++count;
        return { &slot.value, true };
    }

    /** Null when the table does not hold the id. */
    Value* find (const juce::String& id)
    {
        const auto index = indexOf (id);
        return index < slots.size() ? &slots[index].value : nullptr;
    }

    const Value* find (const juce::String& id) const { return const_cast<IdTable&> (*this).find (id); }

    /** True when the table held the id. */
    bool erase (const juce::String& id)
    {
        auto gap = indexOf (id);
        if (gap >= slots.size())
            return false;
        // Each slot after the gap whose home is not between the gap and the
        // slot moves back into the gap, so no run of used slots breaks.
        for (auto next = (gap + 1) & mask(); slots[next].used; next = (next + 1) & mask())
        {
            const auto home = slots[next].hash & mask();
            const bool homeAfterGap = gap <= next ? (gap < home && home <= next) : (gap < home || home <= next);
            if (homeAfterGap)
                continue;
            slots[gap] = std::move (slots[next]);
            gap = next;
        }
        slots[gap] = Slot();
        --count;
        return true;
    }

    /** Starts reading the id's slot into the cache and returns at once: a
        walk that knows which ids come next asks for a few ahead, so their
        misses overlap rather than follow one another. */
    void prefetch (const juce::String& id) const
    {
        if (! slots.empty())
            __builtin_prefetch (&slots[StringHash() (id) & mask()]);
    }

    size_t size() const noexcept { return count; }

    void clear()
    {
        slots.clear();
        count = 0;
    }

private:
    struct Slot
    {
        size_t hash = 0;
        juce::String id;
        Value value {};
        bool used = false;
    };

    // At most 3/4 of the slots in use: a look-up probes a short run.
    static constexpr size_t maxLoadNumerator = 3, maxLoadDenominator = 4;
    static constexpr size_t firstCapacity = 16;

    size_t mask() const noexcept { return slots.size() - 1; }

    static bool holds (const Slot& slot, size_t hash, const juce::String& id) noexcept
    {
        // Ids copied from one another share their text: no need to read it.
        return slot.hash == hash
            && (slot.id.getCharPointer().getAddress() == id.getCharPointer().getAddress() || slot.id == id);
    }

    /** The id's slot, or slots.size() when the table does not hold it. */
    size_t indexOf (const juce::String& id) const
    {
        if (count == 0)
            return slots.size();
        const auto hash = StringHash() (id);
        for (auto index = hash & mask(); slots[index].used; index = (index + 1) & mask())
            if (holds (slots[index], hash, id))
                return index;
        return slots.size();
    }

    /** Twice the slots (a power of two), every entry moved to its place among them. */
    void grow()
    {
        std::vector<Slot> previous (slots.empty() ? firstCapacity : slots.size() * 2);
        previous.swap (slots);
        for (auto& slot : previous)
        {
            if (! slot.used)
                continue;
            auto index = slot.hash & mask();
            while (slots[index].used)
                index = (index + 1) & mask();
            slots[index] = std::move (slot);
        }
    }

    std::vector<Slot> slots;  // empty, or a power of two of them
    size_t count = 0;
};

} // namespace quorvalen
