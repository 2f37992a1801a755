#pragma once

#include <atomic>
#include <cmath>

namespace quorvalen
{
/** How a new parameter value reaches the sound. `glide`: the audio thread
    moves toward it from the value the last block used, because a step
    mid-stream clicks. `immediate`: the next block takes it at once (a restored
    track, a jump in the automation, a clip joining a track). */
enum class ParameterChange
{
    glide,
    immediate
};

/** An effect's request to take every target at once. One per effect, shared by
    its parameters: a restore that writes several targets lands on one block.
    Raised by the message thread (or an offline render's worker), taken by the
    block that processes next. */
class ImmediateChangeRequest
{
public:
    /** Thread: message. Call after storing the targets: the release makes them
        visible to the block that takes the request. */
    void raise (ParameterChange change) noexcept
    {
        if (change == ParameterChange::immediate)
            requested.store (true, std::memory_order_release);
    }

    /** Thread: audio. True once per raised request. */
    bool take() noexcept { return requested.exchange (false, std::memory_order_acquire); }

    /** Thread: the owner's prepare or reset, while no block runs. */
    void clear() noexcept { requested.store (false, std::memory_order_relaxed); }

private:
    std::atomic<bool> requested { false };
};

/** One parameter split between two threads: the target is a relaxed atomic the
    message thread writes, the current value belongs to the audio thread, which
    moves it toward the target once per block (or ramps it per sample itself,
    through getCurrent and setCurrent). Clamping is the owning effect's job. */
template <typename Value>
class GlidingParameter
{
public:
    explicit GlidingParameter (Value initial) noexcept : target (initial), current (initial) {}

    // Thread: message.
    void setTarget (Value value) noexcept { target.store (value, std::memory_order_relaxed); }

    // Thread: any.
    Value getTarget() const noexcept { return target.load (std::memory_order_relaxed); }

    // Thread: audio, or the owner's prepare and reset while no block runs.
    Value getCurrent() const noexcept { return current; }
    void setCurrent (Value value) noexcept { current = value; }
    void jumpToTarget() noexcept { current = getTarget(); }

    /** One block of the one-pole glide, current = target + (current - target) x
        glideFactor (see blockGlideFactor); a value closer than snapDistance
        lands on the target first, so the glide ends. True when the value moved. */
    bool glide (float glideFactor, Value snapDistance) noexcept
    {
        const Value goal = getTarget();
        if (current == goal)
            return false;

        if (std::abs (goal - current) < snapDistance)
            current = goal;
        else
            current = goal + (current - goal) * (Value) glideFactor;

        return true;
    }

    /** The same glide with the snap after the step: a value that the step
        brings within snapDistance lands on the target in that block, one block
        before glide would. The send effects' parameters move this way. True
        when the value changed. */
    bool glideThenSnap (float glideFactor, Value snapDistance) noexcept
    {
        const Value goal = getTarget();
        const Value before = current;
        current = goal + (current - goal) * (Value) glideFactor;
        if (std::abs (current - goal) <= snapDistance)
            current = goal;
        return current != before;
    }

private:
    std::atomic<Value> target;
    Value current;
};

} // namespace quorvalen
