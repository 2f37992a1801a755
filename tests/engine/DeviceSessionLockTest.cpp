// Device work takes turns with every other process of the same user.
#include "engine/DeviceSessionLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quorvalen::test
{
namespace
{
TEST (DeviceSessionLock, OneHolderAtATimeAndNestedTurnsInTheHolderDoNotWait)
{
    // Each thread opens the lock file on its own, as another process would.
    std::atomic<bool> outerReleased { false };
    std::atomic<bool> otherEntered { false };
    std::atomic<bool> otherSawOuterHeld { false };
    std::thread other;
    {
        const DeviceSessionLock outer;
        {
            const DeviceSessionLock nested;  // would wait forever if it were not re-entrant
        }

        other = std::thread ([&]
        {
            const DeviceSessionLock mine;
            otherSawOuterHeld = ! outerReleased.load();
            otherEntered = true;
        });

        // The nested release must not have let the other thread in.
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
        EXPECT_FALSE (otherEntered.load());
        outerReleased = true;
    }
    other.join();
    EXPECT_TRUE (otherEntered.load());
    EXPECT_FALSE (otherSawOuterHeld.load());
}

} // namespace
} // namespace quorvalen::test
