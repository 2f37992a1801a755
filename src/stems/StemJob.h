#pragma once

#include "core/PoolJob.h"
#include "core/ProgressThrottle.h"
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

/** Where a finished job's stems stay: run on the message thread once the
    separation succeeded, while the job's recipients live, before
    "STEM_READY" names them. Returns the files where they are now (moved
    along with the project, or as they were). */
using StemJobSettle = std::function<std::vector<StemResultFile> (const StemSeparationRequest& request,
                                                                 std::vector<StemResultFile> stems)>;

/** What one stem job runs with. The holder and replies outlive the stems
    lane's jobs (the app ends the lanes before its owners). */
struct StemJobInput
{
    StemSeparationRequest request;
    StemSeparatorHolder* separators = nullptr;
    Replies* replies = nullptr;
    /** Empty: the stems stay where they were written. */
    StemJobSettle settle;
    /** The output folder's hold (FoldersInUse), kept until the job and its
        settling are done, however the job ends. */
    std::shared_ptr<const void> outputFolderHold;
};

/** The separation of one request, on the job's thread: "STEM_PROGRESS"
    (throttled), "STEM_PARTIAL" per written stem, and on failure exactly one
    "STEM_FAILED" with the failure's code ("inference" and a sentence for
    running out of memory or an unexpected failure). Logs the outcome and one
    "stem-perf" summary line. Returns the stems, for "STEM_READY"; empty when
    the job failed. `beforeFailure`, when given, runs just before
    "STEM_FAILED" is sent. */
std::vector<StemResultFile> runStemJob (const StemJobInput& input, const StemCancelCheck& isCancelled,
                                       const std::function<void()>& beforeFailure = {});

/** Sets the stems lane's running flag (cancel cleared) and queues the job on
    the lane. A job that succeeded sends "STEM_READY" from the message thread
    once its stems are settled. The flag clears when the job ends, however it
    ends, also when a cancel or shut-down drops it before it ran (it then
    answers "cancelled" while the recipients live). While it is set every
    further separation is refused. Thread: message. */
void startStemJob (LongJobs& longJobs, StemJobInput input, JobRecipients recipients);

} // namespace quorvalen
