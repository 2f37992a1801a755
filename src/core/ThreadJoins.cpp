/*
 * Ends threads by asking and waiting, however long that takes. A single thread is signalled, woken
 * and joined; a pool stops in two stages, first its jobs, then its threads. For the second stage
 * each pool thread runs one job that records it in a shared block, and the stopping thread polls
 * the block's count before it joins the recorded threads. A slow stage logs one warning and goes
 * on waiting.
 */
#include "core/ThreadJoins.h"

#include "core/Logger.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvalen
{
namespace
{
/** Ends the pool thread that takes it: the thread leaves its loop as soon as
    the job returns, so no thread takes two. */
class ThreadEnding final : public juce::ThreadPoolJob
{
public:
    struct Shared
    {
        std::mutex lock;
        std::vector<juce::Thread*> ended;
        std::atomic<int> endedCount { 0 };
    };

    explicit ThreadEnding (std::shared_ptr<Shared> sharedToUse)
        : juce::ThreadPoolJob ("thread-ending"), shared (std::move (sharedToUse))
    {
    }

    JobStatus runJob() override
    {
        auto* thread = juce::Thread::getCurrentThread();
        thread->signalThreadShouldExit();
        {
            const std::lock_guard<std::mutex> guard (shared->lock);
            shared->ended.push_back (thread);
        }
        // Counted after the push, so once the count reaches the thread count every pointer is
        // already in the list.
        ++shared->endedCount;
        return jobHasFinished;
    }

private:
    const std::shared_ptr<Shared> shared;
};

juce::int64 millisecondsSince (juce::uint32 start)
{
    return (juce::int64) juce::Time::getMillisecondCounter() - (juce::int64) start;
}
} // namespace

void stopAndJoin (juce::Thread& thread, const char* logTag, int warnAfterMs)
{
    thread.signalThreadShouldExit();
    // The exit flag is set before the wake-up: a thread woken first could find no request and go
    // back to sleep.
    thread.notify();
    // JUCE takes -1 as no time limit, so a negative warnAfterMs becomes 0 and the warning still
    // comes.
    if (thread.waitForThreadToExit (juce::jmax (0, warnAfterMs)))
        return;
    logMessage (logWarn, logTag, "still waiting for thread \"" + thread.getThreadName() + "\" to end");
    thread.waitForThreadToExit (-1);
}

JoiningThreadPool::JoiningThreadPool (int threadCount) : juce::ThreadPool (juce::jmax (1, threadCount), 0)
{
}

JoiningThreadPool::~JoiningThreadPool()
{
    // Runs before the base class destructor, which would otherwise meet live threads and its own
    // time limits.
    stop();
}

void JoiningThreadPool::requestStop()
{
    // Leaves `stopped` alone, so a later stop still does its full work.
    removeAllJobs (true, 0);
}

bool JoiningThreadPool::stop (const char* logTag, int warnAfterMs)
{
    // A repeated call returns true without waiting, whatever the first one returned.
    if (std::exchange (stopped, true))
        return true;

    const bool endedInTime = removeAllJobs (true, juce::jmax (0, warnAfterMs));
    if (! endedInTime)
    {
        logMessage (logWarn, logTag,
                    "still waiting for running jobs to end: " + getNamesOfAllJobs (true).joinIntoString (", "));
        removeAllJobs (true, -1);
    }
    // Only now are the old jobs gone; the time spent here does not change the returned result.
    endThreads (logTag, warnAfterMs);
    return endedInTime;
}

void JoiningThreadPool::endThreads (const char* logTag, int warnAfterMs)
{
    const auto shared = std::make_shared<ThreadEnding::Shared>();
    const int threadCount = getNumThreads();
    // With 4 threads, 4 jobs are queued and each thread takes one. The pool owns and deletes them.
    for (int i = 0; i < threadCount; ++i)
        addJob (new ThreadEnding (shared), true);

    // A thread busy with a job added since the wait above takes its ending
    // job after that one.
    const auto start = juce::Time::getMillisecondCounter();
    bool warned = false;
    while (shared->endedCount.load() < threadCount)
    {
        if (! warned && millisecondsSince (start) > warnAfterMs)
        {
            warned = true;
            logMessage (logWarn, logTag, "still waiting for pool threads to end: "
                                             + getNamesOfAllJobs (true).joinIntoString (", "));
        }
        juce::Thread::sleep (1);
    }

    // The pool's own destructor then finds no thread running, and kills none.
    const std::lock_guard<std::mutex> guard (shared->lock);
    // A thread is counted while its job still runs, so it must still be joined here.
    for (auto* thread : shared->ended)
        thread->waitForThreadToExit (-1);
}

} // namespace quorvalen
