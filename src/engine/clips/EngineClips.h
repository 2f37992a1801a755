#pragma once

#include "core/StringHash.h"

#include <juce_core/juce_core.h>
#include <memory>
#include <unordered_map>

namespace quorvalen
{
struct EngineClip;  // EngineClip.h

/** The clip player's clips by id. */
using EngineClips = std::unordered_map<juce::String, std::unique_ptr<EngineClip>, StringHash>;

/** The clip of that id; null when there is none. */
inline EngineClip* findClip (const EngineClips& clips, const juce::String& clipId)
{
    const auto found = clips.find (clipId);
    return found != clips.end() ? found->second.get() : nullptr;
}

} // namespace quorvalen
