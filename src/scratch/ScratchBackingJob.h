#pragma once

#include "engine/OfflineArrangement.h"
#include "scratch/ScratchBackingRender.h"
#include "scratch/ScratchSessionController.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace quorvalen
{
class Replies;
struct Services;

/** What a backing render needs, taken from the document when the request
    arrives: the arrangement of the kept tracks, dry (written, not started),
    and the window. */
struct ScratchBackingInput
{
    std::unique_ptr<OfflineArrangement> arrangement;
    double startMs = 0.0;
    double durationMs = 0.0;
    /** Why the backing cannot be rendered, found while it was prepared (a
        clip it would play whose source cannot be opened); empty when it can. */
    juce::String failure;
};

/** How long a backing's preparation holds the message thread at a time:
    the rest goes at the loop's next passes, so requests (a "PING") are
    answered in between. */
constexpr int scratchBackingSliceMs = 30;

/** Prepares a backing's input until the deadline
    (Time::getMillisecondCounterHiRes), at least one step; true once it is
    whole (an input with a failure, or without an arrangement, then fails
    the backing). A slice
    that returns false before its deadline waits for work of the pool's.
    Thread: message. */
using ScratchBackingPreparation = std::function<bool (ScratchBackingInput& input, double deadlineMs)>;

/** Prepares and renders the backing of the session's prepare `generation`:
    the input a slice of at most scratchBackingSliceMs per pass of the
    message loop from the next one (a slice that waits for the pool comes
    back on a short timer instead: the request has read the document, which
    is its share), then, once every warped clip of
    its arrangement has its stretcher (a timer waits for the pool's builds),
    the render on the render lane of the long jobs. Until the render starts,
    the start is held in the lane's flags, which shut-down drops; a later
    prepare ends the one held. The arrangement starts at timeline sample 0.
    The work is dropped, and the render cancelled, once the generation is no
    longer current (the session closed, or a later prepare began; a clear
    does not), and at shut-down. Its result, or its error (an exception in
    the job included: "Backing render failed"; work dropped: "Cancelled"),
    goes to the session on the message thread, where the arrangement is
    destroyed too; a result the session refuses is logged (DEBUG "ignored
    stale scratch backing completion"); either way "SCRATCH_SESSION_STATE"
    follows, once per prepare. Thread: message. */
void startScratchBackingRender (Services& services, Replies& replies, const juce::String& sessionId,
                                ScratchSessionController::BackingGeneration generation,
                                ScratchBackingPreparation prepare);

} // namespace quorvalen
