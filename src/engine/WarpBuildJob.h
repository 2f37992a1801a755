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

    /** Thread: message. The build is no longer wanted: one not started yet is skipped. */
    void cancel() noexcept { cancelled.store (true); }
    /** Thread: any. */
    bool isCancelled() const noexcept { return cancelled.load(); }

private:
    std::unique_ptr<WarpStretcher> stretcher;
    std::atomic<bool> finished { false };
    std::atomic<bool> cancelled { false };
    juce::WaitableEvent done { true };

    JUCE_DECLARE_NON_COPYABLE (WarpBuildHandOver)
};

/** A stretcher to build and prepare on a pool thread from plain settings, so
    the build never reaches whatever it is for. */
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

    juce::String name;  // the pool job's
    Settings settings;
    /** Where the build leaves its stretcher; cancelled there before it starts, it is skipped. */
    std::shared_ptr<WarpBuildHandOver> handOver;
    /** Run on the message thread once the build has finished (or was
        skipped, or failed), while the job's recipients exist. */
    std::function<void()> onFinished;
};

/** Queues the build; it leaves its result in the job's hand-over (null when
    the build was skipped, because the pool is stopping or the hand-over was
    cancelled, or failed, which is logged) and then runs `onFinished` on the
    message thread. Every build reports back while its recipients exist, so
    a waiting request is always settled; a report posted after the message
    loop has stopped is freed with the loop. Thread: message. */
void queueWarpBuild (juce::ThreadPool& pool, WarpBuildJob job, JobRecipients recipients);

/** Makes a prepared stretcher from a build's settings; null (or a throw)
    when none can be built. */
using WarpStretcherBuilder = std::unique_ptr<WarpStretcher> (*) (const WarpBuildJob::Settings&);

/** What the builds queued from now on call instead of making the stretcher
    their settings describe; null goes back to that. Returns the one it
    replaces (null: the default). The seam through which a test makes a
    build fail, which no real input does on demand. Thread: message. */
WarpStretcherBuilder replaceWarpStretcherBuilder (WarpStretcherBuilder builder) noexcept;

} // namespace quorvalen
