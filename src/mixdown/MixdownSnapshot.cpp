#include "mixdown/MixdownSnapshot.h"

#include <algorithm>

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

} // namespace quorvalen
