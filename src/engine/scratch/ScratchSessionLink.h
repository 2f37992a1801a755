#pragma once

#include <juce_core/juce_core.h>
#include <optional>

namespace quorvalen
{

/** What the playhead emitter reads of a scratch session each tick, copied
    under the session's own lock. `statePayload` is the body of
    "SCRATCH_SESSION_STATE", built by the session. */
struct ScratchSessionSnapshot
{
    juce::String status;  // "playing" and "recording" among its values
    double crossfader = 0.0;
    bool touched = false;
    bool replaying = false;
    juce::var statePayload;
};

/** The scratch session as the engine reaches it: the session lives above the
    engine and registers itself (AudioEngine::setScratchSession). Thread:
    message, every method. */
class ScratchSessionLink
{
public:
    virtual ~ScratchSessionLink() = default;

    /** Empty when no session is open. */
    virtual std::optional<ScratchSessionSnapshot> getSessionSnapshot() = 0;
    /** Handles the scratch source or backing reaching its end (loops the
        backing, finishes a recording, ends a replay); true when the
        session's state changed. */
    virtual bool pollPlaybackEnd() = 0;
    /** Stops a replay and the backing and closes the session; nothing when none runs. */
    virtual void reset() = 0;
};

} // namespace quorvalen
