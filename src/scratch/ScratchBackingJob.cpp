#include "scratch/ScratchBackingJob.h"

#include "core/CallbackTimer.h"
#include "core/Logger.h"
#include "core/LongJobs.h"
#include "core/MessageLoopTurns.h"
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
/** How soon a slice that waits for the pool's header reads comes back. */
constexpr int poolPollIntervalMs = 5;
const juce::String stretcherFailedText = "A warped clip's time-stretcher could not be built for the backing";
const juce::String unexpectedFailureText = "Backing render failed";
/** Where a render stopped by its cancel check ends too (renderScratchBacking). */
const juce::String cancelledText = "Cancelled";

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

/** Why the backing's clips could not all be built: a pattern whose audio
    could not be prepared, as a source that does not open; else a stretcher. */
juce::String unbuiltClipText (const ClipPlayer& clips)
{
    if (const auto failures = clips.getScratchAudioFailures(); ! failures.empty())
        return unopenedSourceText (failures.front().clipId, failures.front().reason);
    return stretcherFailedText;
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
    are in; true once the start is over (started or failed). */
bool startOnceStretchersAreIn (const std::shared_ptr<BackingRun>& run)
{
    auto& arrangement = *run->input.arrangement;
    if (! arrangement.getClips().awaitWarpBuilds (0))
    {
        if (arrangement.getClips().hasWarpBuildsPending())
            return false;
        finishBacking (*run, nullptr, unbuiltClipText (arrangement.getClips()));
        return true;
    }
    if (! arrangement.startAt (0, 0))
    {
        finishBacking (*run, nullptr, unbuiltClipText (arrangement.getClips()));
        return true;
    }
    submitRender (run);
    return true;
}

/** A start from its request to the render job: the input prepared a slice
    per pass of the message loop (in turn with the bridge's requests, from
    the pass after the request's), then
    the stretchers of its warped clips awaited by a timer (the pool builds
    them), as is a slice that waits for the pool's header reads. Held in the
    render lane's flags until it is over. */
class PendingBackingStart final
{
public:
    PendingBackingStart (std::shared_ptr<BackingRun> runToStart, ScratchBackingPreparation prepareToUse)
        : run (std::move (runToStart)), prepare (std::move (prepareToUse))
    {
    }

    /** The first slice at the loop's next pass: the request has read the
        document already, which is its share. */
    void begin() { turns.requestTurn(); }

    /** Ends the start of a prepare a later one replaced, as its cancelled
        render would end: the session refuses it, and says so. Thread: message. */
    void endReplaced()
    {
        if (! over)
            end (cancelledText);
    }

private:
    void prepareNextSlice()
    {
        if (isDropped())
            return;
        const auto deadlineMs = juce::Time::getMillisecondCounterHiRes() + scratchBackingSliceMs;
        if (! prepare (run->input, deadlineMs))
        {
            // Ended before its deadline: it waits for the pool, which a turn
            // at every pass of the loop would only spin for.
            if (juce::Time::getMillisecondCounterHiRes() < deadlineMs)
                return poll.startTimer (poolPollIntervalMs);
            return turns.requestTurn();
        }
        // The preparation holds a copy of the document and the reading of
        // its files: it goes as soon as it is over.
        prepare = nullptr;
        if (run->input.failure.isNotEmpty())
            return end (run->input.failure);
        if (run->input.arrangement == nullptr)
            return end (unexpectedFailureText);
        logMessage (logDebug, tag, "backing arrangement written in "
                                       + juce::String (juce::Time::getMillisecondCounterHiRes() - startedMs, 1) + " ms");
        awaitStretchers();
    }

    void awaitStretchers()
    {
        if (isDropped())
            return;
        if (startOnceStretchersAreIn (run))
            return settle();
        poll.startTimer (warpPollIntervalMs);
    }

    void tick()
    {
        poll.stopTimer();
        if (prepare != nullptr)
            prepareNextSlice();
        else
            awaitStretchers();
    }

    /** A prepare no longer current (its session closed, or a later prepare
        began) drops its work; true then. */
    bool isDropped()
    {
        if (run->isCurrent())
            return false;
        end (cancelledText);
        return true;
    }

    void end (const juce::String& error)
    {
        prepare = nullptr;
        finishBacking (*run, nullptr, error);
        settle();
    }

    /** Over: lets go of this start, which deletes it, so it is the last
        thing its caller (the request, a turn, the timer's tick) does with it. */
    void settle()
    {
        over = true;
        poll.stopTimer();
        turns.cancel();
        if (auto& held = run->services.longJobs.flagsOf (LongJobKind::render).pendingStart; held.get() == this)
            held.reset();
    }

    std::shared_ptr<BackingRun> run;
    ScratchBackingPreparation prepare;
    const double startedMs = juce::Time::getMillisecondCounterHiRes();
    bool over = false;
    MessageLoopTurns turns { [this] { prepareNextSlice(); } };
    CallbackTimer poll { [this] { tick(); } };
};
} // namespace

void startScratchBackingRender (Services& services, Replies& replies, const juce::String& sessionId,
                                ScratchSessionController::BackingGeneration generation, ScratchBackingPreparation prepare)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto run = std::make_shared<BackingRun> (BackingRun { services, replies, sessionId, generation, {} });
    auto start = std::make_shared<PendingBackingStart> (std::move (run), std::move (prepare));
    // The render lane holds no other start than a backing's.
    auto& held = services.longJobs.flagsOf (LongJobKind::render).pendingStart;
    if (const auto replaced = std::static_pointer_cast<PendingBackingStart> (std::exchange (held, start)))
        replaced->endReplaced();
    start->begin();
}

} // namespace quorvalen
