// The long-job registry under threads: jobs submitted from several threads
// while the message thread cancels kinds, then the stop at shut-down. Every
// job either runs or is dropped, each is freed exactly once, and nothing runs
// after the stop. Run under ThreadSanitizer too (label "concurrency").
#include "core/LongJobs.h"
#include "support/BackgroundWork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace quorvalen
{
namespace
{
constexpr LongJobKind everyKind[] = { LongJobKind::recording, LongJobKind::mixdown, LongJobKind::stems, LongJobKind::render };

/** Counts its own destruction: one per job, run or dropped. */
struct Token
{
    explicit Token (std::atomic<int>& freedCount) : freed (freedCount) {}
    ~Token() { ++freed; }
    std::atomic<int>& freed;
};

TEST (LongJobsThreads, JobsSubmittedFromManyThreadsWhileKindsAreCancelledRunOrAreDroppedAndAreFreedOnce)
{
    constexpr int submitters = 4, jobsEach = 200;
    std::atomic<int> ran { 0 }, freed { 0 };
    std::atomic<bool> stopped { false }, ranAfterStop { false };
    {
        LongJobs longJobs (LongJobLaneSizes {});
        std::atomic<int> submitted { 0 };
        std::vector<std::thread> threads;
        for (int t = 0; t < submitters; ++t)
            threads.emplace_back (
                [&, t]
                {
                    for (int i = 0; i < jobsEach; ++i)
                    {
                        PoolJob job;
                        job.name = "counted";
                        job.work = [token = std::make_shared<Token> (freed), &ran, &stopped, &ranAfterStop] (const JobContext&)
                        {
                            if (stopped)
                                ranAfterStop = true;
                            ++ran;
                        };
                        longJobs.submit (everyKind[(t + i) % longJobKindCount], std::move (job));
                        ++submitted;
                    }
                });
        // Cancels race the submissions, kind after kind.
        for (int round = 0; submitted < submitters * jobsEach; ++round)
            longJobs.cancel (everyKind[round % longJobKindCount]);
        for (auto& thread : threads)
            thread.join();

        EXPECT_TRUE (longJobs.stopAll (test::backgroundWorkWaitMs));
        stopped = true;
    }
    EXPECT_EQ (freed.load(), submitters * jobsEach);
    EXPECT_LE (ran.load(), submitters * jobsEach);
    EXPECT_FALSE (ranAfterStop);
}

} // namespace
} // namespace quorvalen
