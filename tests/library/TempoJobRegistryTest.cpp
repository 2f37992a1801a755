// One tempo detection in flight per item, and the hand-set count that makes a
// finishing job's result stale.
#include "library/TempoJobRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quorvalen
{
namespace
{

// Checks the two things kept per item: whether a job is in flight, and how many times a tempo was
// set by hand. tryBegin() hands back the count at the start, or nothing while a job runs. A job
// whose noted count differs from the current one holds a stale result, so ending a job must not
// reset the count.
TEST (TempoJobRegistry, AdmitsOneJobPerItemUntilItEnds)
{
    TempoJobRegistry registry;
    EXPECT_EQ (registry.tryBegin ("a"), 0);
    EXPECT_EQ (registry.tryBegin ("a"), std::nullopt) << "a second start while one runs is dropped";
    EXPECT_EQ (registry.tryBegin ("b"), 0) << "other items are independent";
    EXPECT_TRUE (registry.isInFlight ("a"));

    registry.end ("a");
    EXPECT_FALSE (registry.isInFlight ("a"));
    EXPECT_TRUE (registry.isInFlight ("b"));
    EXPECT_EQ (registry.tryBegin ("a"), 0);
    registry.end ("never started");
}

TEST (TempoJobRegistry, AHandSetTempoDuringAJobMakesItsCountStale)
{
    TempoJobRegistry registry;
    const auto noted = registry.tryBegin ("a");
    ASSERT_TRUE (noted.has_value());
    registry.countManualTempo ("a");
    EXPECT_NE (registry.manualTempoGeneration ("a"), *noted);
    registry.end ("a");

    // The next job starts from the new count, and the count never goes back.
    EXPECT_EQ (registry.tryBegin ("a"), 1);
    registry.countManualTempo ("a");
    EXPECT_EQ (registry.manualTempoGeneration ("a"), 2);
    EXPECT_EQ (registry.manualTempoGeneration ("other"), 0);
}

TEST (TempoJobRegistry, ExactlyOneOfManySimultaneousStartsWins)
{
    TempoJobRegistry registry;
    std::atomic<int> admitted { 0 };
    std::atomic<bool> go { false };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back ([&] {
            while (! go.load())
                std::this_thread::yield();
            // The eight threads make 800 attempts on 100 ids and nothing is ended, so each id can
            // be won once. A returned count of 0 still counts as admitted, because the optional is
            // tested for having a value.
            for (int round = 0; round < 100; ++round)
                if (registry.tryBegin ("item-" + juce::String (round)))
                    ++admitted;
        });
    // Releases the spinning threads together, so they really compete for the same ids.
    go = true;
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ (admitted.load(), 100);
}

} // namespace
} // namespace quorvalen
