#pragma once

#include "core/FoldersInUse.h"
#include "core/JobFlags.h"
#include "core/PoolJob.h"
#include "core/ThreadJoins.h"

#include <juce_core/juce_core.h>

#include <array>
#include <memory>

namespace quorvalen
{

/** The kinds of long job, each with a lane of threads of its own, so that a
    job of one kind never waits behind jobs of another: a take stopped during
    a ten-minute mixdown is finalised at once. */
enum class LongJobKind
{
    recording,  // take finalising and latency calibration analysis
    mixdown,
    stems,      // stem separation
    render,     // scratch preparation, backing and pattern renders, bakes
};

constexpr int longJobKindCount = 4;

/** Threads per lane. */
struct LongJobLaneSizes
{
    int recording = 1;
    int mixdown = 1;
    int stems = 1;
    int render = 1;

    /** For a machine with `cpuCount` cores. Mixdown and stem separation run
        one at a time (the stem model spreads over threads of its own), takes
        finalise in the order they were stopped; renders may run side by side
        where cores allow. */
    static LongJobLaneSizes forCores (int cpuCount);
};

/** The registry of long jobs: one thread pool per kind, through which every
    long job is submitted, cancelled by kind and stopped at shut-down. Owned
    by JobThreads for the process's life. */
class LongJobs
{
public:
    explicit LongJobs (LongJobLaneSizes sizes);
    /** Stops what stopAll has not. */
    ~LongJobs();

    //==============================================================================
    // Thread: any, until stopAll.

    /** Queues the job on its kind's lane (see runPoolJob). */
    void submit (LongJobKind kind, PoolJob job, JobRecipients recipients = {});

    /** The running and cancel flags of a kind whose jobs run one at a time
        (mixdown, stems), and the start it may hold while it waits on the
        message thread. */
    JobFlags& flagsOf (LongJobKind kind) noexcept;

    /** The folders the running jobs write into, which project changes leave
        alone until they are done. */
    FoldersInUse& foldersInUse() noexcept { return folders; }

    //==============================================================================
    // Thread: message.

    /** Ends every job of one kind: its cancel flag is set (a start it holds
        sees it and answers), queued jobs are dropped unrun and running ones
        are asked to stop (their stopRequested answers true); nothing is
        waited for. Jobs submitted later run as usual. */
    void cancel (LongJobKind kind);

    /** cancel for every kind, at once, and the starts they hold are dropped
        unanswered: for shut-down. */
    void cancelAll();

    /** Waits for the running jobs cancelAll stopped, however long they take,
        then ends the threads; no thread is killed. Past warnAfterMs in all,
        the jobs still running are named in the log. Returns whether every
        running job ended within it. Submitting afterwards is an error. */
    bool waitAndStop (int warnAfterMs = slowStopWarningMs);

    /** cancelAll, then waitAndStop. */
    bool stopAll (int warnAfterMs = slowStopWarningMs);

private:
    struct Lane
    {
        std::unique_ptr<JoiningThreadPool> pool;
        JobFlags flags;
    };

    Lane& laneOf (LongJobKind kind) noexcept { return lanes[(size_t) kind]; }

    std::array<Lane, longJobKindCount> lanes;
    FoldersInUse folders;

    JUCE_DECLARE_NON_COPYABLE (LongJobs)
};

} // namespace quorvalen
