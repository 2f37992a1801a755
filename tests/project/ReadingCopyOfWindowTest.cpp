// A reading copy for a render that hears a window of some tracks: which
// clips it keeps, as the timeline places them, and what it keeps of the
// tracks around them.
#include "project/ProjectState.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
constexpr double windowFromMs = 1000.0, windowToMs = 2000.0;

void addItem (ProjectState& project, const juce::String& itemId)
{
    LibraryItemRecord record;
    record.itemId = itemId;
    record.filePath = "/music/" + itemId + ".wav";
    record.fileName = itemId + ".wav";
    record.durationMs = 60000;
    record.sampleRateHz = 48000;
    record.channelCount = 2;
    record.kind = "source";
    project.upsertLibraryItem (record);
}

struct WindowClipCase
{
    const char* name;
    double offsetMs, durationMs;
    double tempoRatio;  // 0: not warped
    bool kept;
};

class ReadingCopyOfWindow : public testing::TestWithParam<WindowClipCase>
{
};

TEST_P (ReadingCopyOfWindow, KeepsAClipOnlyWhenItSoundsInTheWindow)
{
    const auto& c = GetParam();
    ProjectState project;
    addItem (project, "a");
    ASSERT_TRUE (project.addTrack ("t1", 0));
    ASSERT_TRUE (project.addClip ("t1", "c", "a", c.offsetMs, c.durationMs, 0, 0));
    if (c.tempoRatio > 0.0)
        ASSERT_TRUE (project.setClipWarp ("c", true, juce::String ("rhythmic"), c.tempoRatio, false, {}, {}, {}));

    const auto copy = project.makeReadingCopyOfWindow ({ "t1" }, windowFromMs, windowToMs);
    EXPECT_EQ (copy->findClip ("c").isValid(), c.kept);
    ASSERT_TRUE (project.findClip ("c").isValid()) << "the document itself lost the clip";
}

INSTANTIATE_TEST_SUITE_P (
    Clips, ReadingCopyOfWindow,
    testing::Values (WindowClipCase { "EndsWhereTheWindowStarts", 0, 1000, 0, false },
                     WindowClipCase { "StartsBeforeTheWindowAndSoundsIntoIt", 500, 1000, 0, true },
                     WindowClipCase { "Inside", 1200, 100, 0, true },
                     WindowClipCase { "SoundsPastTheWindowsEnd", 1900, 500, 0, true },
                     WindowClipCase { "StartsWhereTheWindowEnds", 2000, 100, 0, false },
                     WindowClipCase { "CoversTheWindow", 0, 5000, 0, true },
                     WindowClipCase { "WithoutALengthBeforeTheWindowsEnd", 100, 0, 0, true },
                     WindowClipCase { "WithoutALengthWhereTheWindowEnds", 2000, 0, 0, false },
                     // The timeline length of a warped clip is its length over its ratio.
                     WindowClipCase { "WarpedSlowerIntoTheWindow", 0, 800, 0.5, true },
                     WindowClipCase { "WarpedFasterOutOfTheWindow", 0, 1500, 2.0, false }),
    [] (const testing::TestParamInfo<WindowClipCase>& info) { return std::string (info.param.name); });

// Mute and solo are judged over every track: a soloed track that was not
// asked for still silences the others, so it stays, without its clips.
TEST (ReadingCopyOfWindowTracks, KeepEveryTrackButOnlyTheListedOnesClips)
{
    ProjectState project;
    addItem (project, "a");
    ASSERT_TRUE (project.addTrack ("t1", 0));
    ASSERT_TRUE (project.addTrack ("t2", 0));
    ASSERT_TRUE (project.addClip ("t1", "c1", "a", 1000, 500, 0, 0));
    ASSERT_TRUE (project.addClip ("t2", "c2", "a", 1000, 500, 0, 0));
    ASSERT_TRUE (project.setTrackSoloed ("t2", true));

    const auto copy = project.makeReadingCopyOfWindow ({ "t1", "gone" }, windowFromMs, windowToMs);
    EXPECT_TRUE (copy->findClip ("c1").isValid());
    EXPECT_FALSE (copy->findClip ("c2").isValid());
    ASSERT_TRUE (copy->hasTrack ("t2"));
    EXPECT_TRUE (copy->isTrackSoloed ("t2"));
    EXPECT_EQ (copy->getEffectiveTrackGain ("t1"), project.getEffectiveTrackGain ("t1"));
}

// A library of thousands of files is not copied for a few clips: only the
// items they play stay, with those they derive from, whose tempo a warped
// clip's length may follow.
TEST (ReadingCopyOfWindowTracks, KeepTheItemsTheirClipsPlayAndDeriveFrom)
{
    ProjectState project;
    project.setBpm (120.0);
    addItem (project, "origin");
    ASSERT_TRUE (project.setLibraryItemBpm ("origin", 100.0));
    LibraryItemRecord derived;
    derived.itemId = "derived";
    derived.filePath = "/music/derived.wav";
    derived.durationMs = 4000;
    derived.kind = "stem";
    derived.sourceItemId = "origin";
    project.upsertLibraryItem (derived);
    addItem (project, "unused");
    addItem (project, "outside");
    ASSERT_TRUE (project.addTrack ("t1", 0));
    ASSERT_TRUE (project.addClip ("t1", "c", "derived", 1200, 1200, 0, 0));
    ASSERT_TRUE (project.setClipWarp ("c", true, juce::String ("rhythmic"), {}, false, {}, {}, {}));
    ASSERT_TRUE (project.addClip ("t1", "far", "outside", 9000, 500, 0, 0));

    const auto copy = project.makeReadingCopyOfWindow ({ "t1" }, windowFromMs, windowToMs);
    EXPECT_TRUE (copy->hasLibraryItem ("derived"));
    EXPECT_TRUE (copy->hasLibraryItem ("origin"));
    EXPECT_FALSE (copy->hasLibraryItem ("unused"));
    EXPECT_FALSE (copy->hasLibraryItem ("outside"));
    EXPECT_DOUBLE_EQ (copy->getClipEffectiveTiming ("c").effectiveDurationMs, 1000.0) << "played at its source's tempo";
}

// A crossfade that sounds in the window, broken in the document by a third
// clip that overlaps it before the window: the copy must not mend it by
// leaving that clip out, or the backing would fade where the mix does not.
TEST (ReadingCopyOfWindowTracks, KeepsTheClipsAFadeInTheWindowDependsOn)
{
    ProjectState project;
    addItem (project, "a");
    ASSERT_TRUE (project.addTrack ("t1", 0));
    ASSERT_TRUE (project.addClip ("t1", "left", "a", 0, 1200, 0, 0));
    ASSERT_TRUE (project.addClip ("t1", "right", "a", 1000, 2000, 0, 0));
    ASSERT_TRUE (project.addTransition ("t1", "x", "left", "right", {}));
    ASSERT_TRUE (project.getClipTransitionFades ("right").hasFadeIn);
    ASSERT_TRUE (project.addClip ("t1", "overlap", "a", 950, 100, 0, 0));
    ASSERT_TRUE (project.addClip ("t1", "later", "a", 5000, 100, 0, 0));
    ASSERT_FALSE (project.getClipTransitionFades ("right").hasFadeIn) << "the third clip no longer breaks the fade";

    const auto copy = project.makeReadingCopyOfWindow ({ "t1" }, 1150.0, windowToMs);
    EXPECT_TRUE (copy->findClip ("overlap").isValid());
    EXPECT_FALSE (copy->getClipTransitionFades ("right").hasFadeIn);
    EXPECT_FALSE (copy->findClip ("later").isValid());
}

} // namespace
} // namespace quorvalen
