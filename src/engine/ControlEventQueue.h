#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <type_traits>

namespace quorvalen
{

/** A bounded queue of control events (jog ticks, touches, crossfader moves)
    from the message thread and device threads to the audio thread.

    The newest events matter most to a hand on a platter, so a full queue makes
    room by dropping its oldest event, never the one being pushed; every drop
    is counted (`getNumDropped`, for a message-thread timer to report).

    Storage is fixed at construction. Each slot carries a sequence number that
    says whose turn it is: free for the push of position p when it equals p,
    holding that push's event when it equals p + 1, free for the push one lap
    later once the event is taken (p + capacity). A push claims a position and
    a pop claims an event each with one compare-and-swap on their own counter,
    and the slot's sequence, stored with release after the copy and loaded
    with acquire before it, hands the event's bytes from one to the other, so
    an event is never read while it is written.

    Producers (any number of threads) drop the oldest event by claiming it as
    a pop would, without copying it, and only when the slot they need still
    holds the event pushed a lap earlier: a pop that wins the race instead
    has made the room, and nothing is dropped.

    The consumer (the audio thread) never locks, allocates or waits: a pop
    finding the next event not yet complete, or a producer ahead of it,
    returns false at once, and a compare-and-swap lost to a dropping producer
    means that event is gone and the next is tried. A producer may wait (it
    yields) in two narrow cases, for the one thread that holds the slot it
    needs: a pop or a drop between its claim and its release of that slot, or
    another producer between its claim and its publication of the event a lap
    earlier. Each takes one event's copy, longer only if that thread is
    preempted there.

    Events from one producer are popped in the order it pushed them; events of
    different producers interleave in the order their pushes claimed positions.
    Any number of consumers would be correct too; the engine has one. */
template <typename Event>
class ControlEventQueue
{
    static_assert (std::is_trivially_copyable_v<Event>, "events are copied as plain bytes");

public:
    // Thread: message, before any producer or consumer uses the queue.
    /** Room for at least `minimumCapacity` events (at least 2), rounded up to
        a power of two; the only allocation the queue makes. */
    explicit ControlEventQueue (int minimumCapacity)
        : capacity (roundUpToPowerOfTwo (minimumCapacity)),
          positionMask (capacity - 1),
          slots (std::make_unique<Slot[]> (capacity))
    {
        for (std::uint64_t position = 0; position < capacity; ++position)
            slots[position].sequence.store (position, std::memory_order_relaxed);
    }

    ControlEventQueue (const ControlEventQueue&) = delete;
    ControlEventQueue& operator= (const ControlEventQueue&) = delete;

    //==============================================================================
    // Thread: any.
    int getCapacity() const noexcept { return (int) capacity; }

    /** Events dropped to make room since construction. */
    std::uint64_t getNumDropped() const noexcept { return dropped.load (std::memory_order_relaxed); }

    //==============================================================================
    // Thread: any producer (message thread, device threads).
    /** Appends the event, first dropping the oldest one when the queue is full. */
    void push (const Event& event) noexcept
    {
        auto position = pushPosition.load (std::memory_order_relaxed);
        for (;;)
        {
            auto& slot = slots[position & positionMask];
            const auto lag = distance (slot.sequence.load (std::memory_order_acquire), position);
            if (lag == 0)
            {
                if (pushPosition.compare_exchange_weak (position, position + 1, std::memory_order_relaxed))
                {
                    slot.event = event;
                    slot.sequence.store (position + 1, std::memory_order_release);
                    return;
                }
                continue;  // another producer claimed it; position now holds the current one
            }
            if (lag < 0)
                makeRoomFor (position);
            position = pushPosition.load (std::memory_order_relaxed);
        }
    }

    //==============================================================================
    // Thread: consumer (audio).
    /** Moves the oldest complete event into `event`; false when there is none. */
    bool pop (Event& event) noexcept
    {
        auto position = popPosition.load (std::memory_order_relaxed);
        for (;;)
        {
            auto& slot = slots[position & positionMask];
            const auto lag = distance (slot.sequence.load (std::memory_order_acquire), position + 1);
            if (lag == 0)
            {
                if (popPosition.compare_exchange_weak (position, position + 1, std::memory_order_relaxed))
                {
                    event = slot.event;
                    slot.sequence.store (position + capacity, std::memory_order_release);
                    return true;
                }
            }
            else if (lag < 0)
            {
                return false;  // empty, or the next event is still being written
            }
            else
            {
                position = popPosition.load (std::memory_order_relaxed);  // taken meanwhile
            }
        }
    }

private:
    struct Slot
    {
        std::atomic<std::uint64_t> sequence { 0 };
        Event event {};
    };

    static std::uint64_t roundUpToPowerOfTwo (int minimumCapacity) noexcept
    {
        std::uint64_t rounded = 2;
        while (rounded < (std::uint64_t) minimumCapacity)
            rounded *= 2;
        return rounded;
    }

    /** Signed, so that the comparison holds across the counters' wrap. */
    static std::int64_t distance (std::uint64_t sequence, std::uint64_t position) noexcept
    {
        return (std::int64_t) (sequence - position);
    }

    /** The slot for `position` is not free yet. Drops the event a lap earlier
        when it is complete and still the oldest; otherwise some thread holds
        that slot between its claim and its release, and this one yields to it. */
    void makeRoomFor (std::uint64_t position) noexcept
    {
        auto oldest = position - capacity;
        auto& slot = slots[oldest & positionMask];
        if (slot.sequence.load (std::memory_order_acquire) != oldest + 1)
        {
            std::this_thread::yield();
            return;
        }
        // Lost to a pop or another drop: the room is made all the same.
        if (popPosition.compare_exchange_strong (oldest, oldest + 1, std::memory_order_relaxed))
        {
            slot.sequence.store (oldest + capacity, std::memory_order_release);
            dropped.fetch_add (1, std::memory_order_relaxed);
        }
    }

    const std::uint64_t capacity;
    const std::uint64_t positionMask;
    const std::unique_ptr<Slot[]> slots;

    // Positions since construction, only growing; a slot index is a position
    // masked by positionMask. Apart on cache lines: producers write one, the
    // consumer the other.
    alignas (64) std::atomic<std::uint64_t> pushPosition { 0 };
    alignas (64) std::atomic<std::uint64_t> popPosition { 0 };
    alignas (64) std::atomic<std::uint64_t> dropped { 0 };
};

} // namespace quorvalen
