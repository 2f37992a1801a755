// The graph renders a clip only in blocks near where it sounds and leaves the
// rest untouched: a clip that starts inside a block, one the clock seeks to or
// back into, and one the loop wraps to must still play every sample, in place.
#include "engine/clips/ClipWorld.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <vector>

namespace quorvalen
{
namespace
{
using test::ClipWorld;
using test::rampValue;

struct PlacedClip
{
    int64_t startSample, lengthSamples, inSample;
};

struct Seek
{
    int atTakeSample;
    int64_t toSample;
};

struct NearCase
{
    const char* name;
    std::vector<PlacedClip> clips;
    int64_t playFrom;
    int takeSamples;
    std::optional<Seek> seek;
    std::optional<LoopWindow::Span> loop;
};

std::ostream& operator<< (std::ostream& out, const NearCase& c) { return out << c.name; }

double msOf (int64_t samples) { return (double) samples * 1000.0 / test::clipRateHz; }

/** The timeline sample the take holds at an index: the play start, moved by
    the seek and wrapped at the loop end as the clock moves. */
int64_t timelineAt (const NearCase& c, int index)
{
    int64_t position = c.playFrom + index;
    if (c.seek.has_value() && index >= c.seek->atTakeSample)
        position = c.seek->toSample + (index - c.seek->atTakeSample);
    if (c.loop.has_value())
    {
        const auto& loop = *c.loop;
        const auto from = c.seek.has_value() && index >= c.seek->atTakeSample ? c.seek->toSample : c.playFrom;
        if (from < loop.endSamples && position >= loop.endSamples)
            position = loop.startSamples + (position - loop.endSamples) % loop.lengthSamples();
    }
    return position;
}

/** What the clips play at a timeline sample, or nothing within the de-click
    ramps at their edges (not checked). */
std::optional<float> expectedAt (const NearCase& c, int64_t position)
{
    constexpr int64_t edgeSamples = 256;
    float sum = 0.0f;
    for (const auto& clip : c.clips)
    {
        const auto into = position - clip.startSample;
        if (into >= -edgeSamples && into < edgeSamples)
            return std::nullopt;
        if (into >= clip.lengthSamples - edgeSamples && into < clip.lengthSamples + edgeSamples)
            return std::nullopt;
        if (into >= 0 && into < clip.lengthSamples)
            sum += rampValue (clip.inSample + into);
    }
    return sum;
}

class ClipNearPlayhead : public testing::TestWithParam<NearCase>
{
};

TEST_P (ClipNearPlayhead, EveryClipPlaysEverySampleInPlace)
{
    const auto& c = GetParam();
    ClipWorld world;
    world.prepare();
    if (c.loop.has_value())
        world.engine.getMasterClock().timelineLoop.set (msOf (c.loop->startSamples), msOf (c.loop->endSamples));
    for (size_t k = 0; k < c.clips.size(); ++k)
    {
        const auto& clip = c.clips[k];
        // One track per clip: the check sums what overlaps.
        ASSERT_TRUE (world.add ("t" + juce::String ((int) k), "c" + juce::String ((int) k), world.stereoRamp,
                                msOf (clip.startSample), msOf (clip.inSample), msOf (clip.lengthSamples)));
    }

    world.engine.getMasterClock().samplePosition = c.playFrom;
    world.clips.positionAll (c.playFrom);
    world.play (c.playFrom);
    juce::AudioBuffer<float> take (2, c.takeSamples);
    const int firstPart = c.seek.has_value() ? c.seek->atTakeSample : c.takeSamples;
    take.copyFrom (0, 0, world.render (firstPart), 0, 0, firstPart);
    if (c.seek.has_value())
    {
        world.engine.getMasterClock().samplePosition = c.seek->toSample;
        world.clips.positionAll (c.seek->toSample);
        take.copyFrom (0, firstPart, world.render (c.takeSamples - firstPart), 0, 0, c.takeSamples - firstPart);
    }

    int wrong = 0, checked = 0;
    for (int i = 0; i < c.takeSamples; i += 7)
    {
        const auto expected = expectedAt (c, timelineAt (c, i));
        if (! expected.has_value())
            continue;
        ++checked;
        if (std::abs (take.getSample (0, i) - *expected) > 1e-4f && wrong++ < 5)
            ADD_FAILURE() << "take sample " << i << " (timeline " << timelineAt (c, i) << "): heard "
                          << take.getSample (0, i) << ", the clips play " << *expected;
    }
    EXPECT_EQ (wrong, 0) << "of " << checked << " samples checked";
    for (size_t k = 0; k < c.clips.size(); ++k)
        EXPECT_EQ (world.clips.getClipStarvationCount ("c" + juce::String ((int) k)), 0u) << "clip " << k;
}

std::vector<PlacedClip> farApartInsideBlocks()
{
    // Each beyond the look-ahead from the last, none on a block boundary.
    std::vector<PlacedClip> clips;
    for (int k = 0; k < 4; ++k)
        clips.push_back ({ 110000 * k + 37 + 5 * k, 3000, 500 * k });
    return clips;
}

std::vector<PlacedClip> denseShortClips()
{
    // A clip every 1 200 samples, 900 long: dozens within the look-ahead.
    std::vector<PlacedClip> clips;
    for (int k = 0; k < 40; ++k)
        clips.push_back ({ 1200 * k + 17, 900, (300 * k) % 40000 });
    return clips;
}

INSTANTIATE_TEST_SUITE_P (
    Layouts, ClipNearPlayhead,
    testing::Values (
        NearCase { "farApartStartingInsideBlocks", farApartInsideBlocks(), 0, 340000, std::nullopt, std::nullopt },
        NearCase { "denseShortClips", denseShortClips(), 0, 50000, std::nullopt, std::nullopt },
        NearCase { "seekToJustBeforeAClip", { { 150013, 3000, 0 }, { 900, 2000, 100 } }, 0, 14000, Seek { 10000, 149900 },
                   std::nullopt },
        NearCase { "seekBackIntoAPlayedClip", { { 2000, 40000, 0 } }, 0, 40000, Seek { 30000, 5000 }, std::nullopt },
        NearCase { "loopWrappingTwiceToAClipAtItsStart", { { 48013, 3000, 0 }, { 93000, 2500, 1000 } }, 90000, 60000,
                   std::nullopt, LoopWindow::Span { 48000, 96000 } }),
    testing::PrintToStringParamName());

} // namespace
} // namespace quorvalen
