/*
 * Works out where clips end on the timeline, and from that how long a render to the last clip is
 * and whether a clip that could not be opened would be heard in it. Both answers use the same clip
 * length, so they agree on where a clip ends.
 */
#include "mixdown/MixdownSnapshot.h"

#include "core/StringHash.h"
#include "engine/clips/ClipPlayer.h"

#include <algorithm>
#include <unordered_map>

namespace quorvalen
{
namespace
{
constexpr double smallestTempoRatio = 0.0001;

double timelineLengthMs (const MixdownClipSnapshot& clip)
{
    if (! clip.warpEnabled)
        return clip.durationMs;
    if (clip.effectiveDurationMs > 0.0)
        return clip.effectiveDurationMs;
    // The floor keeps a zero or negative ratio from dividing; 3000 ms at ratio 1.5 lasts 2000 ms.
    return clip.durationMs / std::max (clip.tempoRatio, smallestTempoRatio);
}
} // namespace

double renderLengthToLastClip (const MixdownSnapshot& snapshot)
{
    double endMs = 0.0;
    for (const auto& track : snapshot.tracks)
        for (const auto& clip : track.clips)
            endMs = std::max (endMs, clip.offsetMs + timelineLengthMs (clip));
    return endMs;
}

juce::String unopenedClipRefusal (const MixdownSnapshot& snapshot, const std::vector<UnopenedClip>& unopened,
                                  double fromMs, double toMs)
{
    if (unopened.empty())
        return {};
    // Every clip of a moved project folder may be unopened: one look-up each.
    std::unordered_map<juce::String, const juce::String*, StringHash> reasons;
    // The first reason for an id wins. The map points into `unopened`, which outlives it.
    for (const auto& clip : unopened)
        reasons.try_emplace (clip.clipId, &clip.reason);
    for (const auto& track : snapshot.tracks)
        for (const auto& clip : track.clips)
        {
            const auto endMs = clip.offsetMs + timelineLengthMs (clip);
            // Touching an edge is not sounding: a clip ending exactly at fromMs is skipped.
            if (endMs <= fromMs || clip.offsetMs >= toMs)
                continue;
            if (const auto found = reasons.find (clip.id); found != reasons.end())
                return unopenedSourceText (clip.id, *found->second);
        }
    return {};
}

} // namespace quorvalen
