// The control event queue with its threads at once: producers on the message
// thread and a device thread, the audio thread consuming. Run under
// ThreadSanitizer too (where the lock and allocation counts are not taken).
#include "engine/ControlEventQueue.h"
#include "engine/ControlEvent.h"

#include "AudioThreadAllocations.h"
#include "AudioThreadLocks.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quorvalen
{
namespace
{
using Clock = std::chrono::steady_clock;
constexpr auto testDeadline = std::chrono::seconds (60);
constexpr int maxSources = 4;

ControlEvent tickFrom (int sourceId, long serial)
{
    ControlEvent event;
    event.timeUs = serial * 100;  // the 10 kHz schedule's own clock
    event.kind = ControlEventKind::jogMove;
    event.deck = 1;
    event.sourceId = (std::uint16_t) sourceId;
    event.value = (double) serial;
    return event;
}

/** Pushes each producer has completed, counted after each push returns. */
struct ProducerCounts
{
    std::array<std::atomic<long>, maxSources> completed {};

    void push (ControlEventQueue<ControlEvent>& queue, int sourceId, long serial)
    {
        queue.push (tickFrom (sourceId, serial));
        completed[(size_t) sourceId].fetch_add (1);
    }
};

/** What the consumer saw of each producer: counted on the consumer's thread
    with no allocation or lock, judged after it joined.

    Oldest first, exactly: when a producer has completed k pushes, its pushes
    after an event e each hold a slot at a position after e's and less than a
    capacity beyond it (a push one capacity beyond needs e's slot taken
    first), so an event popped after k completed pushes has a serial of at
    least k - capacity. A queue that refused new events when full would hand
    over older ones. */
struct ConsumerTally
{
    explicit ConsumerTally (int capacityToUse) : capacity (capacityToUse) {}

    bool popFrom (ControlEventQueue<ControlEvent>& queue, const ProducerCounts& producers) noexcept
    {
        std::array<long, maxSources> completedBefore {};
        for (size_t source = 0; source < maxSources; ++source)
            completedBefore[source] = producers.completed[source].load();
        ControlEvent event;
        if (! queue.pop (event))
            return false;
        if (event.sourceId >= maxSources)
        {
            ++unknownSource;
            return true;
        }
        const auto source = (size_t) event.sourceId;
        const auto serial = (long) event.value;
        if (serial <= lastSerial[source] || (long) event.timeUs != serial * 100)
            ++outOfOrder;
        if (serial < completedBefore[source] - capacity)
            ++olderThanTheRing;
        lastSerial[source] = serial;
        ++received[source];
        return true;
    }

    const long capacity;
    std::array<long, maxSources> received {};
    std::array<long, maxSources> lastSerial { -1, -1, -1, -1 };
    long outOfOrder = 0;
    long olderThanTheRing = 0;
    long unknownSource = 0;
};

TEST (ControlEventQueueThreads, ProducersAt10kHzReachTheAudioThreadInOrderWhileOverflowIsCountedAndDropped)
{
    EXPECT_TRUE (test::AudioThreadLocks::countsAProbeLock()) << "a count of zero below would prove nothing";

    // A jog wheel on the message thread and one on a device thread, each
    // pushing a tick every 100 us for a second. The audio thread takes what
    // is there every 256-sample block at 48 kHz (about 107 events a block
    // against room for 256) and now and then misses blocks, as an overloaded
    // device would, until the producers have pushed far more than fit.
    constexpr int capacity = 256;
    constexpr long ticksPerProducer = 10000;
    constexpr auto tickPeriod = std::chrono::microseconds (100);
    constexpr auto blockPeriod = std::chrono::microseconds (5333);
    constexpr int blocksBetweenStalls = 40;
    ControlEventQueue<ControlEvent> queue (capacity);

    ProducerCounts producers;
    std::atomic<int> producersDone { 0 };
    auto pushed = [&producers] { return producers.completed[1].load() + producers.completed[2].load(); };
    auto produce = [&] (int sourceId)
    {
        const auto start = Clock::now();
        for (long serial = 0; serial < ticksPerProducer; ++serial)
        {
            std::this_thread::sleep_until (start + serial * tickPeriod);
            producers.push (queue, sourceId, serial);
        }
        producersDone.fetch_add (1);
    };

    ConsumerTally tally (capacity);
    long allocations = 0, frees = 0, locks = 0;
    int stalls = 0;
    bool stallGaveUp = false;
    std::thread audio ([&]
    {
        test::AudioThreadAllocations::watch (juce::Thread::getCurrentThreadId());
        test::AudioThreadLocks::watch (juce::Thread::getCurrentThreadId());
        const auto giveUp = Clock::now() + testDeadline;
        auto nextBlock = Clock::now();
        for (int block = 0; Clock::now() < giveUp; ++block)
        {
            const bool finished = producersDone.load() == 2;
            while (tally.popFrom (queue, producers)) {}
            if (finished)
                break;

            if (block % blocksBetweenStalls == blocksBetweenStalls - 1)
            {
                // Missed blocks: wait (polling, no lock) until four times the room was pushed.
                const auto until = pushed() + 4 * capacity;
                while (pushed() < until && producersDone.load() < 2 && Clock::now() < giveUp)
                    std::this_thread::yield();
                stallGaveUp = stallGaveUp || Clock::now() >= giveUp;
                ++stalls;
                nextBlock = Clock::now();
            }
            nextBlock += blockPeriod;
            std::this_thread::sleep_until (nextBlock);
        }
        allocations = test::AudioThreadAllocations::allocations();
        frees = test::AudioThreadAllocations::frees();
        locks = test::AudioThreadLocks::locks();
        test::AudioThreadAllocations::stopWatching();
        test::AudioThreadLocks::stopWatching();
    });
    std::thread device (produce, 2);
    produce (1);
    device.join();
    audio.join();

    const auto dropped = (long) queue.getNumDropped();
    EXPECT_FALSE (stallGaveUp);
    EXPECT_EQ (pushed(), 2 * ticksPerProducer);
    EXPECT_EQ (tally.received[1] + tally.received[2] + dropped, 2 * ticksPerProducer) << "an event was lost or duplicated";
    EXPECT_EQ (tally.outOfOrder, 0);
    EXPECT_EQ (tally.olderThanTheRing, 0) << "the newest events were dropped, not the oldest";
    EXPECT_EQ (tally.unknownSource, 0);
    EXPECT_GT (stalls, 0);
    EXPECT_GE (dropped, 3L * capacity) << "each stall pushed four times the room";
    if (test::AudioThreadAllocations::isAvailable())
    {
        EXPECT_EQ (allocations, 0);
        EXPECT_EQ (frees, 0);
    }
    if (test::AudioThreadLocks::isAvailable())
        EXPECT_EQ (locks, 0);
}

TEST (ControlEventQueueThreads, ProducersRacingEachOtherAndTheConsumerThroughAFullRingLoseNothingUncounted)
{
    // Three producers flat out through 8 slots while the consumer pops flat
    // out: pushes, drops and pops contend for the same slots at every turn.
    constexpr int capacity = 8;
    constexpr int producers = 3;
    constexpr long ticksPerProducer = 100000;
    ControlEventQueue<ControlEvent> queue (capacity);

    ProducerCounts counts;
    std::atomic<int> producersDone { 0 };
    std::vector<std::thread> threads;
    for (int sourceId = 1; sourceId <= producers; ++sourceId)
        threads.emplace_back ([&queue, &counts, &producersDone, sourceId]
        {
            for (long serial = 0; serial < ticksPerProducer; ++serial)
                counts.push (queue, sourceId, serial);
            producersDone.fetch_add (1);
        });

    ConsumerTally tally (capacity);
    const auto giveUp = Clock::now() + testDeadline;
    while (producersDone.load() < producers && Clock::now() < giveUp)
        tally.popFrom (queue, counts);
    for (auto& thread : threads)
        thread.join();
    while (tally.popFrom (queue, counts)) {}

    long received = 0;
    for (int sourceId = 1; sourceId <= producers; ++sourceId)
        received += tally.received[(size_t) sourceId];
    EXPECT_EQ (received + (long) queue.getNumDropped(), producers * ticksPerProducer) << "an event was lost or duplicated";
    EXPECT_EQ (tally.outOfOrder, 0);
    EXPECT_EQ (tally.olderThanTheRing, 0) << "the newest events were dropped, not the oldest";
    EXPECT_EQ (tally.unknownSource, 0);
    EXPECT_GT (received, 0);
    EXPECT_GT (queue.getNumDropped(), 0u);
}

} // namespace
} // namespace quorvalen
