#pragma once

#include "core/LongJobs.h"
#include "core/ThreadJoins.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace quorvalen
{

/** The backend's worker threads, owned by the app for the process's life.
    Short jobs (peaks, decodes, tempo detection, exports, the warp builds a
    play request waits for) share one pool; long jobs (mixdown, stem
    separation, recording finalising, scratch preparation) go through the
    LongJobs registry, a lane of threads per kind, so one that takes minutes
    keeps neither a short job nor a long job of another kind waiting. Jobs of
    both kinds go through runPoolJob. */
class JobThreads
{
public:
    JobThreads (int shortJobThreadCount, LongJobLaneSizes longJobLanes);
    /** Stops what stopAll has not. */
    ~JobThreads();

    /** Thread: any, until stopAll. */
    juce::ThreadPool& shortJobs() noexcept { return *shortPool; }
    LongJobs& longJobs() noexcept { return *longLanes; }

    /** Ends every job of both kinds: queued ones are dropped unrun, running
        ones are all asked to exit at once (their stop checks include the
        pool's exit request; a long job's start still waiting on the message
        thread is dropped) and waited for together, however long they take,
        and then the threads end; no thread is killed. Past warnAfterMs the
        jobs still running are named in the log. The app calls it once its
        message loop has stopped and before anything a job reaches is
        destroyed: a delivery posted by then is freed with the loop, unrun.
        Returns whether every running job ended within warnAfterMs.
        Thread: message. */
    bool stopAll (int warnAfterMs = slowStopWarningMs);

private:
    std::unique_ptr<JoiningThreadPool> shortPool;
    std::unique_ptr<LongJobs> longLanes;

    JUCE_DECLARE_NON_COPYABLE (JobThreads)
};

} // namespace quorvalen
