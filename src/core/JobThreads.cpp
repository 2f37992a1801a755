#include "core/JobThreads.h"

#include "core/PoolJob.h"

namespace quorvalen
{

JobThreads::JobThreads (int shortJobThreadCount, LongJobLaneSizes longJobLanes)
    : shortPool (std::make_unique<JoiningThreadPool> (shortJobThreadCount)),
      longLanes (std::make_unique<LongJobs> (longJobLanes))
{
}

JobThreads::~JobThreads()
{
    stopAll();
}

bool JobThreads::stopAll (int warnAfterMs)
{
    if (shortPool == nullptr)
        return true;

    // Every running job hears the request before any is waited for, so all
    // of them end side by side.
    shortPool->requestStop();
    longLanes->cancelAll();

    const auto start = juce::Time::getMillisecondCounter();
    const bool longEnded = longLanes->waitAndStop (warnAfterMs);
    const auto spentMs = (int) (juce::Time::getMillisecondCounter() - start);
    const bool shortEnded = shortPool->stop ("jobs", juce::jmax (0, warnAfterMs - spentMs));

    longLanes.reset();
    shortPool.reset();
    freeUndeliveredJobSteps();
    return longEnded && shortEnded;
}

} // namespace quorvalen
