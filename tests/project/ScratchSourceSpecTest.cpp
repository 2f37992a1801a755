// What the project says about the audio behind a clip or a library item for a
// scratch session: the file to read, the window, reverse and warp.

#include "ProjectTestSupport.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
using test::node;

// Builds a library item whose file path is made from its id, so "plain" reads /media/plain.mp3,
// with a length of 4000 ms.
juce::ValueTree item (const char* id, std::initializer_list<std::pair<const char*, juce::var>> more)
{
    auto made = node (ProjectIds::ITEM, { { "id", id }, { "filePath", juce::String ("/media/") + id + ".mp3" }, { "durationMs", 4000.0 } });
    // The extra properties go on after the defaults, so a caller can replace one as well as add to
    // them: "silent" sets durationMs back to 0.
    for (const auto& [key, value] : more)
        made.setProperty (key, value, nullptr);
    return made;
}

// Builds a clip with a window of 1000 ms starting 250 ms into its source. The item id need not
// exist in the library; "no-item" is used for clips that must do without one.
juce::ValueTree clip (const char* id, const char* itemId, std::initializer_list<std::pair<const char*, juce::var>> more)
{
    auto made = node (ProjectIds::CLIP, { { "id", id }, { "libraryItemId", itemId }, { "offsetMs", 0.0 }, { "inMs", 250.0 },
                                          { "durationMs", 1000.0 } });
    for (const auto& [key, value] : more)
        made.setProperty (key, value, nullptr);
    return made;
}

class ScratchSourceSpecs : public testing::Test
{
protected:
    void SetUp() override
    {
        // Only "decoded" has a tempo of its own, 100 against the project's 120, so the clips made
        // from it are the ones that can show a tempo ratio other than 1.
        const auto root = node (ProjectIds::PROJECT, { { "bpm", 120.0 } },
                                { node (ProjectIds::LIBRARY, {},
                                        { item ("decoded", { { "playbackFilePath", "/cache/decoded.wav" }, { "bpm", 100.0 } }),
                                          item ("plain", {}),
                                          item ("window", { { "kind", "clip" }, { "sourceInMs", 1500.0 }, { "sourceDurationMs", 500.0 } }),
                                          item ("whole", { { "kind", "clip" }, { "sourceInMs", 1500.0 } }),
                                          item ("silent", { { "durationMs", 0.0 } }) }),
                                  node (ProjectIds::TRACK, { { "id", "t1" } },
                                        { clip ("c-decoded", "decoded", { { "reversed", true } }),
                                          clip ("c-own-file", "no-item", { { "filePath", "/media/own.wav" } }),
                                          clip ("c-plain", "plain", {}),
                                          clip ("c-no-file", "no-item", {}),
                                          clip ("c-empty", "plain", { { "durationMs", 0.0 } }),
                                          clip ("c-warp", "decoded", { { "warpEnabled", true }, { "semitones", 2.0 }, { "cents", -10.0 } }),
                                          clip ("c-ratio", "decoded", { { "warpEnabled", true }, { "warpMode", "complex" }, { "tempoRatio", 0.8 } }) }) });
        // A fatal failure here keeps the test body from running, so no test reads a project that
        // did not load.
        ASSERT_TRUE (project.loadProjectTree (root, {}).wasOk());
    }

    ProjectState project;
};

TEST_F (ScratchSourceSpecs, AClipReadsItsItemsPlaybackFileElseTheItemsFileElseItsOwnWithItsWindowAndSound)
{
    // This clip's item has both a playback file and a plain file path, so the answer shows which
    // of the two comes first.
    const auto decoded = project.describeClipSource ("c-decoded");
    ASSERT_TRUE (decoded);
    EXPECT_EQ (decoded->id, "c-decoded");
    EXPECT_EQ (decoded->libraryItemId, "decoded");
    EXPECT_EQ (decoded->filePath, "/cache/decoded.wav") << "the decoded copy, not the MP3";
    EXPECT_EQ (decoded->inMs, 250.0);
    EXPECT_EQ (decoded->durationMs, 1000.0);
    EXPECT_TRUE (decoded->reversed);
    EXPECT_FALSE (decoded->warpEnabled);
    // Project and item tempo differ, yet the ratio stays 1.0 because warp is off; tempos alone do
    // not stretch a clip.
    EXPECT_EQ (decoded->tempoRatio, 1.0);

    // No library item matches this clip's item id, which leaves the path stored on the clip itself
    // as the last choice.
    const auto own = project.describeClipSource ("c-own-file");
    ASSERT_TRUE (own);
    EXPECT_EQ (own->filePath, "/media/own.wav");

    const auto plain = project.describeClipSource ("c-plain");
    ASSERT_TRUE (plain) << "an item without a decoded copy plays its own file";
    EXPECT_EQ (plain->filePath, "/media/plain.mp3");

    EXPECT_FALSE (project.describeClipSource ("c-no-file")) << "no file to read";
    // The item behind this clip has a file, so the zero duration alone is what makes the result
    // empty.
    EXPECT_FALSE (project.describeClipSource ("c-empty")) << "no length";
    EXPECT_FALSE (project.describeClipSource ("no-such-clip"));
}

TEST_F (ScratchSourceSpecs, AWarpedClipFollowsTheProjectTempoUnlessItHasARatioOfItsOwn)
{
    const auto following = project.describeClipSource ("c-warp");
    ASSERT_TRUE (following);
    EXPECT_TRUE (following->warpEnabled);
    // The clip sets no warpMode, so this is the default that the project fills in.
    EXPECT_EQ (following->warpMode, "rhythmic");
    // Project tempo over item tempo: 120 / 100 gives 1.2, so the source plays faster to keep up
    // with the project.
    EXPECT_DOUBLE_EQ (following->tempoRatio, 120.0 / 100.0);
    EXPECT_EQ (following->semitones, 2.0);
    EXPECT_EQ (following->cents, -10.0);

    const auto own = project.describeClipSource ("c-ratio");
    ASSERT_TRUE (own);
    EXPECT_EQ (own->warpMode, "complex");
    // The same item and project would give 1.2, so reading 0.8 proves that the clip's stored ratio
    // wins over the computed one.
    EXPECT_EQ (own->tempoRatio, 0.8);
}

TEST_F (ScratchSourceSpecs, ALibraryItemIsItsWholeFileOrTheWindowASavedClipCovers)
{
    const auto plain = project.describeLibraryItemSource ("plain");
    ASSERT_TRUE (plain);
    EXPECT_EQ (plain->filePath, "/media/plain.mp3");
    EXPECT_EQ (plain->inMs, 0.0);
    EXPECT_EQ (plain->durationMs, 4000.0);
    EXPECT_FALSE (plain->reversed || plain->warpEnabled);

    // A library item of kind "clip" starts at sourceInMs and lasts sourceDurationMs, here 500 ms
    // from 1500 ms, instead of the 4000 ms of its durationMs.
    const auto window = project.describeLibraryItemSource ("window");
    ASSERT_TRUE (window);
    EXPECT_EQ (window->inMs, 1500.0);
    EXPECT_EQ (window->durationMs, 500.0);

    const auto whole = project.describeLibraryItemSource ("whole");
    ASSERT_TRUE (whole);
    EXPECT_EQ (whole->inMs, 1500.0);
    EXPECT_EQ (whole->durationMs, 4000.0) << "no window length of its own: the item's";

    EXPECT_EQ (project.describeLibraryItemSource ("decoded")->filePath, "/cache/decoded.wav");
    // The item exists and has a file path, but its length of 0 leaves nothing to play, so it is
    // refused just like an unknown or empty id.
    EXPECT_FALSE (project.describeLibraryItemSource ("silent"));
    EXPECT_FALSE (project.describeLibraryItemSource ("no-such-item"));
    EXPECT_FALSE (project.describeLibraryItemSource (""));
}

} // namespace
} // namespace quorvalen
