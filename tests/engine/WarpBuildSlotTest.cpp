// A slot delivers only its latest request's stretcher, and only while it
// exists. The older build here has finished building, its report already
// posted, when the newer request comes: a slot that delivered whatever
// reported first would hand the older stretcher over.
#include "engine/WarpBuildSlot.h"
#include "core/ThreadJoins.h"
#include "engine/WarpStretcher.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace quorvalen
{
namespace
{
/** Tells the two builds apart by the tempo ratio they were built with. */
WarpBuildJob::Settings settingsAt (double tempoRatio)
{
    return { 2, 48000.0, 512, WarpMode::rhythmic, tempoRatio, {}, {} };
}

/** Waits until the pool has run every job, without running the message loop. */
bool waitForIdlePool (juce::ThreadPool& pool)
{
    const auto deadline = juce::Time::getMillisecondCounter() + 20000;
    while (pool.getNumJobs() > 0)
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        juce::Thread::sleep (1);
    }
    return true;
}

/** Runs the message loop until the pool is idle and the reports it posted have run. */
void settle (juce::ThreadPool& pool)
{
    ASSERT_TRUE (waitForIdlePool (pool));
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
}

TEST (WarpBuildSlot, DeliversOnlyTheLatestRequestThoughAnOlderBuildFinishedFirst)
{
    juce::ScopedJuceInitialiser_GUI juce;
    JoiningThreadPool pool { 1 };
    WarpBuildSlot slot { pool, "test-warp-build" };
    std::vector<double> deliveredRatios;
    const auto record = [&deliveredRatios] (std::unique_ptr<WarpStretcher> built)
    { deliveredRatios.push_back (built != nullptr ? built->tempoRatio.load() : 0.0); };

    slot.request (settingsAt (0.5), record);
    ASSERT_TRUE (waitForIdlePool (pool)) << "the first build did not finish";
    slot.request (settingsAt (2.0), record);
    EXPECT_TRUE (slot.isPending());
    settle (pool);

    EXPECT_EQ (deliveredRatios, std::vector<double> { 2.0 });
    EXPECT_FALSE (slot.isPending());
}

TEST (WarpBuildSlot, DeliversNothingOnceTheSlotIsGone)
{
    juce::ScopedJuceInitialiser_GUI juce;
    JoiningThreadPool pool { 1 };
    int deliveries = 0;
    {
        WarpBuildSlot slot { pool, "test-warp-build" };
        slot.request (settingsAt (1.0), [&deliveries] (std::unique_ptr<WarpStretcher>) { ++deliveries; });
        ASSERT_TRUE (waitForIdlePool (pool)) << "the build did not finish";
    }
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_EQ (deliveries, 0);
}

} // namespace
} // namespace quorvalen
