#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{
class PreviewPlayer;

/** The "PREVIEW_STATE" payload of the player as it is now: `libraryItemId`
    (only when not empty: it names what a load brought), `isPlaying`,
    `isLoaded`, `durationMs` and `generation`, in that order. The request
    handlers and the playhead emitter both report the player through it.
    Thread: message. */
juce::var makePreviewStatePayload (const PreviewPlayer& preview, const juce::String& libraryItemId = {});

} // namespace quorvalen
