#pragma once

#include "engine/WarpBuildJob.h"

#include <juce_core/juce_core.h>
#include <functional>
#include <memory>

namespace quorvalen
{
class WarpStretcher;

/** One owner's stretcher builds, of which only the latest request counts. A
    request replaces the pending one: that build is skipped when it has not
    started, and what it makes is freed unseen when it finishes. The pending
    build's result reaches its delivery on the message thread, once, only
    while the slot exists, so an owner that holds its slot is never reached
    after it has gone. Cancelling, or destroying the slot, drops the pending
    build (at shut-down the pool's owner ends what is still running).

    Thread: message; the builds run on the pool. */
class WarpBuildSlot
{
public:
    /** Gets what the build made; null when nothing could be built (logged). */
    using Delivery = std::function<void (std::unique_ptr<WarpStretcher>)>;

    /** The pool must outlive the slot's requests; `jobName` names its pool jobs. */
    WarpBuildSlot (juce::ThreadPool& pool, juce::String jobName);
    /** Drops the pending build. */
    ~WarpBuildSlot();

    /** Queues a build of `settings` in place of the pending one. */
    void request (const WarpBuildJob::Settings& settings, Delivery deliver);
    /** Drops the pending build, if any: its delivery never runs. */
    void cancel();
    /** From a request until its delivery ran or it was dropped. */
    bool isPending() const noexcept { return pending != nullptr; }
    /** Waits up to timeoutMs for the pending build to finish and then runs
        its delivery here, without the message loop (the delivery posted by
        the build finds nothing left). False, delivering nothing, while
        nothing is pending or the build is still running. */
    bool deliverWhenBuilt (int timeoutMs);

private:
    /** Hands what `finished` built to the delivery when it is still the pending build. */
    void deliverIfPending (std::shared_ptr<WarpBuildHandOver> finished);

    juce::ThreadPool& pool;
    const juce::String jobName;
    std::shared_ptr<WarpBuildHandOver> pending;  // null: none
    Delivery delivery;                           // the pending build's

    JUCE_DECLARE_WEAK_REFERENCEABLE (WarpBuildSlot)
    JUCE_DECLARE_NON_COPYABLE (WarpBuildSlot)
};

} // namespace quorvalen
