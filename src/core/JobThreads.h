#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace quorvalen
{

/** The backend's worker threads, owned by the app for the process's life.
    Short jobs (peaks, decodes, tempo detection, exports, the warp builds a
    play request waits for) share one pool; long jobs (mixdown, stem
    separation, recording finalising, scratch preparation) run on threads of
    their own, "long-job-0" on, so one that takes minutes never keeps a short
    one waiting. Jobs of both kinds go through runPoolJob. */
class JobThreads
{
public:
    JobThreads (int shortJobThreadCount, int longJobThreadCount);
    /** Stops what stopAll has not, with its default bound. */
    ~JobThreads();

    /** Thread: any, until stopAll. */
    juce::ThreadPool& shortJobs() noexcept { return *shortPool; }
    juce::ThreadPool& longJobs() noexcept { return *longPool; }

    /** Ends every job of both kinds: queued ones are dropped unrun, running
        ones are all asked to exit at once (their stop checks include the
        pool's exit request) and waited for together, up to timeoutMs in all;
        then the threads end. The app calls it once its message loop has
        stopped and before anything a job reaches is destroyed: a delivery
        posted by then is freed with the loop, unrun. Returns whether every
        running job ended in time. Thread: message. */
    bool stopAll (int timeoutMs);

    static constexpr int defaultStopTimeoutMs = 5000;

private:
    std::unique_ptr<juce::ThreadPool> shortPool;
    std::unique_ptr<juce::ThreadPool> longPool;

    JUCE_DECLARE_NON_COPYABLE (JobThreads)
};

} // namespace quorvalen
