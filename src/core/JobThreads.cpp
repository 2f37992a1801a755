#include "core/JobThreads.h"

#include <atomic>

namespace quorvalen
{
namespace
{
/** JUCE names every pool thread "Pool". Each long-job thread renames itself
    through one of these, queued before any job: each waits until all have
    started, so no thread takes two and every thread gets a name of its own. */
class ThreadNamingJob final : public juce::ThreadPoolJob
{
public:
    struct Shared
    {
        explicit Shared (int count) : threadCount (count) {}
        const int threadCount;
        std::atomic<int> started { 0 };
        juce::WaitableEvent allStarted { true };
    };

    ThreadNamingJob (std::shared_ptr<Shared> sharedToUse, juce::String prefixToUse)
        : juce::ThreadPoolJob ("thread-naming"), shared (std::move (sharedToUse)), prefix (std::move (prefixToUse))
    {
    }

    JobStatus runJob() override
    {
        const auto index = shared->started.fetch_add (1);
        juce::Thread::setCurrentThreadName (prefix + juce::String (index));
        if (index + 1 == shared->threadCount)
            shared->allStarted.signal();
        // Bounded: a pool stopping before every thread started must not wait for them.
        for (int waitedMs = 0; waitedMs < namingWaitMs && ! shouldExit(); waitedMs += 10)
            if (shared->allStarted.wait (10))
                break;
        return jobHasFinished;
    }

private:
    static constexpr int namingWaitMs = 2000;
    const std::shared_ptr<Shared> shared;
    const juce::String prefix;
};

void nameThreads (juce::ThreadPool& pool, int threadCount, const juce::String& prefix)
{
    const auto shared = std::make_shared<ThreadNamingJob::Shared> (threadCount);
    for (int i = 0; i < threadCount; ++i)
        pool.addJob (new ThreadNamingJob (shared, prefix), true);
}
} // namespace

JobThreads::JobThreads (int shortJobThreadCount, int longJobThreadCount)
    : shortPool (std::make_unique<juce::ThreadPool> (shortJobThreadCount, 0)),
      longPool (std::make_unique<juce::ThreadPool> (longJobThreadCount, 0))
{
    nameThreads (*longPool, longJobThreadCount, "long-job-");
}

JobThreads::~JobThreads()
{
    stopAll (defaultStopTimeoutMs);
}

bool JobThreads::stopAll (int timeoutMs)
{
    if (shortPool == nullptr)
        return true;

    // Every running job hears the request before any is waited for, so the
    // two kinds end side by side within the one bound.
    shortPool->removeAllJobs (true, 0);
    longPool->removeAllJobs (true, 0);

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, timeoutMs);
    const auto remainingMs = [deadline]
    { return (int) juce::jmax<juce::int64> (0, (juce::int64) deadline - (juce::int64) juce::Time::getMillisecondCounter()); };
    const bool longEnded = longPool->removeAllJobs (true, remainingMs());
    const bool shortEnded = shortPool->removeAllJobs (true, remainingMs());

    // A pool's destructor waits once more for what is still running and then
    // ends its threads; a job that ignored the request ends the process there.
    longPool.reset();
    shortPool.reset();
    return longEnded && shortEnded;
}

} // namespace quorvalen
