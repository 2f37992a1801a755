#include "scratch/ScratchBackingJob.h"

#include "core/CallbackTimer.h"
#include "core/Logger.h"
#include "core/LongJobs.h"
#include "core/Replies.h"
#include "core/Services.h"
#include "engine/OfflineArrangement.h"
#include "engine/clips/ClipPlayer.h"
#include "scratch/ScratchEngine.h"
#include "scratch/ScratchSessionMessages.h"

namespace quorvalen
{
namespace
{
constexpr const char* tag = "scratch";
constexpr int warpPollIntervalMs = 5;
const juce::String stretcherFailedText = "A warped clip's time-stretcher could not be built for the backing";
const juce::String unexpectedFailureText = "Backing render failed";

/** One prepare's render as it goes from the message thread to the job and back. */
struct BackingRun
{
    Services& services;
    Replies& replies;
    juce::String sessionId;
    ScratchSessionController::BackingGeneration generation = 0;
    ScratchBackingInput input;

    ScratchSessionController& session() const { return services.scratch.getSession(); }
    bool isCurrent() const { return session().isBackingGenerationCurrent (sessionId, generation); }
};

/** On the message thread: the arrangement goes, the session takes the
    result or the error (when the prepare is still its latest), and the
    frontend hears the state. */
void finishBacking (BackingRun& run, const ScratchBackingRender* result, const juce::String& error)
{
    run.input.arrangement.reset();
    auto& session = run.session();
    const bool accepted = result != nullptr
                              ? session.completeBackingPreparation (run.sessionId, run.generation, result->buffer,
                                                                    result->sampleRateHz)
                              : session.failBackingPreparation (run.sessionId, run.generation, error);
    if (! accepted)
        logMessage (logDebug, tag, "ignored stale scratch backing completion");
    broadcastScratchSessionState (session, run.replies);
}

/** The arrangement, out of the run and into a step that goes to the
    message thread, where it must be destroyed: the job's own copies of the
    run may be the last ones, and they go on the pool thread. */
std::shared_ptr<OfflineArrangement> takeArrangement (BackingRun& run)
{
    return std::shared_ptr<OfflineArrangement> (std::move (run.input.arrangement));
}

void submitRender (std::shared_ptr<BackingRun> run)
{
    PoolJob job;
    job.name = "scratch-backing";
    job.logTag = tag;
    job.failureText = "scratch backing render failed";
    job.cancelled = [run] { return ! run->isCurrent(); };
    job.work = [run] (const JobContext& context)
    {
        auto result = std::make_shared<ScratchBackingRender>();
        juce::String error;
        const bool rendered = renderScratchBacking (*run->input.arrangement, run->input.startMs, run->input.durationMs,
                                                    *result, error, context.stopCheck());
        if (! rendered)
            result.reset();
        context.deliver ([run, arrangement = takeArrangement (*run), result, error]() mutable
                         {
                             arrangement.reset();
                             finishBacking (*run, result.get(), error);
                         });
    };
    // What the render threw (a buffer too big to allocate among it) ends as
    // the backing's error, never as the process's end.
    job.onFailure = [run] (const JobContext& context)
    {
        context.deliver ([run, arrangement = takeArrangement (*run)]() mutable
                         {
                             arrangement.reset();
                             finishBacking (*run, nullptr, unexpectedFailureText);
                         });
    };
    auto& replies = run->replies;
    auto& longJobs = run->services.longJobs;
    longJobs.submit (LongJobKind::render, std::move (job), JobRecipients (replies));
}

/** Starts the arrangement and the job once its warped clips' stretchers
    are in; true once the start is over (started, failed or dropped). */
bool startOnceStretchersAreIn (const std::shared_ptr<BackingRun>& run)
{
    if (! run->isCurrent())
        return true;  // closed or superseded: nobody waits for this render
    auto& arrangement = *run->input.arrangement;
    if (! arrangement.getClips().awaitWarpBuilds (0))
    {
        if (arrangement.getClips().hasWarpBuildsPending())
            return false;
        finishBacking (*run, nullptr, stretcherFailedText);
        return true;
    }
    if (! arrangement.startAt (0, 0))
    {
        finishBacking (*run, nullptr, stretcherFailedText);
        return true;
    }
    submitRender (run);
    return true;
}

/** A start whose stretchers the pool still builds, held in the render
    lane's flags until it is over. */
class PendingBackingStart final
{
public:
    explicit PendingBackingStart (std::shared_ptr<BackingRun> runToStart) : run (std::move (runToStart)) {}

    void begin() { poll.startTimer (warpPollIntervalMs); }

private:
    void tick()
    {
        if (! startOnceStretchersAreIn (run))
            return;
        poll.stopTimer();
        // The last thing done with this start: letting go of it deletes it.
        if (auto& held = run->services.longJobs.flagsOf (LongJobKind::render).pendingStart; held.get() == this)
            held.reset();
    }

    std::shared_ptr<BackingRun> run;
    CallbackTimer poll { [this] { tick(); } };
};
} // namespace

void startScratchBackingRender (Services& services, Replies& replies, const juce::String& sessionId,
                                ScratchSessionController::BackingGeneration generation, ScratchBackingInput input)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto run = std::make_shared<BackingRun> (BackingRun { services, replies, sessionId, generation, std::move (input) });
    if (run->input.arrangement == nullptr)
        return finishBacking (*run, nullptr, unexpectedFailureText);
    if (startOnceStretchersAreIn (run))
        return;
    auto pending = std::make_shared<PendingBackingStart> (run);
    services.longJobs.flagsOf (LongJobKind::render).pendingStart = pending;
    pending->begin();
}

} // namespace quorvalen
