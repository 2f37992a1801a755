#pragma once

#include "stems/RhythmRoformerSeparator.h"
#include "stems/StemRecords.h"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>

namespace quorvalen
{

/** The vocal stem's finishing (clean-up and writing) run as a task of its own
    while the job goes on, and its result handed to the job's thread. One per
    pipeline run, on its stack; destroying it waits for a task still running.
    Thread: the stem job's (the task runs on a thread of its own). */
class VocalFinishTask
{
public:
    using Task = std::function<StemResultFile (const StemCancelCheck&)>;
    using ResultSink = std::function<void (const StemResultFile&)>;

    VocalFinishTask (StemCancelCheck jobCancel, ResultSink onResult);

    /** Starts the task at once on a new thread with a cancel check of this
        object's; an earlier task's future is released (waited for). */
    void launch (Task task);
    /** Whether a task was launched and its result not yet taken. */
    bool isPending() const noexcept { return pending.has_value(); }
    /** Hands a finished task's result to onResult; with `wait` waits for it
        first, without returns when it is still running. A task that failed
        throws its exception here. */
    void collect (bool wait);
    /** Every cancel check this object made answers true from now on. */
    void abort() noexcept { abortFlag->store (true); }
    /** True once the job is cancelled or abort was called. Thread: any. */
    StemCancelCheck makeCancelCheck() const;

private:
    StemCancelCheck jobCancel;
    ResultSink onResult;
    std::shared_ptr<std::atomic<bool>> abortFlag = std::make_shared<std::atomic<bool>> (false);
    std::optional<std::future<StemResultFile>> pending;
};

/** What the pipeline gives the rhythm pass; called on the job's thread only. */
struct RhythmPassCallbacks
{
    std::function<void (double fraction)> progress;
    std::function<void (bool loading)> onModelLoad;
    StemCancelCheck isCancelled;  // made by the vocal task, so an aborted vocal finishing stops the pass too
};

/** The rhythm engine's drums and bass. Without a pending vocal finishing it
    runs on the calling thread with the callbacks as they are. Otherwise it
    runs as a task of its own beside the vocal finishing, while the calling
    thread replays the task's progress in order every 25 ms and hands over the
    vocal result as soon as it is there; it returns once the vocal result was
    collected. A failure of either task aborts the other (the vocal task's
    cancel check turns true) and is thrown here; neither task outlives the call.
    Thread: the stem job's. */
BsRoformerRhythmStems startRhythmPassAsync (RhythmRoformerSeparator& engine, const juce::String& modelPath,
                                            const juce::AudioBuffer<float>& input, bool useGpu, double overlap,
                                            const juce::String& jobId, VocalFinishTask& vocalTask,
                                            const RhythmPassCallbacks& callbacks);

} // namespace quorvalen
