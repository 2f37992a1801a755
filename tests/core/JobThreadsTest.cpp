// The backend's worker threads: long jobs on lanes of their own, so that
// one holding them for minutes keeps no short job waiting, and one stop at
// shut-down that ends running jobs of both kinds within its bound and lets
// nothing reach an owner that has gone.
#include "core/JobThreads.h"
#include "core/PoolJob.h"
#include "support/BackgroundWork.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>

namespace quorvalen
{
namespace
{
struct Recipient
{
    int deliveries = 0;
    JUCE_DECLARE_WEAK_REFERENCEABLE (Recipient)
};

bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 10000)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! condition() && juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    return condition();
}

/** A job that runs until it is told to stop (or `release` is set), then
    delivers to the recipient. */
PoolJob holdingJob (std::atomic<int>& started, const std::atomic<bool>& release)
{
    PoolJob job;
    job.name = "holding";
    job.work = [&started, &release] (const JobContext& context)
    {
        ++started;
        while (! release && ! context.stopRequested())
            juce::Thread::sleep (1);
    };
    return job;
}

void queueHoldingJob (juce::ThreadPool& pool, std::atomic<int>& started, const std::atomic<bool>& release,
                      Recipient& recipient)
{
    auto job = holdingJob (started, release);
    job.work = [work = job.work, &recipient] (const JobContext& context)
    {
        work (context);
        context.deliver ([&recipient] { ++recipient.deliveries; });
    };
    runPoolJob (pool, std::move (job), JobRecipients (recipient));
}

void submitHoldingJob (LongJobs& longJobs, LongJobKind kind, std::atomic<int>& started,
                       const std::atomic<bool>& release, Recipient& recipient)
{
    auto job = holdingJob (started, release);
    job.work = [work = job.work, &recipient] (const JobContext& context)
    {
        work (context);
        context.deliver ([&recipient] { ++recipient.deliveries; });
    };
    longJobs.submit (kind, std::move (job), JobRecipients (recipient));
}

constexpr LongJobKind everyKind[] = { LongJobKind::recording, LongJobKind::mixdown, LongJobKind::stems, LongJobKind::render };

std::set<juce::String> threadNames()
{
    std::set<juce::String> names;
    for (const auto& task : juce::RangedDirectoryIterator (juce::File ("/proc/self/task"), false, "*",
                                                           juce::File::findDirectories))
        names.insert (task.getFile().getChildFile ("comm").loadFileAsString().trimEnd());
    return names;
}

class JobThreadsTest : public testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
};

TEST_F (JobThreadsTest, LongJobsHoldingEveryLaneKeepNoShortJobWaiting)
{
    JobThreads threads (1, LongJobLaneSizes {});
    Recipient longOwner, shortOwner;
    std::atomic<int> longStarted { 0 }, shortStarted { 0 };
    std::atomic<bool> releaseLong { false }, releaseShort { true };
    for (const auto kind : everyKind)
        submitHoldingJob (threads.longJobs(), kind, longStarted, releaseLong, longOwner);
    ASSERT_TRUE (pumpUntil ([&] { return longStarted == 4; }));

    queueHoldingJob (threads.shortJobs(), shortStarted, releaseShort, shortOwner);
    EXPECT_TRUE (pumpUntil ([&] { return shortOwner.deliveries == 1; }))
        << "a short job waited for the long ones";
    EXPECT_EQ (longOwner.deliveries, 0);

    releaseLong = true;
    EXPECT_TRUE (pumpUntil ([&] { return longOwner.deliveries == 4; }));
}

TEST_F (JobThreadsTest, LongJobThreadsCarryTheirLanesNames)
{
    LongJobLaneSizes sizes;
    sizes.render = 2;
    JobThreads threads (1, sizes);
    EXPECT_TRUE (pumpUntil (
        []
        {
            const auto names = threadNames();
            return names.count ("long-record-0") == 1 && names.count ("long-mixdown-0") == 1
                && names.count ("long-stems-0") == 1 && names.count ("long-render-0") == 1
                && names.count ("long-render-1") == 1;
        }));
}

TEST_F (JobThreadsTest, StopAllEndsRunningJobsOfBothKindsPromptlyAndNothingReachesAGoneOwner)
{
    JobThreads threads (1, LongJobLaneSizes {});
    auto owner = std::make_unique<Recipient>();
    Recipient queuedOwner;
    std::atomic<int> started { 0 };
    const std::atomic<bool> never { false };
    submitHoldingJob (threads.longJobs(), LongJobKind::mixdown, started, never, *owner);
    queueHoldingJob (threads.shortJobs(), started, never, *owner);
    ASSERT_TRUE (pumpUntil ([&] { return started == 2; }));
    // Queued behind the running ones: dropped unrun.
    submitHoldingJob (threads.longJobs(), LongJobKind::mixdown, started, never, queuedOwner);
    queueHoldingJob (threads.shortJobs(), started, never, queuedOwner);

    owner.reset();
    EXPECT_TRUE (threads.stopAll (test::backgroundWorkWaitMs)) << "a running job did not hear the request";

    // The running jobs delivered as they ended; the owner had gone (ASan would see a delivery run).
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_EQ (started, 2);
    EXPECT_EQ (queuedOwner.deliveries, 0);
}

// A job that hears its stop late (on a busy machine, a long step between two
// checks) is waited for, however long past the warning bound: a thread killed
// by force unwinds through the pool's catch-all and aborts the process. Both
// kinds of job, each past the few seconds JUCE's pools allow before killing.
TEST_F (JobThreadsTest, AJobThatHearsItsStopLateIsWaitedForNotKilled)
{
    constexpr auto lateBy = std::chrono::milliseconds (6500);
    std::atomic<int> started { 0 }, finished { 0 };
    const auto lateJob = [&]
    {
        PoolJob job;
        job.name = "late";
        job.work = [&] (const JobContext& context)
        {
            ++started;
            while (! context.stopRequested())
                juce::Thread::sleep (1);
            // One long step after the request, as a loaded machine may make it.
            const auto end = std::chrono::steady_clock::now() + lateBy;
            while (std::chrono::steady_clock::now() < end)
                juce::Thread::sleep (5);
            ++finished;
        };
        return job;
    };

    JobThreads threads (1, LongJobLaneSizes {});
    runPoolJob (threads.shortJobs(), lateJob());
    threads.longJobs().submit (LongJobKind::render, lateJob());
    ASSERT_TRUE (pumpUntil ([&] { return started == 2; }));

    EXPECT_FALSE (threads.stopAll (100)) << "the jobs ended within the warning bound";
    EXPECT_EQ (finished, 2) << "stopAll returned before the jobs ended";
}

} // namespace
} // namespace quorvalen
