#pragma once

#include "core/PoolJob.h"
#include "engine/WarpMode.h"

#include <juce_core/juce_core.h>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace quorvalen
{
class WarpStretcher;

/** Where a build leaves its stretcher for whichever takes it first: the
    message thread, waiting for the build itself (it cannot wait for a
    delivery, which needs the message loop), or the delivery posted when the
    build finished. */
class WarpBuildHandOver
{
public:
    WarpBuildHandOver();
    ~WarpBuildHandOver();

    /** Thread: pool. Stores what was built (null: nothing) and marks the build finished. */
    void put (std::unique_ptr<WarpStretcher> built);
    /** Thread: message. True once the build has finished, waiting up to timeoutMs for it. */
    bool waitFor (int timeoutMs) const;
    /** Thread: message. What was built, once: null before the build finished,
        after a take, and when nothing could be built. */
    std::unique_ptr<WarpStretcher> take();

    /** Thread: message. The build is no longer wanted (a StillWanted may ask). */
    void cancel() noexcept { cancelled.store (true); }
    bool isCancelled() const noexcept { return cancelled.load(); }

private:
    std::unique_ptr<WarpStretcher> stretcher;
    std::atomic<bool> finished { false };
    std::atomic<bool> cancelled { false };
    juce::WaitableEvent done { true };

    JUCE_DECLARE_NON_COPYABLE (WarpBuildHandOver)
};

/** A stretcher to build and prepare on a pool thread from plain settings, so
    the build never reaches the clip or preview it is for. */
struct WarpBuildJob
{
    struct Settings
    {
        int channels = 0;
        double rateHz = 0.0;
        int blockSamples = 0;
        WarpMode mode = WarpMode::rhythmic;
        std::optional<double> tempoRatio, semitones, cents;
    };

    using Delivery = std::function<void (std::unique_ptr<WarpStretcher>)>;
    /** Asked on the pool thread before building; empty: always wanted. */
    using StillWanted = std::function<bool()>;

    juce::String name;  // the pool job's
    Settings settings;
    StillWanted stillWanted;
    /** Run on the message thread while the job's recipients exist. */
    Delivery deliver;
    std::shared_ptr<WarpBuildHandOver> handOver;  // none: the delivery gets the stretcher
};

/** Queues the build and hands the result to the job's delivery on the message
    thread: null when the build was skipped (the pool is stopping, or
    `stillWanted` says a later request overtook it) or failed (logged). Every
    build reports back while its recipients exist, so a waiting request is
    always settled; a result posted after the message loop has stopped is
    freed with the loop. With a hand-over the result goes there first, and the
    delivery gets what the message thread has not taken from it by then.
    Thread: message. */
void queueWarpBuild (juce::ThreadPool& pool, WarpBuildJob job, JobRecipients recipients);

} // namespace quorvalen
