/*
 * Builds a warp stretcher on a pool thread and passes it back through a hand-over shared with the
 * requester. The pool job puts its result, possibly null, and only then delivers onFinished, so
 * the message thread can either wait on the hand-over or react to the report.
 */
#include "engine/WarpBuildJob.h"

#include "engine/WarpStretcher.h"

#include <memory>

namespace quorvalen
{
// Defined here, where WarpStretcher is complete, because the unique_ptr member needs the full type
// to delete it.
WarpBuildHandOver::WarpBuildHandOver() = default;
WarpBuildHandOver::~WarpBuildHandOver() = default;

void WarpBuildHandOver::put (std::unique_ptr<WarpStretcher> built)
{
    // The stretcher is in place before the build counts as finished.
    stretcher = std::move (built);
    // Set before the signal, so a woken waiter finds it true.
    finished.store (true);
    done.signal();
}

bool WarpBuildHandOver::waitFor (int timeoutMs) const
{
    // A timeout of zero or less only polls and never reaches the event.
    return finished.load() || (timeoutMs > 0 && done.wait (timeoutMs) && finished.load());
}

std::unique_ptr<WarpStretcher> WarpBuildHandOver::take()
{
    // Moving out empties the member, so a second take returns null.
    return finished.load() ? std::move (stretcher) : nullptr;
}

namespace
{
std::atomic<WarpStretcherBuilder> replacementBuilder { nullptr };

std::unique_ptr<WarpStretcher> buildAsSettingsSay (const WarpBuildJob::Settings& settings)
{
    return makeWarpStretcher (settings.channels, settings.rateHz, settings.blockSamples, settings.mode,
                              settings.tempoRatio, settings.semitones, settings.cents);
}

/** Leaves what was built (null: nothing) in the hand-over and reports back. */
void finishWarpBuild (const JobContext& context, const WarpBuildJob& job, std::unique_ptr<WarpStretcher> built)
{
    job.handOver->put (std::move (built));
    context.deliver (job.onFinished);
}
} // namespace

void queueWarpBuild (juce::ThreadPool& pool, WarpBuildJob job, JobRecipients recipients)
{
    jassert (job.handOver != nullptr && job.onFinished);
    // Shared because the work and failure callbacks both need the job.
    const auto build = std::make_shared<const WarpBuildJob> (std::move (job));
    // Taken at the queueing: a build already queued keeps the builder it was queued with.
    const auto replacement = replacementBuilder.load();
    const auto builder = replacement != nullptr ? replacement : &buildAsSettingsSay;
    PoolJob poolJob;
    poolJob.name = build->name;
    poolJob.logTag = "engine";
    poolJob.failureText = "warp stretcher could not be built";
    poolJob.work = [build, builder] (const JobContext& context)
    {
        std::unique_ptr<WarpStretcher> built;
        // A skipped build leaves the result null but still reports below.
        if (! context.stopRequested() && ! build->handOver->isCancelled())
            built = builder (build->settings);
        finishWarpBuild (context, *build, std::move (built));
    };
    // A failed build takes the same path with null, so a waiter is released too.
    poolJob.onFailure = [build] (const JobContext& context) { finishWarpBuild (context, *build, nullptr); };
    runPoolJob (pool, std::move (poolJob), std::move (recipients));
}

WarpStretcherBuilder replaceWarpStretcherBuilder (WarpStretcherBuilder builder) noexcept
{
    // Returns the previous builder in the same atomic step, so the caller can put it back.
    return replacementBuilder.exchange (builder);
}

} // namespace quorvalen
