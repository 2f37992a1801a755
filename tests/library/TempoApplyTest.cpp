// Writing a tempo to a library item: the beat grid of a hand-set tempo, the
// musical length, the clips that follow the item's tempo, and the one-time
// seeding of the project tempo with its place in the undo history.
#include "library/TempoApply.h"
#include "library/TempoWorld.h"
#include "support/ParamNames.h"
#include "support/TestLog.h"

namespace quorvalen
{
namespace
{
// One call to buildBeatGrid and the beats it must return. Units are mixed: the anchor and the
// beats are in seconds, the item length is in milliseconds.
struct GridCase
{
    const char* name;
    double bpm;
    // A point the grid must pass through. It need not lie inside the item: one row puts it before
    // the start, another past the end.
    double anchorSec;
    // Zero means the length is not known, so it cannot bound the grid.
    double durationMs;
    std::vector<double> expected;
};

class BeatGrid : public testing::TestWithParam<GridCase> {};

TEST_P (BeatGrid, SpacesBeatsEvenlyThroughTheAnchor)
{
    const auto grid = buildBeatGrid (GetParam().bpm, GetParam().anchorSec, GetParam().durationMs);
    // The sizes have to match before the loop runs, because it uses the grid's index to read the
    // expected list; a longer grid would read past its end.
    ASSERT_EQ (grid.size(), GetParam().expected.size());
    for (size_t i = 0; i < grid.size(); ++i)
        EXPECT_NEAR (grid[i], GetParam().expected[i], 1e-9) << "beat " << i;
}

// At 120 bpm a beat lasts 0.5 s. From an anchor of 0.7 the grid reaches back to 0.2, since -0.3 is
// before the start, and forward to 1.7, since 2.2 is past 2 s. With no length it stops at 0.7 +
// 0.5 = 1.2. A 100 ms item ends before the beat at 0.2, so the anchor alone is returned, though it
// too lies outside. A tempo of zero gives an empty grid.
INSTANTIATE_TEST_SUITE_P (Cases, BeatGrid,
                          testing::Values (GridCase { "AnchorInsideTheItem", 120.0, 0.7, 2000.0, { 0.2, 0.7, 1.2, 1.7 } },
                                           GridCase { "AnchorBeforeTheStart", 120.0, -0.3, 2000.0, { 0.2, 0.7, 1.2, 1.7 } },
                                           GridCase { "UnknownLengthEndsAPeriodPastTheAnchor", 120.0, 0.7, 0.0, { 0.2, 0.7, 1.2 } },
                                           GridCase { "NoBeatFitsGivesTheAnchor", 120.0, 0.7, 100.0, { 0.7 } },
                                           GridCase { "NoTempo", 0.0, 0.7, 2000.0, {} }),
                          test::rowName);

// One call to updateMusicalLength. Zero has a meaning in both counts: in storedBefore the item has
// no beat count yet, in expected the call stored nothing.
struct MusicalLengthCase
{
    const char* name;
    double bpm;
    double windowMs;
    int storedBefore;
    int expected;
};

class MusicalLength : public testing::TestWithParam<MusicalLengthCase> {};

TEST_P (MusicalLength, StoresOnlyANearlyWholeNumberOfBeats)
{
    ProjectState project;
    LibraryItemRecord record;
    record.itemId = "i";
    record.filePath = "/x/a.wav";
    record.fileName = "a.wav";
    record.durationMs = 4000.0;
    record.sampleRateHz = 44100;
    record.channelCount = 2;
    record.kind = "source";
    record.sourceInMs = 0.0;
    record.sourceDurationMs = 0.0;
    ASSERT_TRUE (project.upsertLibraryItem (record));
    // Adding the item is an edit, so the flag is cleared here. The dirty check at the end then
    // speaks only for the beat counts written after this point.
    project.markClean();
    if (GetParam().storedBefore > 0)
    {
        ASSERT_TRUE (project.setLibraryItemMusicalBeats ("i", GetParam().storedBefore));
    }

    EXPECT_EQ (updateMusicalLength ("i", GetParam().bpm, GetParam().windowMs, project), GetParam().expected);
    // When the call returns 0 the earlier count must survive unchanged, so a stored 4 stays 4 even
    // though the window would give 8.
    EXPECT_EQ (project.getLibraryItemMusicalBeats ("i"), GetParam().expected > 0 ? GetParam().expected : GetParam().storedBefore);
    EXPECT_FALSE (project.isDirty());
}

// Beats are bpm * windowMs / 60000. 120.4 bpm over 4 s gives 8.027, close enough to store 8; 121
// bpm gives 8.067, which is already too far off. 120 bpm gives exactly 8 but loses to the stored
// 4, and 10 bpm gives 0.67, less than one beat.
INSTANTIATE_TEST_SUITE_P (Cases, MusicalLength,
                          testing::Values (MusicalLengthCase { "WithinTolerance", 120.4, 4000.0, 0, 8 },
                                           MusicalLengthCase { "TooFarFromWhole", 121.0, 4000.0, 0, 0 },
                                           MusicalLengthCase { "AlreadyStored", 120.0, 4000.0, 4, 0 },
                                           MusicalLengthCase { "BelowOneBeat", 10.0, 4000.0, 0, 0 }),
                          test::rowName);

using TempoApply = test::TempoWorld;

// Six clips cover the ways a clip can relate to the tempo of "song": waiting for one, following
// it, holding its own ratio, not warped, reached through the stem, and belonging to an item with
// its own tempo. The test then compares the counts, the document, the engine and the messages for
// the same call.
TEST_F (TempoApply, ADetectedTempoRetimesTheClipsItOwns)
{
    const auto file = writeClicks ("a.wav", 120.0, 4.0);
    addItem ("song", file);
    addItem ("stem", file, 4000.0, "song");  // no tempo of its own: the song owns it
    addItem ("other", file);
    // All three items share one audio file, so a tempo of its own is what keeps this item out, not
    // a different path.
    ASSERT_TRUE (project.setLibraryItemBpm ("other", 90.0));

    // An ASSERT inside a lambda leaves the lambda, not the test, so after a failed placement the
    // lines below still run.
    const auto place = [&] (const char* clipId, const char* itemId)
    { ASSERT_TRUE (project.addClip ("t1", clipId, itemId, 0.0, 4000.0, 0.0, 0)); };
    place ("pending", "song");
    // The last argument sets pendingAutoWarp: the clip is not warped yet and waits for its item to
    // get a tempo.
    ASSERT_TRUE (project.setClipWarp ("pending", false, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, true));
    place ("following", "song");
    ASSERT_TRUE (project.setClipWarp ("following", true, juce::String ("tonal"), std::nullopt, false, 3.0, std::nullopt, std::nullopt));
    place ("pinned", "song");
    // A ratio given by hand, 1.5, pins the clip, so a new item tempo must not retime it.
    ASSERT_TRUE (project.setClipWarp ("pinned", true, std::nullopt, 1.5, false, std::nullopt, std::nullopt, std::nullopt));
    place ("plain", "song");
    place ("ofStem", "stem");
    ASSERT_TRUE (project.setClipWarp ("ofStem", true, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt));
    place ("ofOther", "other");
    ASSERT_TRUE (project.setClipWarp ("ofOther", true, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt));
    // The engine gets four of the six clips. "ofStem" is left out, yet it is still counted and
    // announced below, so neither depends on the engine holding the clip.
    for (const auto* clipId : { "pending", "following", "pinned", "ofOther" })
        ASSERT_TRUE (clipPlayer.addClip ("t1", clipId, file, 0.0, 0.0, 4000.0, 1.0f));
    // Retiming needs a project tempo to fit the clips to; with zero here no clip would be counted.
    project.setBpm (100.0);

    // The beats are 0.48 s apart, which is 60 / 125. The tempo differs from the 120 bpm of the
    // clicks, so the values checked below can only come from this struct.
    ItemTempo tempo { "song", 125.0, { 0.1, 0.58, 1.06 }, 0.1, false, true, file.getFullPathName() };
    const auto result = applyTempoAnalysis (targets(), tempo, TempoOrigin::detected, false);

    ASSERT_TRUE (result.applied);
    EXPECT_EQ (result.counts.warped, 3) << "pending, following and the stem's clip";
    EXPECT_EQ (result.counts.pinned, 1);
    // This is "plain". The three counts add up to five, because the clip of "other" belongs to
    // none of them.
    EXPECT_EQ (result.counts.unwarped, 1);

    // Only the clip placed waiting for a tempo changes in the document.
    const auto pending = project.findClip ("pending");
    EXPECT_TRUE ((bool) pending["warpEnabled"]);
    // The flag is removed from the clip, not stored as false, so the test asks whether the
    // property exists.
    EXPECT_FALSE (pending.hasProperty ("pendingAutoWarp"));
    // No mode was given when the clip was set up, so this one was chosen while applying the tempo;
    // "following" keeps its "tonal".
    EXPECT_EQ (pending["warpMode"].toString(), "rhythmic");
    // The engine plays them warped in their own modes; the other item's clip is left alone.
    EXPECT_EQ (clipPlayer.getClipWarpMode ("pending"), "rhythmic");
    EXPECT_EQ (clipPlayer.getClipWarpMode ("following"), "tonal");
    // An empty mode shows the engine was not told to warp this clip, although the document has
    // warp enabled for it.
    EXPECT_EQ (clipPlayer.getClipWarpMode ("pinned"), "");
    EXPECT_EQ (clipPlayer.getClipWarpMode ("ofOther"), "");

    const auto sent = sentOnceSettled (0);
    const auto analysis = ofType (sent, "LIBRARY_ITEM_ANALYSIS");
    ASSERT_EQ (analysis.size(), 1u);
    // StringArray compares order as well as content, so adding, dropping or moving a payload field
    // fails here.
    EXPECT_EQ (keysOf (analysis[0].payload), juce::StringArray ({ "itemId", "bpm", "beatAnchorSec", "beats", "variableTempo",
                                                                   "lowConfidence", "musicalBeats", "playbackFilePath" }));
    EXPECT_EQ ((double) analysis[0].payload["bpm"], 125.0);
    EXPECT_TRUE ((bool) analysis[0].payload["lowConfidence"]);
    EXPECT_EQ (analysis[0].payload["beats"].size(), 3);

    const auto warped = ofType (sent, "CLIP_WARP_APPLIED");
    // One message for each clip counted as warped, in the order the clips were placed; the pinned
    // and the plain clip send none.
    ASSERT_EQ (warped.size(), 3u);
    EXPECT_EQ (warped[0].payload["clipId"].toString(), "pending");
    EXPECT_EQ (keysOf (warped[0].payload), juce::StringArray ({ "clipId", "warpEnabled", "warpMode", "tempoRatio", "semitones", "cents",
                                                                 "pendingAutoWarp", "effectiveDurationMs", "effectiveTempoRatio",
                                                                 "effectiveWarpActive" }));
    // The clip has no ratio of its own, so the key is present without a number. The ratio in use
    // travels separately as effectiveTempoRatio.
    EXPECT_TRUE (warped[0].payload["tempoRatio"].isVoid() || warped[0].payload["tempoRatio"].isUndefined()
                 || warped[0].payload["tempoRatio"] == juce::var());
    EXPECT_EQ (warped[1].payload["clipId"].toString(), "following");
    EXPECT_EQ (warped[2].payload["clipId"].toString(), "ofStem");

    // The item's fields are analysis results: stored without dirtying.
    EXPECT_EQ ((double) project.findLibraryItem ("song")["bpm"], 125.0);
    EXPECT_TRUE ((bool) project.findLibraryItem ("song")["lowConfidence"]);
}

// The item still takes its tempo when the project has none. Just the clips are passed over, and
// they are not counted in any group.
TEST_F (TempoApply, WithoutAProjectTempoNoClipIsRetimed)
{
    const auto file = writeClicks ("a.wav", 120.0, 2.0);
    addItem ("song", file);
    ASSERT_TRUE (project.addClip ("t1", "c", "song", 0.0, 2000.0, 0.0, 0));
    ASSERT_TRUE (project.setClipWarp ("c", false, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, true));
    project.setBpm (0.0);

    const auto result = applyTempoAnalysis (targets(), { "song", 120.0, {}, 0.0, false, false, {} }, TempoOrigin::detected, false);
    EXPECT_TRUE (result.applied);
    EXPECT_EQ (result.counts.warped + result.counts.pinned + result.counts.unwarped, 0);
    // The clip must go on waiting; clearing the flag here would lose the request before any warp
    // was made.
    EXPECT_TRUE ((bool) project.findClip ("c")["pendingAutoWarp"]);
}

TEST_F (TempoApply, AGoneItemIsNeitherWrittenNorAnnounced)
{
    // Both origins are tried with the seeding argument on, so a missing item has to stop the call
    // whichever way the tempo came about.
    for (const auto origin : { TempoOrigin::detected, TempoOrigin::manual })
        EXPECT_FALSE (applyTempoAnalysis (targets(), { "gone", 120.0, { 0.5 }, 0.5, false, false, {} }, origin, true).applied);
    EXPECT_TRUE (ofType (sentOnceSettled (0), "LIBRARY_ITEM_ANALYSIS").empty());
}

/** A finished detection seeds the project tempo between two edits of the
    user's: it must form an undo step of its own, and the edit after it must
    not join that step by coalescing with the edit before. */
TEST_F (TempoApply, ASeededTempoIsAnUndoStepOfItsOwn)
{
    const auto file = writeClicks ("a.wav", 120.0, 2.0);
    addItem ("song", file);
    // Seeding is skipped while no clip is on a track, so this clip is needed although the test
    // never looks at it.
    ASSERT_TRUE (project.addClip ("t1", "c", "song", 0.0, 2000.0, 0.0, 0));
    ASSERT_TRUE (project.addMarker ("m", 1000.0));
    // Setup edits must not be left to undo: the three undos below have to match the two moves and
    // the seed exactly.
    project.clearUndoHistory();
    const auto moveMarker = [&] (double positionMs)
    { dispatch ("PROJECT_MARKER_MOVE", test::jsonObject ({ { "markerId", "m" }, { "positionMs", positionMs } })); };

    moveMarker (2000.0);
    applyTempoAnalysis (targets(), { "song", 126.0, { 0.1 }, 0.1, false, false, {} }, TempoOrigin::detected, true,
                        TempoUndo::ownStep);
    EXPECT_EQ (project.getBpm(), 126.0);
    EXPECT_EQ (pluginHost.getPlayHead().getBpm(), 126.0) << "the tempo hosted plugins read";
    EXPECT_EQ (project.getUndoLabel(), detectedTempoUndoLabel);
    moveMarker (3000.0);  // well within the coalescing window of the first move

    EXPECT_EQ (project.getUndoLabel(), "Move marker");
    // Undoes the second move alone, from 3000 back to 2000, with the tempo still 126. Had the two
    // moves merged, the marker would not stop at 2000.
    ASSERT_TRUE (project.undo());
    EXPECT_TRUE (project.hasMarkerNear (2000.0, 0.001));
    EXPECT_EQ (project.getBpm(), 126.0);
    // Undoes the seed alone: the tempo returns to the default and the marker stays where the first
    // move put it.
    ASSERT_TRUE (project.undo());
    EXPECT_EQ (project.getBpm(), defaultProjectBpm);
    EXPECT_TRUE (project.hasMarkerNear (2000.0, 0.001));
    ASSERT_TRUE (project.undo());
    EXPECT_TRUE (project.hasMarkerNear (1000.0, 0.001));

    const auto sent = sentOnceSettled (0);
    const auto seeded = ofType (sent, "PROJECT_BPM_APPLIED");
    // The undo calls above go straight to the project and also change the tempo, but they add no
    // message here, so the seed's is the only one.
    ASSERT_EQ (seeded.size(), 1u);
    EXPECT_EQ ((double) seeded[0].payload["bpm"], 126.0);
    EXPECT_TRUE ((bool) seeded[0].payload["bpmSeeded"]);
    // The frontend hears of the step: one undo state per move and one for the seed.
    const auto undoStates = ofType (sent, "EDIT_UNDO_STATE");
    ASSERT_EQ (undoStates.size(), 3u);
    EXPECT_EQ (undoStates[1].payload["undoLabel"].toString(), detectedTempoUndoLabel);
}

// One reason for not seeding: arrange spoils a single condition, and logged is the text that names
// it.
struct SeedSkipCase
{
    const char* name;
    std::function<void (ProjectState&)> arrange;
    const char* logged;
};

// Takes the parameter through WithParamInterface because TempoWorld is already a fixture;
// TestWithParam would bring in a second testing::Test base.
class SeedSkips : public test::TempoWorld, public testing::WithParamInterface<SeedSkipCase> {};

TEST_P (SeedSkips, LeavesTheProjectTempoAlone)
{
    test::TestLog log;
    addItem ("song", writeClicks ("a.wav", 120.0, 1.0));
    ASSERT_TRUE (project.addClip ("t1", "c", "song", 0.0, 1000.0, 0.0, 0));
    // Writes the tempo straight to the item, without applyTempoAnalysis, so no seeding has been
    // tried before the call under test.
    ASSERT_TRUE (project.setLibraryItemBpm ("song", 126.0));
    GetParam().arrange (project);

    EXPECT_FALSE (seedProjectBpmFromItem ("song", project, bridge));
    EXPECT_EQ (project.getBpm(), defaultProjectBpm);
    EXPECT_TRUE (ofType (sentOnceSettled (0), "PROJECT_BPM_APPLIED").empty());
    // The return value, the tempo and the absent message are alike in all the cases, so the logged
    // reason alone tells which check stopped the seeding. When the log is not ours, that part is
    // not tested.
    if (log.isOurs())
    {
        EXPECT_EQ (log.count ({ "[bpmjob]", GetParam().logged }), 1);
    }
}

// Each row undoes one part of the setup or flips one project setting, and expects the matching
// reason to be logged exactly once.
INSTANTIATE_TEST_SUITE_P (
    Cases, SeedSkips,
    testing::Values (SeedSkipCase { "PreferenceOff", [] (ProjectState& p) { p.setSeedFromFirstClip (false); }, "(seed-from-first-clip preference off)" },
                     SeedSkipCase { "AlreadySeeded", [] (ProjectState& p) { p.setBpmSeeded (true); }, "(project BPM already seeded)" },
                     SeedSkipCase { "NoClips", [] (ProjectState& p) { p.removeClip ("c"); }, "(no clips on tracks yet)" },
                     SeedSkipCase { "ItemGone", [] (ProjectState& p) { p.removeLibraryItem ("song"); }, "itemId=song not in library tree" },
                     SeedSkipCase { "NoTempo", [] (ProjectState& p) { p.clearLibraryItemTempo ("song"); }, "(item has no BPM yet)" }),
    test::rowName);

} // namespace
} // namespace quorvalen
