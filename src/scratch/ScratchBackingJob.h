#pragma once

#include "engine/OfflineArrangement.h"
#include "scratch/ScratchBackingRender.h"
#include "scratch/ScratchSessionController.h"

#include <juce_core/juce_core.h>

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
};

/** Renders the backing of the session's prepare `generation` on the render
    lane of the long jobs, once every warped clip of its arrangement has its
    stretcher (a timer waits for the pool's builds; meanwhile the start is
    held in the lane's flags, which shut-down drops, and a later prepare
    replaces it). The arrangement starts at timeline sample 0. The render
    is cancelled once the generation is no longer current (the session
    closed, or a later prepare began; a clear does not cancel it) and at
    shut-down. Its result, or its error (an exception in the job included:
    "Backing render failed"), goes to the session on the message thread,
    where the arrangement is destroyed too; a result the session refuses is
    logged (DEBUG "ignored stale scratch backing completion"); either way
    "SCRATCH_SESSION_STATE" follows. Thread: message. */
void startScratchBackingRender (Services& services, Replies& replies, const juce::String& sessionId,
                                ScratchSessionController::BackingGeneration generation, ScratchBackingInput input);

} // namespace quorvalen
