#pragma once

#include "core/PoolJob.h"
#include "core/ProgressThrottle.h"
#include "core/StoredPeaks.h"
#include "stems/StemRecords.h"

#include <optional>

namespace quorvalen
{
class LongJobs;
class Replies;
class StemSeparatorHolder;

/** Which progress events of a separation go out: the first, every change of
    stage or detail, every event at 100 % and otherwise at most one per
    progressIntervalMs, so a stem of many short segments never floods the
    bridge and no stage is ever skipped. Thread: the job's. */
class StemProgressThrottle
{
public:
    static constexpr juce::uint32 progressIntervalMs = 100;

    /** Whether the event is sent, at `nowMs` on the millisecond timer. */
    bool shouldSend (const juce::String& stage, double percent, const juce::String& detail, juce::uint32 nowMs);

private:
    std::optional<ProgressThrottle> sinceLastSent;  // empty before the first event
    juce::String lastStage, lastDetail;
};

/** One stem file of a finished job, with the waveform peaks made for it on
    the job's thread (none when they could not be made). */
struct FinishedStem
{
    StemResultFile file;
    std::optional<StoredPeaks> peaks;
};

/** Where a finished job's stems go: the library, then "STEM_READY". Runs on
    the message thread, only while the job's recipients live. */
using StemJobCompletion = std::function<void (const StemSeparationRequest& request, const std::vector<FinishedStem>& stems)>;

/** What one stem job runs with. The holder, replies and peaks maker outlive
    the stems lane's jobs (the app ends the lanes before its owners). */
struct StemJobInput
{
    StemSeparationRequest request;
    StemSeparatorHolder* separators = nullptr;
    Replies* replies = nullptr;
    StoredPeaksMaker makePeaks;
    StemJobCompletion complete;
};

/** The separation of one request, on the job's thread: "STEM_PROGRESS"
    (throttled), "STEM_PARTIAL" per stem, the peaks of every stem, and then
    either the completion delivered to the message thread or exactly one
    "STEM_FAILED" with the failure's code ("inference" and a sentence for
    running out of memory or an unexpected failure). Logs the outcome and one
    "stem-perf" summary line. Returns the stems for the completion; empty
    when the job failed. `beforeFailure`, when given, runs just before
    "STEM_FAILED" is sent. */
std::vector<FinishedStem> runStemJob (const StemJobInput& input, const StemCancelCheck& isCancelled,
                                     const std::function<void()>& beforeFailure = {});

/** Sets the stems lane's running flag (cancel cleared) and queues the job on
    the lane. The flag clears when the job ends, however it ends, also when a
    cancel or shut-down drops it before it ran (it then answers "cancelled"
    while the recipients live). While it is set every further separation is
    refused. Thread: message. */
void startStemJob (LongJobs& longJobs, StemJobInput input, JobRecipients recipients);

} // namespace quorvalen
