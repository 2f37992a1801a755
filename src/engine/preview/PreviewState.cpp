/*
 * Reads the player's getters once into a new object, a snapshot that later changes don't touch.
 */
#include "engine/preview/PreviewState.h"

#include "engine/preview/PreviewPlayer.h"

namespace quorvalen
{

juce::var makePreviewStatePayload (const PreviewPlayer& preview, const juce::String& libraryItemId)
{
    auto* payload = new juce::DynamicObject();
    if (libraryItemId.isNotEmpty())
        payload->setProperty ("libraryItemId", libraryItemId);
    payload->setProperty ("isPlaying", preview.isPlaying());
    payload->setProperty ("isLoaded", preview.isLoaded());
    payload->setProperty ("durationMs", preview.getDurationMs());
    // Where int64_t is long, var's constructors would be ambiguous without the cast.
    payload->setProperty ("generation", (juce::int64) preview.getGeneration());
    // The var's reference count takes over the raw object.
    return juce::var (payload);
}

} // namespace quorvalen
