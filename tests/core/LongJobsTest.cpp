// The long-job registry: a lane per kind, so a take is finalised while a
// mixdown, a stem separation and a render hold their lanes; a cancel that
// ends one kind (its running job stopped, the one queued behind dropped
// unrun) and leaves the others running; and the stop at shut-down.
#include "core/LongJobs.h"
#include "support/BackgroundWork.h"

#include "support/ParamNames.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

namespace quorvalen
{
namespace
{
// Also indexed with numbers up to longJobKindCount, so it needs an entry for every kind.
constexpr LongJobKind everyKind[] = { LongJobKind::recording, LongJobKind::mixdown, LongJobKind::stems, LongJobKind::render };

// Runs the message loop in slices of 5 ms between checks, so callbacks posted to this thread are
// still delivered. The condition is evaluated once more at the end, so a change during the last
// slice counts as success.
bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 10000)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! condition() && juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    return condition();
}

/** What one held job did: whether it started, whether it heard the stop. */
struct Held
{
    // Written by a worker and read by the test's thread, hence atomic. "ended" is set last, so
    // once it is seen "stopped" has its final value.
    std::atomic<bool> started { false }, stopped { false }, ended { false };
};

/** A job that runs until it is stopped or `release` is set. */
PoolJob holdingJob (Held& held, const std::atomic<bool>& release)
{
    PoolJob job;
    job.name = "holding";
    // Both captures are references, so the Held and the release flag must outlive the job. The
    // stop is cooperative: the job looks for it about once a millisecond and returns by itself.
    job.work = [&held, &release] (const JobContext& context)
    {
        held.started = true;
        while (! release && ! context.stopRequested())
            juce::Thread::sleep (1);
        held.stopped = context.stopRequested();
        held.ended = true;
    };
    return job;
}

class LongJobsTest : public testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    // Stays false, so a holding job given this flag can end only through a stop request. As a
    // member of the fixture it outlives the lanes a test declares locally.
    std::atomic<bool> never { false };
};

struct KindCase
{
    const char* name;
    LongJobKind kind;
};

// Takes its parameter through WithParamInterface because LongJobsTest already derives from
// testing::Test; TestWithParam would bring in that base a second time.
class LaneOfItsOwn : public LongJobsTest, public testing::WithParamInterface<KindCase>
{
};

TEST_P (LaneOfItsOwn, AJobRunsWhileEveryOtherLaneIsHeld)
{
    // Declared before the lanes, which are stopped before what their jobs touch goes.
    Held others[longJobKindCount];
    std::atomic<bool> ran { false };
    LongJobs longJobs (LongJobLaneSizes {});
    int held = 0;
    for (const auto kind : everyKind)
        if (kind != GetParam().kind)
            longJobs.submit (kind, holdingJob (others[held++], never));
    // The three other lanes must really be busy before the quick job is submitted, or it could
    // pass without having had anything to wait behind. With four kinds and one left out, entries 0
    // to 2 are in use.
    ASSERT_TRUE (pumpUntil ([&] { return others[0].started && others[1].started && others[2].started; }));

    PoolJob job;
    job.name = "quick";
    job.work = [&ran] (const JobContext&) { ran = true; };
    longJobs.submit (GetParam().kind, std::move (job));
    EXPECT_TRUE (pumpUntil ([&] { return ran.load(); })) << "it waited behind another kind's job";
    // Shows that the quick job ran beside the holding jobs and not because one of them had
    // finished.
    EXPECT_FALSE (others[0].ended || others[1].ended || others[2].ended);
}

INSTANTIATE_TEST_SUITE_P (Kinds, LaneOfItsOwn,
                          testing::Values (KindCase { "recording", LongJobKind::recording },
                                           KindCase { "mixdown", LongJobKind::mixdown },
                                           KindCase { "stems", LongJobKind::stems },
                                           KindCase { "render", LongJobKind::render }),
                          test::rowName);

TEST_F (LongJobsTest, CancelStopsItsKindsRunningJobDropsTheOneQueuedBehindAndSparesTheOthers)
{
    Held running, queued, other;
    std::atomic<bool> later { false };
    LongJobs longJobs (LongJobLaneSizes {});
    longJobs.submit (LongJobKind::stems, holdingJob (running, never));
    longJobs.submit (LongJobKind::render, holdingJob (other, never));
    // The first stems job has to be running before the second is submitted, so that the cancel
    // meets one running job and one queued behind it.
    ASSERT_TRUE (pumpUntil ([&] { return running.started && other.started; }));
    longJobs.submit (LongJobKind::stems, holdingJob (queued, never));

    longJobs.cancel (LongJobKind::stems);
    // The running job notices the cancel at its next poll, so its end is waited for and not
    // expected at once.
    EXPECT_TRUE (pumpUntil ([&] { return running.ended.load(); }));
    EXPECT_TRUE (running.stopped);
    EXPECT_TRUE (longJobs.flagsOf (LongJobKind::stems).cancel);
    EXPECT_FALSE (longJobs.flagsOf (LongJobKind::render).cancel);

    // The lane is free again: a job submitted after the cancel runs, never the dropped one.
    PoolJob job;
    job.name = "later";
    // Becomes true only if the new job sees no stop request, so the earlier cancel must not carry
    // over to jobs submitted after it.
    job.work = [&later] (const JobContext& context) { later = ! context.stopRequested(); };
    longJobs.submit (LongJobKind::stems, std::move (job));
    EXPECT_TRUE (pumpUntil ([&] { return later.load(); }));
    // Checked after the later job has run. A surviving queued job would have been ahead of it in
    // the lane, and would have held that lane because its release flag stays false.
    EXPECT_FALSE (queued.started) << "the job queued behind the cancelled one ran";
    EXPECT_FALSE (other.ended) << "a cancel of one kind stopped another";
}

TEST_F (LongJobsTest, ACancelLeavesAWaitingStartToAnswerAndShutDownDropsIt)
{
    LongJobs longJobs (LongJobLaneSizes {});
    auto start = std::make_shared<int> (0);
    const std::weak_ptr<int> watched = start;
    // The move leaves the registry with the only strong reference, so the weak pointer expires
    // exactly when the registry lets go of the start.
    longJobs.flagsOf (LongJobKind::mixdown).pendingStart = std::move (start);

    // The start sees the flag and ends itself with its "Cancelled." answer.
    longJobs.cancel (LongJobKind::mixdown);
    // A cancel must keep the pending start alive, or it could no longer give its answer; stopAll
    // is what releases it.
    EXPECT_FALSE (watched.expired());

    EXPECT_TRUE (longJobs.stopAll (test::backgroundWorkWaitMs));
    EXPECT_TRUE (watched.expired());
}

TEST_F (LongJobsTest, StopAllEndsEveryLanesRunningJobAndDropsTheQueuedOnes)
{
    Held running[longJobKindCount], queued[longJobKindCount];
    LongJobs longJobs (LongJobLaneSizes {});
    for (int i = 0; i < longJobKindCount; ++i)
        longJobs.submit (everyKind[i], holdingJob (running[i], never));
    // Waits for one running job per lane first, so that the second round of submissions lines up
    // behind them.
    ASSERT_TRUE (pumpUntil (
        [&]
        {
            for (const auto& job : running)
                if (! job.started)
                    return false;
            return true;
        }));
    for (int i = 0; i < longJobKindCount; ++i)
        longJobs.submit (everyKind[i], holdingJob (queued[i], never));

    EXPECT_TRUE (longJobs.stopAll (test::backgroundWorkWaitMs));
    for (int i = 0; i < longJobKindCount; ++i)
    {
        // Both flags are needed: "ended" says that the job returned before stopAll did, "stopped"
        // that a stop request was the reason.
        EXPECT_TRUE (running[i].ended && running[i].stopped) << i;
        EXPECT_FALSE (queued[i].started) << i;
    }
}

struct CoresCase
{
    const char* name;
    int cpuCount, renderThreads;
};

class LaneSizes : public testing::TestWithParam<CoresCase>
{
};

TEST_P (LaneSizes, GiveRendersAQuarterOfTheCoresUpToTwoAndOneThreadToEveryOtherLane)
{
    const auto sizes = LongJobLaneSizes::forCores (GetParam().cpuCount);
    EXPECT_EQ (sizes.render, GetParam().renderThreads);
    EXPECT_EQ (sizes.recording, 1);
    EXPECT_EQ (sizes.mixdown, 1);
    EXPECT_EQ (sizes.stems, 1);
}

// A quarter of 8 cores gives 2 threads, and a quarter of 64 would be 16 but is held to 2. One core
// gives 0 by whole division and is raised to 1, as is a count of 0, which stands for an unknown
// machine.
INSTANTIATE_TEST_SUITE_P (Machines, LaneSizes,
                          testing::Values (CoresCase { "oneCore", 1, 1 }, CoresCase { "fourCores", 4, 1 },
                                           CoresCase { "eightCores", 8, 2 }, CoresCase { "sixtyFourCores", 64, 2 },
                                           CoresCase { "unknown", 0, 1 }),
                          test::rowName);

} // namespace
} // namespace quorvalen
