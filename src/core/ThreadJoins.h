#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** How long an owner waits for a thread or a job before it says so in the
    log. It then goes on waiting: a thread is never killed, because a killed
    thread's unwind through JUCE's catch-all aborts the process. */
constexpr int slowStopWarningMs = 5000;

/** Asks the thread to exit, wakes it, and waits for it to end however long
    it takes; past warnAfterMs one WARN line under logTag names the thread.
    A thread that was never started, or has ended, returns at once.
    Thread: the thread's owner (never the thread itself). */
void stopAndJoin (juce::Thread& thread, const char* logTag, int warnAfterMs = slowStopWarningMs);

/** A juce::ThreadPool that never kills a thread. JUCE's own destructor waits
    a few seconds for running jobs and half a second for each thread, then
    kills what is left, and a busy machine can take that long to let a job see
    its exit request or an idle thread wake. Here every job is asked to exit
    and waited for, and then every thread: each one takes a job that ends it,
    and is joined. */
class JoiningThreadPool : public juce::ThreadPool
{
public:
    explicit JoiningThreadPool (int threadCount);
    /** stop, unless it ran. */
    ~JoiningThreadPool();

    /** Drops the queued jobs and asks the running ones to exit, without
        waiting: requestStop on several pools before stop on each lets their
        jobs end side by side. Thread: any. */
    void requestStop();

    /** requestStop, then waits for the running jobs and ends the threads,
        all without bound; past warnAfterMs one WARN line under logTag names
        the jobs still running. Returns whether they had ended within it.
        Jobs added afterwards are dropped unrun. Thread: the owner's (a job
        of this pool would wait for itself). */
    bool stop (const char* logTag = "jobs", int warnAfterMs = slowStopWarningMs);

private:
    void endThreads (const char* logTag, int warnAfterMs);

    bool stopped = false;

    JUCE_DECLARE_NON_COPYABLE (JoiningThreadPool)
};

} // namespace quorvalen
