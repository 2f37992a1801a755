// The one runner of background jobs: whatever a job throws stays on its pool
// thread and is logged once, its failure step still answers, its stop check
// follows the pool's exit request and its own cancel, and what it delivers
// reaches the message thread only while every recipient exists.
#include "core/PoolJob.h"
#include "core/ThreadJoins.h"
#include "support/ParamNames.h"
#include "support/PoolBlocker.h"
#include "support/TestLog.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace quorvalen
{
namespace
{
/** Something a job reports to, which a test can destroy while the job runs. */
struct Recipient
{
    // The tests write these fields from delivered callbacks, which run on the message thread, and
    // read them on that same thread, so they need no lock.
    int deliveries = 0;
    juce::String last;
    // JobRecipients is built from references to this type, and the weak reference lets a holder
    // notice that the object has gone without keeping it alive.
    JUCE_DECLARE_WEAK_REFERENCEABLE (Recipient)
};

/** Runs the message loop until the condition holds or 10 s have passed. */
bool pumpUntil (const std::function<bool()>& condition)
{
    // The deadline bounds a test whose condition is not met: it then fails with a false return and
    // does not hang the run.
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    while (! condition() && juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    // Asked once more after the loop, so a condition that came true during the last slice of
    // dispatching still counts.
    return condition();
}

/** Waits for the pool to finish its jobs without running the message loop:
    what they delivered is still queued. */
bool idleWithin10s (juce::ThreadPool& pool)
{
    // Sleeps between looks and does not dispatch, so callbacks already posted to the message
    // thread stay unrun until the caller pumps.
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    while (pool.getNumJobs() > 0 && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (2);
    return pool.getNumJobs() == 0;
}

// Members are destroyed in reverse order: the pool goes first, while the log and the message
// manager that its jobs use still exist.
class PoolJobs : public testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    test::TestLog log;
    // The size of one matters: a single blocker holds up the entire pool, waiting jobs run one
    // after another, and a later job that runs shows the worker survived the one before it.
    JoiningThreadPool pool { 1 };
};

//==============================================================================
struct FailureCase
{
    // One way for a job's work to throw, with the line that must reach the log for it.
    const char* name;
    std::function<void()> thrower;
    // May be null: the line for an exception of unknown type then ends with the failure text and
    // has no detail after it.
    const char* unknownFailureDetail;
    const char* loggedLine;
    friend void PrintTo (const FailureCase& row, std::ostream* os) { *os << row.name; }
};

class PoolJobFailure : public PoolJobs, public testing::WithParamInterface<FailureCase> {};

// Runs a job that throws, then an ordinary one on the same pool. The failure must be answered on
// the message thread, and the second job must still get its turn.
TEST_P (PoolJobFailure, IsLoggedOnceAndStillAnsweredAndTheThreadRunsTheNextJob)
{
    const auto& row = GetParam();
    Recipient recipient;
    PoolJob job;
    job.name = "failing";
    job.logTag = "testjob";
    job.failureText = "split of a.wav failed";
    job.unknownFailureDetail = row.unknownFailureDetail;
    // The init-capture copies the thrower into the job, so the work does not refer back to the
    // parameter row.
    job.work = [thrower = row.thrower] (const JobContext&) { thrower(); };
    // The failure step runs on the pool thread, so it hands its write to deliver, which carries it
    // to the message thread. The reference to the recipient holds because the recipient is named
    // in JobRecipients below.
    job.onFailure = [&recipient] (const JobContext& context)
    { context.deliver ([&recipient] { recipient.last = "failure answered"; }); };
    runPoolJob (pool, std::move (job), JobRecipients (recipient));

    std::atomic<bool> laterJobRan { false };
    PoolJob later;
    later.work = [&laterJobRan] (const JobContext&) { laterJobRan = true; };
    runPoolJob (pool, std::move (later));

    // Both conditions are needed: the answer arrives through the message loop, while the flag is
    // set directly on the pool thread, and neither implies the other.
    ASSERT_TRUE (pumpUntil ([&] { return recipient.last.isNotEmpty() && laterJobRan; }));
    EXPECT_EQ (recipient.last, "failure answered");
    if (log.isOurs())
    {
        // Two counts: one line carries the tag with the expected text, and the bare failure text
        // occurs once too, so a second line in another wording would show.
        EXPECT_EQ (log.count ({ "[testjob]", row.loggedLine }), 1);
        EXPECT_EQ (log.count ({ "split of a.wav failed" }), 1);
    }
}

// A std::exception adds its what() after the failure text. An int has no message, so the line
// gives the job's own detail if it has one and the bare text if not.
INSTANTIATE_TEST_SUITE_P (
    Throws, PoolJobFailure,
    testing::Values (FailureCase { "StdException", [] { throw std::runtime_error ("disk gone"); }, nullptr,
                                   "split of a.wav failed: disk gone" },
                     FailureCase { "OtherException", [] { throw 42; }, nullptr, "split of a.wav failed" },
                     FailureCase { "OtherExceptionWithItsDetail", [] { throw 42; }, "unknown exception",
                                   "split of a.wav failed: unknown exception" }),
    test::rowName);

// Here the work and the failure step both throw. The second exception must be caught as well,
// since one that leaves a thread's function ends the process.
TEST_F (PoolJobs, AFailureStepThatThrowsTooStaysOnThePoolThread)
{
    PoolJob job;
    job.logTag = "testjob";
    job.failureText = "export of b.wav failed";
    job.work = [] (const JobContext&) { throw std::runtime_error ("first"); };
    // An int again, so a handler that caught just std::exception would let it through.
    job.onFailure = [] (const JobContext&) { throw 7; };
    runPoolJob (pool, std::move (job));

    std::atomic<bool> laterJobRan { false };
    PoolJob later;
    later.work = [&laterJobRan] (const JobContext&) { laterJobRan = true; };
    runPoolJob (pool, std::move (later));

    ASSERT_TRUE (pumpUntil ([&] { return laterJobRan.load(); }));
    if (log.isOurs())
        EXPECT_EQ (log.count ({ "export of b.wav failed: its failure could not be reported" }), 1);
}

//==============================================================================
TEST_F (PoolJobs, DeliversOnlyWhileEveryRecipientStillExists)
{
    Recipient kept;
    // Held by pointer so that it can be destroyed in the middle of the test, between the queuing
    // of its delivery and the next run of the message loop.
    auto leaving = std::make_unique<Recipient>();
    auto* leavingAddress = leaving.get();

    // The reference names who is written to and the second argument whose existence is required.
    // They are passed apart so that a job can depend on more recipients than it writes to.
    const auto deliverTo = [this] (Recipient& recipient, JobRecipients recipients)
    {
        PoolJob job;
        job.work = [&recipient] (const JobContext& context) { context.deliver ([&recipient] { ++recipient.deliveries; }); };
        runPoolJob (pool, std::move (job), std::move (recipients));
    };
    deliverTo (kept, JobRecipients (kept));
    // Depends on both recipients but writes to the leaving one, so the loss of one of the two is
    // enough to drop the delivery.
    deliverTo (*leavingAddress, JobRecipients (kept, *leavingAddress));

    // Both deliveries are queued for the message thread when the second recipient goes.
    ASSERT_TRUE (idleWithin10s (pool));
    // Must come after the pool is idle and before any pumping. Earlier, the job might not have
    // delivered yet; later, the delivery would already have run.
    leaving.reset();

    ASSERT_TRUE (pumpUntil ([&] { return kept.deliveries == 1; }));
    // The awaited count can be reached before the second message has had its turn, so the loop
    // runs another 50 ms to give it the chance.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_EQ (kept.deliveries, 1);  // the second job's delivery was dropped unrun (ASan would see it run)
}

// Holds the one worker with a blocker, queues four jobs behind it and then lets go, so the order
// they run in is the queue's choice and not a matter of timing.
TEST_F (PoolJobs, AJobThatJumpsTheQueueRunsBeforeTheJobsWaiting)
{
    juce::WaitableEvent release;
    // The true hands the blocker to the pool, which deletes it once it has finished.
    pool.addJob (new test::PoolBlocker (release), true);
    std::vector<int> order;
    std::mutex orderLock;
    for (int n = 0; n < 4; ++n)
    {
        PoolJob job;
        // Just the last job added jumps. It goes ahead of three that were waiting before it, and
        // those keep their order among themselves: 3, 0, 1, 2.
        job.jumpsTheQueue = n == 3;
        job.work = [n, &order, &orderLock] (const JobContext&)
        {
            const std::lock_guard<std::mutex> guard (orderLock);
            order.push_back (n);
        };
        runPoolJob (pool, std::move (job));
    }
    release.signal();
    // The blocker counts as a job too, so an idle pool means that it and the four jobs are done
    // and the vector is no longer being written.
    ASSERT_TRUE (idleWithin10s (pool));
    EXPECT_EQ (order, (std::vector<int> { 3, 0, 1, 2 }));
}

// Runs the same polling job twice: first ended by its own cancel, then, with no cancel set, by the
// pool's exit request.
TEST_F (PoolJobs, StopCheckAnswersThePoolsExitRequestAndTheJobsOwnCancel)
{
    std::atomic<bool> cancelled { false };
    std::atomic<int> started { 0 }, stopped { 0 };
    const auto waitForStop = [&] (std::function<bool()> cancel)
    {
        PoolJob job;
        // May be empty, as in the second run, and the stop check must then still work on the
        // pool's request alone.
        job.cancelled = std::move (cancel);
        job.work = [&started, &stopped] (const JobContext& context)
        {
            ++started;
            const auto stopCheck = context.stopCheck();
            while (! stopCheck())
                juce::Thread::sleep (1);
            ++stopped;
        };
        runPoolJob (pool, std::move (job));
    };

    waitForStop ([&cancelled] { return cancelled.load(); });
    // The cancel waits until the job is inside its work, so that a running job has to hear it and
    // not one still queued.
    ASSERT_TRUE (pumpUntil ([&] { return started == 1; }));
    cancelled = true;
    ASSERT_TRUE (pumpUntil ([&] { return stopped == 1; })) << "the job's own cancel was not heard";

    waitForStop ({});
    // Without this wait the pool could remove the job before it began, and the stopped count would
    // stay at 1.
    ASSERT_TRUE (pumpUntil ([&] { return started == 2; }));
    // The true interrupts running jobs, and the result is true if they ended within 5 s. The
    // stopped count of 2 then shows that the job left its loop by itself.
    EXPECT_TRUE (pool.removeAllJobs (true, 5000)) << "the pool's exit request was not heard";
    EXPECT_EQ (stopped, 2);
}

} // namespace
} // namespace quorvalen
