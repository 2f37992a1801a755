/*
 * Checks that the render length is the latest clip end across the tracks, with tempo ratio applied
 * to warped clips only.
 */
#include "mixdown/MixdownSnapshot.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
TEST (MixdownSnapshot, EndsWithTheLastClipOnTheTimeline)
{
    struct Case
    {
        const char* name;
        MixdownClipSnapshot clip;
        double endMs;
    };
    const auto clip = [] (double offsetMs, double durationMs, bool warp, double effectiveMs, double ratio)
    {
        MixdownClipSnapshot c;
        c.offsetMs = offsetMs;
        c.durationMs = durationMs;
        c.warpEnabled = warp;
        c.effectiveDurationMs = effectiveMs;
        c.tempoRatio = ratio;
        return c;
    };
    // Unwarped, the 9000 and the ratio are ignored: 1000 + 500. Warped, 1000 + 500 / 2 gives 1250
    // with or without a stored length. Ratio 0 must still give a finite end: 10000 is 1 / 0.0001.
    for (const auto& c : { Case { "plain", clip (1000, 500, false, 9000, 2), 1500 },
                           Case { "warped", clip (1000, 500, true, 250, 2), 1250 },
                           Case { "warped without a length", clip (1000, 500, true, 0, 2), 1250 },
                           Case { "warped at ratio 0", clip (0, 1, true, 0, 0), 10000 } })
    {
        MixdownSnapshot snapshot;
        snapshot.tracks.resize (2);
        snapshot.tracks[0].clips.push_back (c.clip);
        // Ends at 100 ms, before every case's clip, so taking the last track's end would fail.
        snapshot.tracks[1].clips.push_back (clip (0, 100, false, 0, 1));
        EXPECT_DOUBLE_EQ (renderLengthToLastClip (snapshot), c.endMs) << c.name;
    }
    EXPECT_EQ (renderLengthToLastClip (MixdownSnapshot {}), 0.0);
}

} // namespace
} // namespace quorvalen
