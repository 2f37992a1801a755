#include "scratch/ScratchPreparationJob.h"

#include "core/LongJobs.h"
#include "core/Logger.h"
#include "core/Replies.h"
#include "scratch/ScratchSessionController.h"
#include "scratch/ScratchSessionMessages.h"

#include <juce_events/juce_events.h>

#include <optional>

namespace quorvalen
{
namespace
{
constexpr const char* tag = "scratch";

/** What a run hands back to the message thread. */
struct PreparationOutcome
{
    juce::String sessionId;
    bool prepared = false;
    PreparedScratchSource result;
    juce::String error;  // when not prepared; empty gives the session's default text
    std::optional<StoredPeaks> peaks;
};

using SharedOwners = std::shared_ptr<const ScratchPreparationOwners>;

/** Hands the result to the session here rather than on the job's thread: the
    session installs it in the scratch source, whose controls only the message
    thread writes. Thread: message. */
void onScratchPreparationDone (const ScratchPreparationOwners& owners, const PreparationOutcome& outcome)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& session = owners.session;
    const bool accepted = outcome.prepared
                              ? session.completePreparation (outcome.sessionId, outcome.result.buffer, outcome.result.sampleRate)
                              : session.failPreparation (outcome.sessionId, outcome.error);
    if (! accepted)
    {
        logMessage (logDebug, tag, "ignored stale scratch preparation completion");
        return;
    }
    broadcastScratchSessionState (session, owners.replies);
    if (outcome.peaks && session.isSessionOpen (outcome.sessionId))
        broadcastScratchSourcePeaksReady (outcome.sessionId, *outcome.peaks, owners.replies);
}

/** Thread: the job's. */
void runScratchPreparation (const SharedOwners& owners, const ScratchPreparationJob& job, const JobContext& context)
{
    auto& session = owners->session;

    // Every report reaches the session; only those that moved far enough (or
    // the last) become a state message, and none once the session is no
    // longer this job's or no longer preparing.
    double lastSentProgress = -1.0;
    const auto progress = [&] (double value)
    {
        if (! session.setPreparationProgress (job.sessionId, value))
            return;
        if (value < 1.0 && value - lastSentProgress < scratchProgressStep)
            return;
        lastSentProgress = value;
        context.deliver ([owners] { broadcastScratchSessionState (owners->session, owners->replies); });
    };

    PreparationOutcome outcome;
    outcome.sessionId = job.sessionId;
    outcome.prepared = owners->prepare (job.request, job.cacheFolder, outcome.result, outcome.error,
                                        context.stopCheck(), progress);

    // Made here, off the message thread; dropped there when the session has
    // moved on by then.
    if (outcome.prepared && job.usesScratchSourceFile && outcome.result.cacheFile != juce::File() && owners->peaksOf
        && ! context.stopRequested())
        outcome.peaks = owners->peaksOf (outcome.result.cacheFile);

    context.deliver ([owners, outcome = std::move (outcome)] { onScratchPreparationDone (*owners, outcome); });
}
} // namespace

void startScratchPreparation (LongJobs& longJobs, const ScratchPreparationOwners& ownersToUse, ScratchPreparationJob job)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto owners = std::make_shared<const ScratchPreparationOwners> (ownersToUse);
    const auto held = std::make_shared<const ScratchPreparationJob> (std::move (job));

    PoolJob poolJob;
    poolJob.name = "scratch-preparation";
    poolJob.logTag = tag;
    poolJob.failureText = "scratch preparation of session " + held->sessionId + " failed";
    poolJob.work = [owners, held] (const JobContext& context) { runScratchPreparation (owners, *held, context); };
    // A preparation that threw (a window too large to allocate, a decoder
    // fault) leaves the session in error instead of preparing for ever.
    poolJob.onFailure = [owners, held] (const JobContext& context)
    {
        PreparationOutcome outcome;
        outcome.sessionId = held->sessionId;
        context.deliver ([owners, outcome] { onScratchPreparationDone (*owners, outcome); });
    };
    // A closed or replaced session cancels its preparation.
    poolJob.cancelled = [owners, held] { return ! owners->session.isSessionOpen (held->sessionId); };
    longJobs.submit (LongJobKind::render, std::move (poolJob), JobRecipients (ownersToUse.replies));
}

void broadcastScratchSourcePeaksReady (const juce::String& sessionId, const StoredPeaks& peaks, Replies& replies)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("sessionId", sessionId);
    payload->setProperty ("cachePath", peaks.cachePath);
    payload->setProperty ("peakCount", peaks.peakCount);
    payload->setProperty ("peaksPerSecond", peaks.peaksPerSecond);
    payload->setProperty ("sampleRate", peaks.sampleRateHz);
    replies.broadcast ("SCRATCH_SOURCE_PEAKS_READY", juce::var (payload));
}

} // namespace quorvalen
