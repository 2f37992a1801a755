#include "engine/clips/ScratchAudioBuild.h"

#include <utility>

namespace quorvalen
{
void ScratchAudioHandOver::put (bool madeIt, ScratchReplayAudio madeAudio, juce::String why)
{
    // The outcome is in place before the job counts as finished.
    made = madeIt;
    audio = std::move (madeAudio);
    error = std::move (why);
    finished.store (true);
    done.signal();
}

bool ScratchAudioHandOver::waitFor (int timeoutMs) const
{
    return finished.load() || (timeoutMs > 0 && done.wait (timeoutMs) && finished.load());
}

//==============================================================================
ScratchAudioSlot::~ScratchAudioSlot()
{
    cancel();
}

void ScratchAudioSlot::request (const ScratchAudioJob& job, const ScratchAudioLane& lane, Delivery deliver)
{
    JUCE_ASSERT_MESSAGE_THREAD
    jassert (job.make && lane);
    cancel();
    pending = std::make_shared<ScratchAudioHandOver>();
    delivery = std::move (deliver);

    const auto handOver = pending;
    const auto finish = [this, handOver] (const JobContext& context, bool made, ScratchReplayAudio audio, juce::String error)
    {
        handOver->put (made, std::move (audio), std::move (error));
        // Reaches the slot only while it exists; the hand-over it names tells
        // a stale report from the pending one.
        context.deliver ([this, handOver] { deliverIfPending (handOver); });
    };
    PoolJob poolJob;
    poolJob.name = "clip-scratch-audio";
    poolJob.logTag = "scratch-replay";
    poolJob.failureText = "clip scratch audio could not be made";
    poolJob.cancelled = [handOver] { return handOver->isCancelled(); };
    poolJob.work = [make = job.make, finish] (const JobContext& context)
    {
        ScratchReplayAudio audio;
        juce::String error;
        auto made = ! context.stopRequested() && make (audio, error, context.stopCheck());
        if (made && ! audio.hasAudio())
        {
            made = false;
            error = "the prepared audio is empty";
        }
        if (! made && error.isEmpty())
            error = "stopped";
        finish (context, made, std::move (audio), error);
    };
    poolJob.onFailure = [finish] (const JobContext& context) { finish (context, false, {}, "an unexpected failure"); };
    lane (std::move (poolJob), JobRecipients (*this));
}

void ScratchAudioSlot::cancel()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (pending != nullptr)
        pending->cancel();
    pending.reset();
    delivery = nullptr;
}

bool ScratchAudioSlot::deliverWhenMade (int timeoutMs)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (pending == nullptr || ! pending->waitFor (timeoutMs))
        return false;
    deliverIfPending (pending);
    return true;
}

void ScratchAudioSlot::deliverIfPending (const std::shared_ptr<ScratchAudioHandOver>& finished)
{
    JUCE_ASSERT_MESSAGE_THREAD
    // After a wait took the outcome, the posted report finds another job
    // pending, or none.
    if (finished != pending)
        return;
    const auto outcome = std::exchange (pending, nullptr);
    // Moved out first: the delivery may ask for the next job.
    const auto deliver = std::exchange (delivery, nullptr);
    deliver (outcome->made, std::move (outcome->audio), outcome->error);
}

} // namespace quorvalen
