#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace quorvalen
{

/** Where a backing's window starts. */
enum class BackingStartAnchor
{
    arrangement,  // the timeline's start
    playhead      // the transport's position when the request arrives
};

/** A parsed "SCRATCH_BACKING_PREPARE". */
struct ScratchBackingRequest
{
    juce::String sessionId;
    juce::StringArray trackIds;  // as sent: may repeat an id, or be empty
    BackingStartAnchor startAnchor = BackingStartAnchor::arrangement;
    int durationSec = 0;  // 0 (to the last clip of the kept tracks), 60 or 120
};

/** The request when every field passes: protocolVersion 1, a non-empty
    sessionId, trackIds an array of non-empty strings (empty allowed),
    startAnchor exactly "arrangement" or "playhead", and durationSec a finite
    number that truncates toward zero to 0, 60 or 120. Nothing otherwise, and
    no log line of its own. Thread: any. */
std::optional<ScratchBackingRequest> parseScratchBackingRequest (const juce::var& payload);

} // namespace quorvalen
