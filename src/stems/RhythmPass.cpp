#include "stems/RhythmPass.h"

#include <chrono>
#include <mutex>
#include <vector>

namespace quorvalen
{
namespace
{
// How long the job's thread sleeps between replays: it bounds how late the
// rhythm pass's progress and a finished vocal stem are reported.
constexpr auto replayInterval = std::chrono::milliseconds (25);

struct RhythmProgressEvent
{
    bool isModelLoad = false;
    double fraction = 0;
    bool loading = false;
};

/** Filled by the rhythm task, drained by the job's thread; the lock is held
    only to append one event or to take them all, never around a callback. */
struct RhythmProgressQueue
{
    std::mutex lock;
    std::vector<RhythmProgressEvent> events;

    void push (RhythmProgressEvent event)
    {
        const std::scoped_lock held (lock);
        events.push_back (event);
    }

    void replay (const RhythmPassCallbacks& callbacks)
    {
        std::vector<RhythmProgressEvent> taken;
        {
            const std::scoped_lock held (lock);
            taken.swap (events);
        }
        for (const auto& event : taken)
        {
            // An empty callback throws std::bad_function_call: a pipeline
            // that forgot one fails rather than losing its reports.
            if (event.isModelLoad)
                callbacks.onModelLoad (event.loading);
            else
                callbacks.progress (event.fraction);
        }
    }
};
} // namespace

VocalFinishTask::VocalFinishTask (StemCancelCheck jobCancelToUse, ResultSink onResultToUse)
    : jobCancel (std::move (jobCancelToUse)), onResult (std::move (onResultToUse))
{
}

StemCancelCheck VocalFinishTask::makeCancelCheck() const
{
    return [job = jobCancel, flag = abortFlag] { return (job && job()) || flag->load(); };
}

void VocalFinishTask::launch (Task task)
{
    pending.reset();
    pending = std::async (std::launch::async, [task = std::move (task), check = makeCancelCheck()] { return task (check); });
}

void VocalFinishTask::collect (bool wait)
{
    if (! pending)
        return;
    if (! wait && pending->wait_for (std::chrono::seconds (0)) != std::future_status::ready)
        return;
    auto future = std::move (*pending);
    pending.reset();
    const auto result = future.get();
    onResult (result);
}

BsRoformerRhythmStems startRhythmPassAsync (RhythmRoformerSeparator& engine, const juce::String& modelPath,
                                            const juce::AudioBuffer<float>& input, bool useGpu, double overlap,
                                            const juce::String& jobId, VocalFinishTask& vocalTask,
                                            const RhythmPassCallbacks& callbacks)
{
    if (! vocalTask.isPending())
        return separateRhythm (engine, modelPath, input, useGpu, overlap,
                               { callbacks.progress, callbacks.isCancelled, callbacks.onModelLoad }, jobId);
    try
    {
        auto queue = std::make_shared<RhythmProgressQueue>();
        const RoformerCallbacks queued { [queue] (double fraction) { queue->push ({ false, fraction, false }); },
                                         callbacks.isCancelled,
                                         [queue] (bool loading) { queue->push ({ true, 0, loading }); } };
        auto rhythm = std::async (std::launch::async, [&engine, &modelPath, &input, useGpu, overlap, &jobId, queued]
                                  { return separateRhythm (engine, modelPath, input, useGpu, overlap, queued, jobId); });
        try
        {
            while (rhythm.wait_for (replayInterval) != std::future_status::ready)
            {
                queue->replay (callbacks);
                vocalTask.collect (false);
            }
            queue->replay (callbacks);
            auto stems = rhythm.get();
            vocalTask.collect (true);
            return stems;
        }
        catch (...)
        {
            // The rhythm task reads the input and the engine: it must have
            // ended before they may go, whichever failure came first.
            vocalTask.abort();
            if (rhythm.valid())
                rhythm.wait();
            throw;
        }
    }
    catch (...)
    {
        vocalTask.abort();
        throw;
    }
}

} // namespace quorvalen
