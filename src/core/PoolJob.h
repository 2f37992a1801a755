#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <vector>

namespace quorvalen
{

/** Weak references to the objects a job's results go to. Taken on the message
    thread when the job is queued and read there only, where those objects are
    destroyed too, so a delivery that finds them all alive may use them until it
    returns. Each one must be JUCE weak-referenceable (ProjectState, Replies,
    the clip player, the preview). None named: the delivery always runs. */
class JobRecipients
{
public:
    JobRecipients() = default;

    template <typename... Owners>
    explicit JobRecipients (Owners&... owners) : checks { aliveCheck (owners)... }
    {
    }

    /** Thread: message. */
    bool areAlive() const;

private:
    template <typename Owner>
    static std::function<bool()> aliveCheck (Owner& owner)
    {
        return [reference = juce::WeakReference<Owner> (&owner)] { return reference.get() != nullptr; };
    }

    std::vector<std::function<bool()>> checks;
};

/** What a job's work reaches of its job while it runs. Valid during the work
    and its failure step only. Thread: the job's. */
class JobContext
{
public:
    /** The pool asked its jobs to exit (shut-down), or the job's own cancel
        request answers true. */
    bool stopRequested() const;
    /** stopRequested as a function, for readers and decoders that poll it. */
    std::function<bool()> stopCheck() const;
    /** Runs `step` on the message thread, unless one of the job's recipients
        has gone by then (the step is then dropped unrun). A step posted after
        the message loop stopped is kept unrun, for freeUndeliveredJobSteps to
        free on the message thread with what it holds. */
    void deliver (std::function<void()> step) const;

private:
    friend class PoolJobRun;
    JobContext (const juce::ThreadPoolJob& job, const std::function<bool()>& cancelled, const JobRecipients& recipients)
        : poolJob (job), cancelRequested (cancelled), recipients (recipients)
    {
    }

    const juce::ThreadPoolJob& poolJob;
    const std::function<bool()>& cancelRequested;
    const JobRecipients& recipients;
};

/** One piece of background work, as runPoolJob runs it. */
struct PoolJob
{
    /** The pool job's name ("peaks"). */
    juce::String name;
    /** Where a failure is logged, and what the line says: the exception's
        text follows after ": " ("prefetch of a.mp3 failed: …"); for an
        exception that is no std::exception, `unknownFailureDetail` does
        when set, else the text stands alone. */
    const char* logTag = "jobs";
    juce::String failureText;
    const char* unknownFailureDetail = nullptr;
    /** The work itself. It polls context.stopRequested() (or hands on
        context.stopCheck()) and reports through context.deliver. */
    std::function<void (const JobContext&)> work;
    /** After a failure was logged: what the job still owes (a failure reply,
        a registry entry to free). May deliver; must not throw (what it throws
        is logged and dropped). Empty: nothing. */
    std::function<void (const JobContext&)> onFailure;
    /** The job's own stop request besides the pool's exit request (an item
        removed, a cancelled mixdown); read on the job's thread. Empty: none. */
    std::function<bool()> cancelled;
    /** Queued before every job still waiting, for work requests wait on (a
        big project read while the requests after it are held): the pool may
        hold thousands of peaks and warp builds. */
    bool jumpsTheQueue = false;
};

/** Queues the job on the pool. Whatever the work or its failure step throws
    stays on the pool thread (JUCE would end the process) and is logged once;
    what the job delivers reaches the message thread only while every
    recipient still exists. The pool's owner ends the pool before anything
    the work itself reaches (caches, registries, format managers) goes.
    Thread: any (handlers call it on the message thread). */
void runPoolJob (juce::ThreadPool& pool, PoolJob job, JobRecipients recipients = {});

/** Frees, unrun, the steps jobs delivered once the message loop had stopped
    (JobThreads::stopAll calls it when its jobs have ended). Thread: message. */
void freeUndeliveredJobSteps();

} // namespace quorvalen
