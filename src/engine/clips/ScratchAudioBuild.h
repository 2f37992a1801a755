#pragma once

#include "core/PoolJob.h"
#include "engine/scratch/ScratchReplayAudio.h"

#include <juce_core/juce_core.h>
#include <atomic>
#include <functional>
#include <memory>

namespace quorvalen
{

/** How one clip's scratch pattern gets the audio it replays over, decided on
    the message thread from what the clip is at that moment. */
struct ScratchAudioJob
{
    /** Names the audio `make` makes: two jobs of one key make the same audio.
        Empty (and `make` with it): the pattern reads the clip's file. */
    juce::String key;
    /** Makes the audio on a job's thread; false with `error` set when it
        cannot (stopRequested answering true counts as that). */
    std::function<bool (ScratchReplayAudio& made, juce::String& error, const std::function<bool()>& stopRequested)> make;
};

/** Asked by the clip player, on the message thread, whenever a clip with a
    scratch pattern is given one or is cut, reversed or warped anew. */
using ScratchAudioPlanner = std::function<ScratchAudioJob (const juce::String& clipId)>;

/** Queues a job on the lane where replay audio is made. */
using ScratchAudioLane = std::function<void (PoolJob job, JobRecipients recipients)>;

/** Where a job leaves what it made, for whichever takes it first: the
    message thread waiting for the job itself, or the delivery the job posts. */
class ScratchAudioHandOver
{
public:
    /** Thread: the job's. Stores the outcome, then marks the job finished. */
    void put (bool madeIt, ScratchReplayAudio audio, juce::String error);
    /** Thread: message. True once the job has finished, waiting up to timeoutMs for it. */
    bool waitFor (int timeoutMs) const;

    /** Thread: message. The job is no longer wanted: one not started yet is
        skipped, a running one sees its stop request. */
    void cancel() noexcept { cancelled.store (true); }
    /** Thread: any. */
    bool isCancelled() const noexcept { return cancelled.load(); }

    // Read on the message thread once waitFor answered true.
    bool made = false;
    ScratchReplayAudio audio;
    juce::String error;

private:
    std::atomic<bool> finished { false };
    std::atomic<bool> cancelled { false };
    juce::WaitableEvent done { true };
};

/** One clip's replay audio jobs, of which only the latest request counts: a
    request drops the pending one (skipped when it has not started, stopped
    when it runs, its outcome freed unseen). The pending job's outcome
    reaches its delivery on the message thread, once, only while the slot
    exists. Thread: message; the jobs run on the lane they are given. */
class ScratchAudioSlot
{
public:
    /** Gets the outcome: `made` false with the reason when there is no audio. */
    using Delivery = std::function<void (bool made, ScratchReplayAudio audio, const juce::String& error)>;

    ScratchAudioSlot() = default;
    /** Drops the pending job. */
    ~ScratchAudioSlot();

    /** Queues `make` on the lane in place of the pending job. */
    void request (const ScratchAudioJob& job, const ScratchAudioLane& lane, Delivery deliver);
    /** Drops the pending job, if any: its delivery never runs. */
    void cancel();
    bool isPending() const noexcept { return pending != nullptr; }
    /** Waits up to timeoutMs for the pending job and runs its delivery here,
        without the message loop. False, delivering nothing, while nothing is
        pending or the job still runs. */
    bool deliverWhenMade (int timeoutMs);

private:
    void deliverIfPending (const std::shared_ptr<ScratchAudioHandOver>& finished);

    std::shared_ptr<ScratchAudioHandOver> pending;
    Delivery delivery;

    JUCE_DECLARE_WEAK_REFERENCEABLE (ScratchAudioSlot)
    JUCE_DECLARE_NON_COPYABLE (ScratchAudioSlot)
};

} // namespace quorvalen
