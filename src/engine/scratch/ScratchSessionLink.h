#pragma once

#include <juce_core/juce_core.h>
#include <optional>

namespace quorvalen
{

class Replies;

/** What a sender of the session's state reads of it, copied under the
    session's own lock. The payloads are the bodies the session builds. */
struct ScratchSessionSnapshot
{
    juce::String status;  // "playing" and "recording" among its values
    double crossfader = 0.0;
    bool touched = false;
    bool replaying = false;
    juce::var statePayload;  // "SCRATCH_SESSION_STATE"
    /** "SCRATCH_PATTERN_RECORDED" for a recording that finished since the
        last snapshot; void otherwise. A snapshot takes the finished pattern
        from the session, so it is in one snapshot only: its taker sends it
        (sendScratchSessionSnapshot), or the recording is lost. */
    juce::var recordedPatternPayload;
};

/** The one order of a session's messages: a finished recording is announced
    before the state that follows it. Thread: message. */
void sendScratchSessionSnapshot (const ScratchSessionSnapshot& snapshot, Replies& replies);

/** The scratch session as the engine reaches it: the session lives above the
    engine and registers itself (AudioEngine::setScratchSession). Thread:
    message, every method. */
class ScratchSessionLink
{
public:
    virtual ~ScratchSessionLink() = default;

    /** Empty when no session is open. Takes a finished recording along. */
    virtual std::optional<ScratchSessionSnapshot> getSessionSnapshot() = 0;
    /** Handles the scratch source or backing reaching its end (loops the
        backing, finishes a recording, ends a replay); true when the
        session's state changed. */
    virtual bool pollPlaybackEnd() = 0;
    /** Stops a replay and the backing and closes the session; nothing when none runs. */
    virtual void reset() = 0;
};

} // namespace quorvalen
