// The ring from a controller's device thread to the message thread: every
// message the message thread takes is whole and in the order the device
// delivered it, and what a full ring cannot hold is counted, never written
// over a queued message. Run under ThreadSanitizer in the concurrency tree.
#include "midi/MidiInputMonitor.h"
#include "support/ManualClock.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

namespace quorvalen::test
{
namespace
{
constexpr int ringCapacity = ActiveMidiInput::queueSlots - 1;

/** Message n as three bytes that spell n back (n below 0x70 << 14), so a
    slot read half-written or out of turn shows. */
std::array<std::uint8_t, 3> numberedMessage (int n)
{
    return { (std::uint8_t) (0x80 + (n >> 14)), (std::uint8_t) ((n >> 7) & 0x7F), (std::uint8_t) (n & 0x7F) };
}

int numberOf (const QueuedMidiMessage& message)
{
    return ((message.status - 0x80) << 14) | (message.data1 << 7) | message.data2;
}

/** One controller input with its device thread. The device clock moves one
    millisecond before each message, so message n is stamped at startMs + n + 1. */
class MidiInputRingThreads : public testing::Test
{
protected:
    /** Starts the device thread; it delivers messages 0..count-1 and stops. */
    void startDelivering (int count)
    {
        device = std::thread ([this, count]
                              {
                                  for (int n = 0; n < count; ++n)
                                  {
                                      clock.advanceMs (1.0);
                                      const auto bytes = numberedMessage (n);
                                      input.midiReceived (bytes.data(), (int) bytes.size());
                                      delivered.store (n + 1);
                                  }
                              });
    }

    /** Takes what is queued, checking each message is whole and later than
        the last one taken; returns how many were taken. */
    int drain()
    {
        int taken = 0;
        QueuedMidiMessage message;
        while (input.takeQueued (message))
        {
            const auto n = numberOf (message);
            EXPECT_GT (n, lastTaken) << "out of order";
            EXPECT_EQ (message.timeMs, startMs + n + 1) << "message " << n << " is not whole";
            lastTaken = n;
            ++taken;
        }
        return taken;
    }

    void join()
    {
        if (device.joinable())
            device.join();
    }

    ~MidiInputRingThreads() override { join(); }

    ManualClock clock;
    const std::int64_t startMs = clock.nowUs() / 1000;
    MidiControllerProfile profile;
    ActiveMidiInput input { { "Test Deck", "in-deck" }, profile, clock };
    std::thread device;
    std::atomic<int> delivered { 0 };
    int lastTaken = -1;
};

TEST_F (MidiInputRingThreads, AFullRingKeepsTheOldestMessagesAndCountsTheRest)
{
    constexpr int count = 3 * ActiveMidiInput::queueSlots;
    startDelivering (count);
    join();

    EXPECT_EQ (drain(), ringCapacity);
    EXPECT_EQ (lastTaken, ringCapacity - 1) << "the first messages are the ones kept";
    EXPECT_EQ (input.takeDroppedCount(), count - ringCapacity);
    EXPECT_EQ (input.takeDroppedCount(), 0) << "a drop is reported once";
    EXPECT_EQ (input.getLastActivityMs(), startMs + count) << "a dropped message is still activity";

    // Drained, the ring takes messages again.
    lastTaken = -1;
    const auto bytes = numberedMessage (0x1234);
    clock.advanceMs (0x1234 + 1 - count);
    input.midiReceived (bytes.data(), 3);
    EXPECT_EQ (drain(), 1);
    EXPECT_EQ (lastTaken, 0x1234);
}

TEST_F (MidiInputRingThreads, TheMessageThreadDrainsWhileTheDeviceDeliversAndOverruns)
{
    // Rounds where the message thread looks away long enough for the device
    // to overrun the ring alternate with rounds of draining as fast as the
    // device delivers. The first round looks away and always runs: on a busy
    // machine the device may deliver everything before this thread gets to it.
    constexpr int count = 60'000;
    startDelivering (count);
    int taken = 0, dropped = 0, overrunRounds = 0;
    int round = 0;
    do
    {
        const auto until = std::min (count, delivered.load() + 2 * ActiveMidiInput::queueSlots);
        const bool overrun = round % 2 == 0;
        while (delivered.load() < until)
            if (! overrun)
                taken += drain();
            else
                std::this_thread::yield();
        taken += drain();
        const auto droppedNow = input.takeDroppedCount();
        dropped += droppedNow;
        overrunRounds += overrun && droppedNow > 0 ? 1 : 0;
        ++round;
    } while (delivered.load() < count);
    join();
    taken += drain();
    dropped += input.takeDroppedCount();

    EXPECT_EQ (taken + dropped, count) << "every message is taken or counted as dropped";
    EXPECT_GT (overrunRounds, 0);
    EXPECT_GE (taken, overrunRounds * ringCapacity) << "an overrun ring still holds every message it took";
    EXPECT_EQ (input.getLastActivityMs(), startMs + count);
}
} // namespace
} // namespace quorvalen::test
