#include "core/JobThreads.h"

#include "core/PoolJob.h"

namespace quorvalen
{

JobThreads::JobThreads (int shortJobThreadCount, LongJobLaneSizes longJobLanes)
    : shortPool (std::make_unique<juce::ThreadPool> (shortJobThreadCount, 0)),
      longLanes (std::make_unique<LongJobs> (longJobLanes))
{
}

JobThreads::~JobThreads()
{
    stopAll (defaultStopTimeoutMs);
}

bool JobThreads::stopAll (int timeoutMs)
{
    if (shortPool == nullptr)
        return true;

    // Every running job hears the request before any is waited for, so all
    // of them end side by side within the one bound.
    shortPool->removeAllJobs (true, 0);
    longLanes->cancelAll();

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, timeoutMs);
    const auto remainingMs = [deadline]
    { return (int) juce::jmax<juce::int64> (0, (juce::int64) deadline - (juce::int64) juce::Time::getMillisecondCounter()); };
    const bool longEnded = longLanes->waitAndStop (remainingMs());
    const bool shortEnded = shortPool->removeAllJobs (true, remainingMs());

    // A pool's destructor waits once more for what is still running and then
    // ends its threads; a job that ignored the request ends the process there.
    longLanes.reset();
    shortPool.reset();
    freeUndeliveredJobSteps();
    return longEnded && shortEnded;
}

} // namespace quorvalen
