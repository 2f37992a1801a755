// The pairs a device thread adds to a clock history, copied by another thread
// meanwhile: every copy is a consistent set, thinned or not. Run under
// ThreadSanitizer too.
#include "engine/SampleClockHistory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorvalen
{
namespace
{
TEST (SampleClockHistoryThreads, ACopyTakenWhilePairsAreAddedIsConsistent)
{
    SampleClockHistory history;
    std::atomic<bool> adding { true };
    std::thread device ([&]
    {
        for (int64_t block = 0; block < 20000; ++block)
            history.add (block * 64, block * 640);
        adding = false;
    });

    SampleClockHistory::Points points;
    int copies = 0;
    while (adding.load() || copies < 10)
    {
        const auto n = history.copyPublished (points);
        for (int i = 0; i < n; ++i)
        {
            ASSERT_EQ (points[(size_t) i].ticks, points[(size_t) i].samplePosition * 10) << "a torn pair at " << i;
            if (i > 0)
                ASSERT_GT (points[(size_t) i].samplePosition, points[(size_t) i - 1].samplePosition) << "out of order at " << i;
        }
        ++copies;
    }
    device.join();
    EXPECT_LE (history.copyPublished (points), SampleClockHistory::capacity);
}
} // namespace
} // namespace quorvalen
