/*
 * Runs one stem separation as a job on the stems lane and turns its course into messages for the
 * frontend. startStemJob sets the lane's flags on the message thread and queues the work; the
 * job's thread then calls runStemJob, which drives the separator, passes progress through the
 * throttle and turns an exception into a "STEM_FAILED". A successful result goes back to the
 * message thread, where the stems are settled before "STEM_READY" is sent. The input and the
 * end-of-job guard are shared by the job's callbacks, so they live until the last of these is
 * gone.
 */
#include "stems/StemJob.h"

#include "core/LongJobs.h"
#include "core/Logger.h"
#include "core/Replies.h"
#include "stems/StemSeparator.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <map>
#include <new>

namespace quorvalen
{
namespace
{
using Clock = std::chrono::steady_clock;
constexpr const char* tag = "stems";
// Built during static initialisation and not in the bad_alloc handler, so this sentence needs no
// fresh buffer at the moment memory has run out.
const juce::String outOfMemoryText = "Ran out of memory during stem separation. Try a shorter clip, the Fast quality "
                                     "preset, or separating fewer stems at once.";
const juce::String unknownFailureText = "Unknown fatal error during stem separation.";

// Counts in nanoseconds before dividing, to keep fractions: 1,500,000 ns gives 1.5. The steady
// clock keeps the durations right when the system time is changed.
double millisecondsSince (Clock::time_point start, Clock::time_point now)
{
    return (double) std::chrono::duration_cast<std::chrono::nanoseconds> (now - start).count() / 1.0e6;
}

/** What one job's "stem-perf" summary line reports: the time spent per
    phase (stage, or stage/detail, of the progress events sent), how densely
    progress went out, and when each stem was ready. Thread: the job's. */
class StemJobStats
{
public:
    explicit StemJobStats (juce::String id) : jobId (std::move (id)) {}

    // Each sent event ends the phase before it and opens its own, so a phase lasts from its first
    // event to the next phase's first, however many events lie between. Time before the first
    // event belongs to no phase and shows only in totalMs.
    void noteProgressSent (const juce::String& stage, const juce::String& detail)
    {
        const auto now = Clock::now();
        closePhase (now);
        currentPhase = detail.isNotEmpty() ? stage + "/" + detail : stage;
        phaseStart = now;
        ++progressMessages;
        // Buckets are fixed 100 ms slots counted from the job's start, not a sliding window: an
        // event at 190 ms falls in bucket 1 and one at 210 ms in bucket 2, so these two are never
        // counted together.
        const int bucket = (int) (millisecondsSince (startTime, now) / 100.0);
        if (bucket != currentBucket)
        {
            currentBucket = bucket;
            messagesInBucket = 0;
        }
        maxMessagesPerBucket = std::max (maxMessagesPerBucket, ++messagesInBucket);
    }

    void notePartial (const juce::String& stem)
    {
        ++partials;
        partialStamps.add (stem + "@" + juce::String (millisecondsSince (startTime, Clock::now()), 1));
    }

    void logSummary (const juce::String& outcome)
    {
        const auto now = Clock::now();
        // The last phase has no following event to close it, so it is closed here; otherwise its
        // time would be lacking from phaseMs.
        closePhase (now);
        juce::StringArray phases;
        for (const auto& [phase, ms] : phaseTotalsMs)
            phases.add (juce::String::fromUTF8 (phase.c_str()) + ":" + juce::String (ms, 1));
        logMessage (logInfo, "stem-perf", "summary job=" + jobId + " outcome=" + outcome
                                              + " totalMs=" + juce::String (millisecondsSince (startTime, now), 1)
                                              + " progressMessages=" + juce::String (progressMessages)
                                              + " maxProgressPer100ms=" + juce::String (maxMessagesPerBucket)
                                              + " partials=" + juce::String (partials)
                                              + " partialAtMs=" + partialStamps.joinIntoString (",")
                                              + " phaseMs=" + phases.joinIntoString (","));
    }

private:
    void closePhase (Clock::time_point now)
    {
        // Adds to the total and does not replace it, so a phase that is left and entered again
        // reports the sum of its visits.
        if (currentPhase.isNotEmpty())
            phaseTotalsMs[currentPhase.toStdString()] += millisecondsSince (phaseStart, now);
    }

    const juce::String jobId;
    // Must stay declared before phaseStart, which is initialised from it; members are initialised
    // in the order of declaration.
    const Clock::time_point startTime = Clock::now();
    Clock::time_point phaseStart = startTime;
    juce::String currentPhase;
    std::map<std::string, double> phaseTotalsMs;  // by the phase's bytes, so the line lists them in one fixed order
    juce::StringArray partialStamps;
    juce::int64 progressMessages = 0;
    int partials = 0;
    // No real bucket is negative, so the first event always opens a new one.
    int currentBucket = -1;
    int messagesInBucket = 0;
    int maxMessagesPerBucket = 0;
};

/** Clears the lane's running flag when the job ends, however it ends. A job
    that never ran (a cancel or shut-down dropped it from the queue) still
    owes its answer: it is given on the message thread, where the queue is
    emptied, while the recipients live. */
class StemJobEnd
{
public:
    // Copies the two ids out of the request, because startStemJob moves the request away right
    // after this object is made.
    StemJobEnd (JobFlags& flagsToClear, Replies* repliesToUse, JobRecipients recipientsToCheck, const StemSeparationRequest& request)
        : flags (flagsToClear), replies (repliesToUse), recipients (std::move (recipientsToCheck)), jobId (request.jobId),
          clipId (request.clipId)
    {
    }

    // Runs when the job's last callback holding this object is destroyed. For a job that started
    // there is nothing to do, as its answer and its flag are handled by the work itself. For one
    // that never started, the flag is cleared before the thread and the recipients are checked, so
    // the lane is freed even when no answer can be given.
    ~StemJobEnd()
    {
        if (started.load())
            return;
        flags.running.exchange (false);
        if (replies == nullptr || ! juce::MessageManager::existsAndIsCurrentThread() || ! recipients.areAlive())
            return;
        logMessage (logInfo, tag, "STEM cancelled job=" + jobId + " before it ran");
        replies->broadcast ("STEM_FAILED", buildStemFailedPayload (jobId, clipId, StemFailureCode::cancelled, "Cancelled"));
    }

    void markStarted() { started.store (true); }
    void markEnded() { flags.running.exchange (false); }

private:
    JobFlags& flags;
    Replies* replies;
    const JobRecipients recipients;
    const juce::String jobId, clipId;
    std::atomic<bool> started { false };
};

/** "STEM_READY" with the stems where they stay. Thread: message. */
void sendStemReady (const StemJobInput& input, std::vector<StemResultFile> stems)
{
    const auto& request = input.request;
    if (input.settle)
        stems = input.settle (request, std::move (stems));
    input.replies->broadcast ("STEM_READY", buildStemReadyPayload (request.jobId, request.clipId, request.sourceName, stems));
}
} // namespace

bool StemProgressThrottle::shouldSend (const juce::String& stage, double percent, const juce::String& detail, juce::uint32 nowMs)
{
    const bool changed = stage != lastStage || detail != lastDetail;
    // An event is dropped only if one was sent before, stage and detail are unchanged, it is below
    // 100 % and the interval has not passed. With events at 0, 40 and 120 ms in one stage, the one
    // at 40 is dropped.
    if (sinceLastSent.has_value() && ! changed && percent < 100.0 && ! sinceLastSent->isDueAt (nowMs))
        return false;
    // The interval restarts only when an event is sent. If dropped events restarted it too, a
    // steady stream of close events could hold progress back for good.
    sinceLastSent.emplace (progressIntervalMs, nowMs);
    lastStage = stage;
    lastDetail = detail;
    return true;
}

// Every callback below captures locals by reference, so separate() must be done with them by the
// time it returns. An exception thrown while a failure is being reported leaves this function and
// is left to the job's onFailure.
std::vector<StemResultFile> runStemJob (const StemJobInput& input, const StemCancelCheck& isCancelled,
                                       const std::function<void()>& beforeFailure)
{
    const auto& request = input.request;
    const auto& jobId = request.jobId;
    auto& replies = *input.replies;
    StemJobStats stats (jobId);
    StemProgressThrottle throttle;

    const StemProgressCallback progress = [&] (const juce::String& stage, double percent, const juce::String& detail)
    {
        if (! throttle.shouldSend (stage, percent, detail, juce::Time::getMillisecondCounter()))
            return;
        // Counted after the throttle, so the statistics describe what was sent and not every event
        // the separator raised.
        stats.noteProgressSent (stage, detail);
        replies.broadcast ("STEM_PROGRESS", buildStemProgressPayload (jobId, request.clipId, stage, percent, detail));
    };
    const StemPartialCallback partial = [&] (const StemResultFile& result)
    {
        stats.notePartial (result.stem);
        replies.broadcast ("STEM_PARTIAL", buildStemPartialPayload (jobId, request.clipId, request.sourceName, result));
    };
    // The one way out for all failures: it sends the answer and returns the empty list that tells
    // the caller not to send "STEM_READY".
    const auto fail = [&] (StemFailureCode code, const juce::String& error, const juce::String& outcome, int level,
                           const juce::String& logLine)
    {
        // The summary first: a report that throws still leaves the line.
        stats.logSummary (outcome);
        logMessage (level, tag, logLine);
        if (beforeFailure)
            beforeFailure();
        replies.broadcast ("STEM_FAILED", buildStemFailedPayload (jobId, request.clipId, code, error));
        return std::vector<StemResultFile>();
    };

    try
    {
        auto& separator = input.separators->get();
        auto files = separator.separate (request, progress, partial, isCancelled);
        logMessage (logInfo, tag, "STEM_READY job=" + jobId + " clip=" + request.clipId + " stems=" + juce::String ((int) files.size()));
        stats.logSummary ("ready");
        return files;
    }
    catch (const StemSeparationError& e)
    {
        const auto text = juce::String::fromUTF8 (e.what());
        const juce::String code = stemFailureCodeName (e.getCode());
        // A cancel was asked for, so it is logged as information; every other code is logged as an
        // error.
        if (e.getCode() == StemFailureCode::cancelled)
            return fail (e.getCode(), text, code, logInfo, "STEM cancelled job=" + jobId);
        return fail (e.getCode(), text, code, logError, "STEM_FAILED job=" + jobId + " code=" + code + " error=" + text);
    }
    catch (const std::bad_alloc&)
    {
        // This handler has to come before the one for std::exception, from which bad_alloc
        // derives; after it, it would never be reached and the advice to the user would be lost.
        return fail (StemFailureCode::inference, outOfMemoryText, "out-of-memory", logError,
                     "STEM_FAILED job=" + jobId + " out-of-memory (bad_alloc)");
    }
    catch (const std::exception& e)
    {
        const auto text = juce::String::fromUTF8 (e.what());
        return fail (StemFailureCode::inference, text, "unexpected", logError, "STEM_FAILED job=" + jobId + " unexpected error=" + text);
    }
    catch (...)
    {
        return fail (StemFailureCode::inference, unknownFailureText, "unknown-error", logError,
                     "STEM_FAILED job=" + jobId + " unknown non-standard exception");
    }
}

void startStemJob (LongJobs& longJobs, StemJobInput input, JobRecipients recipients)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& flags = longJobs.flagsOf (LongJobKind::stems);
    flags.running.exchange (true);
    // A cancel meant for an earlier job may still be set, and without this it would stop the new
    // job through job.cancelled.
    flags.cancel.exchange (false);
    // Must be made before `input` is moved on the next line, since it reads the request and the
    // replies from it. The recipients are copied here because the lane takes them at the end.
    const auto end = std::make_shared<StemJobEnd> (flags, input.replies, recipients, input.request);
    // Shared, not owned by the work alone: the closure delivered to the message thread also holds
    // it, which keeps the output folder's hold alive until sendStemReady has settled the stems.
    const auto held = std::make_shared<const StemJobInput> (std::move (input));

    PoolJob job;
    job.name = "stems";
    job.logTag = tag;
    job.failureText = "stem job " + held->request.jobId + " failed";
    job.work = [held, end] (const JobContext& context)
    {
        end->markStarted();
        // Read by each model run's watcher thread too, while the run lasts.
        const StemCancelCheck isCancelled = [&context] { return context.stopRequested(); };
        // The lane is free before the answer goes: a frontend that starts the
        // next separation on hearing it is never refused as busy.
        auto stems = runStemJob (*held, isCancelled, [&end] { end->markEnded(); });
        end->markEnded();
        // The list is moved into the closure, and `mutable` lets the closure move it on; as a
        // const capture it would be copied.
        if (! stems.empty())
            context.deliver ([held, stems = std::move (stems)]() mutable { sendStemReady (*held, std::move (stems)); });
    };
    // Only a report that threw gets here: the frontend has its answer or
    // never will; the next separation must not be refused.
    job.onFailure = [end] (const JobContext&) { end->markEnded(); };
    job.cancelled = [&flags] { return flags.cancel.load(); };
    longJobs.submit (LongJobKind::stems, std::move (job), std::move (recipients));
}

} // namespace quorvalen
