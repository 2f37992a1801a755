#include "stems/StemWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvalen
{
namespace
{
using Clock = std::chrono::steady_clock;

/** Waits on `condition` with a generous deadline; false if it never held. */
template <typename Condition>
bool eventually (Condition condition)
{
    const auto deadline = Clock::now() + std::chrono::seconds (30);
    while (! condition())
    {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

TEST (StemWorker, RunsTheTasksInOrderOffTheOwnersThread)
{
    std::vector<int> order;
    std::atomic<bool> elsewhere { true };
    const auto owner = std::this_thread::get_id();
    StemWorker worker;
    for (int i = 0; i < 5; ++i)
        worker.post ([&, i] { order.push_back (i); elsewhere = elsewhere && std::this_thread::get_id() != owner; });
    worker.waitUntilIdle();
    EXPECT_EQ (order, (std::vector<int> { 0, 1, 2, 3, 4 }));
    EXPECT_TRUE (elsewhere);
}

TEST (StemWorker, AFailingTaskIsTheOwnersFailureAndTheTasksAfterItNeverRun)
{
    // The dropped tasks' captures are gone by the time the owner hears of
    // it: what they hold (a stem's unfinished file) never outlives the wait.
    auto heldByADroppedTask = std::make_shared<int> (0);
    std::weak_ptr<int> held = heldByADroppedTask;
    std::atomic<bool> release { false }, ranAfter { false };
    StemWorker worker;
    worker.post ([&] {
        eventually ([&] { return release.load(); });
        throw std::runtime_error ("disk full");
    });
    worker.post ([&, keep = std::move (heldByADroppedTask)] { ranAfter = true; });
    release = true;
    EXPECT_THROW (
        {
            try
            {
                worker.waitUntilIdle();
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ (e.what(), "disk full");
                EXPECT_TRUE (held.expired());
                throw;
            }
        },
        std::runtime_error);
    worker.post ([&] { ranAfter = true; });  // refused once the work has ended
    EXPECT_THROW (worker.waitUntilIdle(), std::runtime_error);
    EXPECT_THROW (worker.rethrowFailure(), std::runtime_error);
    EXPECT_FALSE (ranAfter);
}

TEST (StemWorker, GoingAwayStopsTheRunningTaskDropsTheQueuedOnesAndJoins)
{
    std::atomic<bool> started { false }, sawStop { false }, queuedRan { false };
    {
        StemWorker worker;
        worker.post ([&] {
            started = true;
            sawStop = eventually ([&] { return worker.shouldStop(); });
        });
        worker.post ([&] { queuedRan = true; });
        ASSERT_TRUE (eventually ([&] { return started.load(); }));
        EXPECT_FALSE (worker.shouldStop());
    }
    // Joined: the running task is over, and told to stop.
    EXPECT_TRUE (sawStop);
    EXPECT_FALSE (queuedRan);
}
} // namespace
} // namespace quorvalen
