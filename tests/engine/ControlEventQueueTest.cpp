/*
 * Checks on one thread that the event queue hands events out oldest first, gives up its oldest
 * event when a push finds it full, and counts each loss. The tests number their events with rising
 * serials, so the serials popped show both what was kept and in what order. One test sends a
 * single event with distinctive values to see that its fields arrive unchanged.
 */
#include "engine/ControlEventQueue.h"
#include "engine/ControlEvent.h"

#include "support/ParamNames.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvalen
{
namespace
{
// The serial travels in the value field, where a double holds any int exactly, so it can be cast
// back after the pop.
ControlEvent jogTick (int serial)
{
    ControlEvent event;
    event.timeUs = serial * 100;
    event.kind = ControlEventKind::jogMove;
    event.deck = 1;
    event.value = serial;
    return event;
}

// Pops until the queue reports empty, so the caller's queue is drained afterwards.
std::vector<int> popSerials (ControlEventQueue<ControlEvent>& queue)
{
    std::vector<int> serials;
    ControlEvent event;
    while (queue.pop (event))
        serials.push_back ((int) event.value);
    return serials;
}

// Both ends are included.
std::vector<int> serialsFrom (int first, int last)
{
    std::vector<int> serials;
    for (int serial = first; serial <= last; ++serial)
        serials.push_back (serial);
    return serials;
}

struct OverflowCase
{
    const char* name;
    // The requested capacity, which the queue may round up.
    int capacity, pushed;
    int firstKept;  // the oldest event still there: everything before it was dropped
};

class ControlEventQueueOverflow : public testing::TestWithParam<OverflowCase> {};

TEST_P (ControlEventQueueOverflow, KeepsTheNewestEventsAndCountsTheOnesDropped)
{
    const auto row = GetParam();
    ControlEventQueue<ControlEvent> queue (row.capacity);
    for (int serial = 0; serial < row.pushed; ++serial)
        queue.push (jogTick (serial));

    EXPECT_EQ (popSerials (queue), serialsFrom (row.firstKept, row.pushed - 1));
    // Serials start at 0, so the first one kept equals the number lost before it.
    EXPECT_EQ (queue.getNumDropped(), (std::uint64_t) row.firstKept);
}

// With 8 slots, 1000 pushes leave 992 to 999. A request for 5 becomes 8 slots, so 20 pushes drop
// 12, not 15.
INSTANTIATE_TEST_SUITE_P (Rows, ControlEventQueueOverflow,
                          testing::Values (OverflowCase { "BelowCapacity", 8, 5, 0 },
                                           OverflowCase { "ExactlyFull", 8, 8, 0 },
                                           OverflowCase { "OneOver", 8, 9, 1 },
                                           OverflowCase { "ManyLapsOver", 8, 1000, 992 },
                                           OverflowCase { "CapacityRoundedUp", 5, 20, 12 }),
                          test::rowName);

TEST (ControlEventQueue, CarriesEveryFieldOfAnEvent)
{
    ControlEventQueue<ControlEvent> queue (4);
    ControlEvent sent;
    // Negative and too large for 32 bits, so a narrowed or unsigned copy would show.
    sent.timeUs = -1234567890123;
    sent.kind = ControlEventKind::crossfader;
    sent.deck = 2;
    // Needs more than one byte.
    sent.sourceId = 513;
    sent.value = 0.25;
    sent.secondValue = -1.0;
    queue.push (sent);

    ControlEvent received;
    ASSERT_TRUE (queue.pop (received));
    EXPECT_EQ (received.timeUs, sent.timeUs);
    EXPECT_EQ (received.kind, sent.kind);
    EXPECT_EQ (received.deck, sent.deck);
    EXPECT_EQ (received.sourceId, sent.sourceId);
    EXPECT_EQ (received.value, sent.value);
    EXPECT_EQ (received.secondValue, sent.secondValue);
    EXPECT_FALSE (queue.pop (received));
}

TEST (ControlEventQueue, DropsOnlyWhatNoPopMadeRoomForOverManyLaps)
{
    // Pushes of 3 and pops of 2 a round through a ring of 4: it fills after a
    // few rounds, and from then on each round drops exactly one event, the
    // oldest, while the slots wrap at every offset.
    ControlEventQueue<ControlEvent> queue (4);
    std::vector<int> popped;
    int pushed = 0;
    for (int round = 0; round < 100; ++round)
    {
        for (int i = 0; i < 3; ++i)
            queue.push (jogTick (pushed++));
        ControlEvent event;
        for (int i = 0; i < 2 && queue.pop (event); ++i)
            popped.push_back ((int) event.value);
    }
    const auto rest = popSerials (queue);
    // Adds the 2 events still held to the 200 popped in the rounds; with 98 dropped that makes the
    // 300 pushed.
    popped.insert (popped.end(), rest.begin(), rest.end());

    EXPECT_EQ (popped.size() + queue.getNumDropped(), (size_t) pushed);
    EXPECT_EQ (queue.getNumDropped(), 98u);  // rounds 1 and 2 leave 1, then 2 held; from round 3 on, one a round
    // Gaps are allowed, since drops leave them, but a repeated or late serial fails.
    for (size_t i = 1; i < popped.size(); ++i)
        ASSERT_LT (popped[i - 1], popped[i]) << "out of order at " << i;
    EXPECT_EQ (popped.back(), pushed - 1) << "the newest event was dropped";
}

} // namespace
} // namespace quorvalen
