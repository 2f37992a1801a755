// The hand-set tempo requests through the dispatcher: a manual tempo on an
// item, and the tempo correction that fixes the tempo of the item owning it,
// with the sentences every refusal carries.
#include "library/ManualTempo.h"
#include "library/TempoJobRegistry.h"
#include "library/TempoWorld.h"
#include "support/ParamNames.h"

namespace quorvalen
{
namespace
{
// Sends the two requests that set a tempo by hand through the dispatcher and checks the project,
// the undo history and the replies. A manual tempo is written to the named item and may seed the
// project tempo, while a correction goes to the item that owns the tempo, rescales the clips that
// follow it and always answers. SetUp() places a clip of "song" and then clears the dirty flag and
// the undo history, so whatever a test finds there comes from its own request. The parameterised
// fixtures below build on the same starting state.
class TempoRequests : public test::TempoWorld
{
protected:
    void SetUp() override
    {
        // The base must go first: it creates the sources folder and the track "t1" that the lines
        // below use.
        TempoWorld::SetUp();
        file = writeClicks ("song.wav", 120.0, 1.0);
        // The item claims 8 s although the file holds 1 s. No audio is analysed here, and the beat
        // grid follows the claimed length.
        addItem ("song", file, 8000.0);
        // Without a placed clip a manual tempo would have nothing to seed the project for.
        ASSERT_TRUE (project.addClip ("t1", "c", "song", 0.0, 8000.0, 0.0, 0));
        project.markClean();
        project.clearUndoHistory();
    }

    juce::File file;
};

TEST_F (TempoRequests, AManualTempoIsOneUndoStepWithItsSeed)
{
    dispatch ("LIBRARY_ITEM_SET_MANUAL_TEMPO", test::jsonObject ({ { "itemId", "song" }, { "bpm", 128 }, { "beatAnchorSec", 0.2 } }));

    const auto item = project.findLibraryItem ("song");
    EXPECT_EQ ((double) item["bpm"], 128.0);
    EXPECT_EQ ((double) item["beatAnchorSec"], 0.2);
    const auto* beats = item["beats"].getArray();
    ASSERT_NE (beats, nullptr);
    // The step is 60 / 128 = 0.46875 s. Beat 17 falls at 0.2 + 16 * 0.46875 = 7.7 s and the next,
    // at about 8.17 s, is past the end.
    EXPECT_EQ (beats->size(), 17) << "every 0.46875 s from 0.2 s to the end of 8 s";
    EXPECT_EQ (tempoJobs.manualTempoGeneration ("song"), 1) << "a detection running now is stale";
    EXPECT_EQ (project.getBpm(), 128.0) << "the first usable tempo with a clip placed seeds the project";

    EXPECT_EQ (project.getUndoLabel(), "Set manual tempo");
    // A single undo must take back both the item's tempo and the project's, which proves they
    // share one step.
    ASSERT_TRUE (project.undo());
    EXPECT_FALSE (project.findLibraryItem ("song").hasProperty ("bpm"));
    EXPECT_EQ (project.getBpm(), defaultProjectBpm) << "the seed was part of the request's step";

    const auto sent = sentOnceSettled (0);
    const auto analysis = ofType (sent, "LIBRARY_ITEM_ANALYSIS");
    // The messages are collected after the undo, so one announcement also means that the undo sent
    // none of its own.
    ASSERT_EQ (analysis.size(), 1u);
    // A detection's keys differ: they end in "playbackFilePath", where a hand-set tempo has
    // "manual".
    EXPECT_EQ (keysOf (analysis[0].payload), juce::StringArray ({ "itemId", "bpm", "beatAnchorSec", "beats", "variableTempo",
                                                                   "lowConfidence", "musicalBeats", "manual" }));
    EXPECT_EQ (ofType (sent, "PROJECT_BPM_APPLIED").size(), 1u);
}

// One row of the range test. If accepted is false, the request must leave no tempo, no undo step
// and no message.
struct ManualCase
{
    const char* name;
    juce::var itemId;  // void: left out
    double bpm;
    bool accepted;
};

class ManualTempoRange : public TempoRequests, public testing::WithParamInterface<ManualCase> {};

TEST_P (ManualTempoRange, AcceptsTwentyToThreeHundred)
{
    auto payload = test::jsonObject ({ { "bpm", GetParam().bpm }, { "beatAnchorSec", 0.0 } });
    // Setting a void value would still create the property, so the missing id is tested by not
    // adding it at all.
    if (! GetParam().itemId.isVoid())
        payload.getDynamicObject()->setProperty ("itemId", GetParam().itemId);
    dispatch ("LIBRARY_ITEM_SET_MANUAL_TEMPO", payload);

    // "song" is looked up even in the rows without an id, to show that such a request does not
    // fall back to some item.
    EXPECT_EQ (project.findLibraryItem ("song").hasProperty ("bpm"), GetParam().accepted);
    EXPECT_EQ (project.canUndo(), GetParam().accepted);
    // A refused manual tempo is silent, unlike a refused correction, which sends a reply.
    EXPECT_EQ (ofType (sentOnceSettled (0), "LIBRARY_ITEM_ANALYSIS").size(), GetParam().accepted ? 1u : 0u);
}

// Both limits are inclusive: 20 and 300 pass, while 19.99 and 300.01, just outside, do not.
INSTANTIATE_TEST_SUITE_P (Cases, ManualTempoRange,
                          testing::Values (ManualCase { "Lowest", "song", 20.0, true },
                                           ManualCase { "Highest", "song", 300.0, true },
                                           ManualCase { "BelowRange", "song", 19.99, false },
                                           ManualCase { "AboveRange", "song", 300.01, false },
                                           ManualCase { "NoItemId", juce::var(), 120.0, false },
                                           ManualCase { "EmptyItemId", "", 120.0, false }),
                          test::rowName);

// One way to spoil a correction that would otherwise succeed. The arrange function changes either
// the project or the payload, and the sentence must come back word for word.
struct RefusalCase
{
    const char* name;
    std::function<void (ProjectState&, juce::DynamicObject&)> arrange;
    const char* sentence;
};

class TempoCorrectionRefusals : public TempoRequests, public testing::WithParamInterface<RefusalCase> {};

TEST_P (TempoCorrectionRefusals, AnswersWithASentenceAndWritesNothing)
{
    // Gives the item a tempo to correct, so the only reason for a refusal is the one that the row
    // arranges.
    ASSERT_TRUE (project.setLibraryItemBpm ("song", 120.0));
    auto payload = test::jsonObject ({ { "itemId", "song" }, { "bpm", 124.0 } });
    GetParam().arrange (project, *payload.getDynamicObject());
    project.markClean();
    // A ValueTree is a handle to shared data; without a deep copy the comparison below would hold
    // the tree against itself.
    const auto treeBefore = project.getTree().createCopy();

    dispatch ("LIBRARY_ITEM_CORRECT_TEMPO", payload);

    const auto replies = ofType (sentOnceSettled (0), "TEMPO_CORRECTION_APPLIED");
    ASSERT_EQ (replies.size(), 1u);
    // A refusal has only these three fields, none of the counts that a successful correction
    // reports.
    EXPECT_EQ (keysOf (replies[0].payload), juce::StringArray ({ "ok", "itemId", "error" }));
    EXPECT_FALSE ((bool) replies[0].payload["ok"]);
    // The id is echoed when the request had one as text; in the "NoItem" row the field is still
    // there but empty.
    EXPECT_EQ (replies[0].payload["itemId"].toString(), payload["itemId"].isString() ? payload["itemId"].toString() : juce::String());
    EXPECT_EQ (replies[0].payload["error"].toString(), GetParam().sentence);
    EXPECT_TRUE (project.getTree().isEquivalentTo (treeBefore));
    // Also shows that the direct project writes made while arranging leave no undo step.
    EXPECT_FALSE (project.canUndo());
}

// The text rows hold "124" and "0", which would convert to numbers: the type is checked, not only
// the value. "OneShot" still has its 120 BPM, so the audio type alone refuses it. An unknown item
// gets the same sentence as one without a tempo.
INSTANTIATE_TEST_SUITE_P (
    Cases, TempoCorrectionRefusals,
    testing::Values (
        RefusalCase { "NoItem", [] (ProjectState&, juce::DynamicObject& p) { p.removeProperty ("itemId"); }, "No track was selected." },
        RefusalCase { "TempoAsText", [] (ProjectState&, juce::DynamicObject& p) { p.setProperty ("bpm", "124"); },
                      "That tempo is not a number." },
        RefusalCase { "TempoAboveRange", [] (ProjectState&, juce::DynamicObject& p) { p.setProperty ("bpm", 300.01); },
                      "The tempo must be between 20 and 300 BPM." },
        RefusalCase { "TempoBelowRange", [] (ProjectState&, juce::DynamicObject& p) { p.setProperty ("bpm", 19); },
                      "The tempo must be between 20 and 300 BPM." },
        RefusalCase { "OneShot", [] (ProjectState& s, juce::DynamicObject&) { s.setLibraryItemAudioType ("song", "simple"); },
                      "This is a one-shot, so it has no tempo to correct. Classify it as music first." },
        RefusalCase { "NoTempoYet", [] (ProjectState& s, juce::DynamicObject&) { s.clearLibraryItemTempo ("song"); },
                      "No tempo has been detected for this track yet, so there is nothing to correct." },
        RefusalCase { "UnknownItem", [] (ProjectState&, juce::DynamicObject& p) { p.setProperty ("itemId", "nope"); },
                      "No tempo has been detected for this track yet, so there is nothing to correct." },
        RefusalCase { "AnchorAsText", [] (ProjectState&, juce::DynamicObject& p) { p.setProperty ("beatAnchorSec", "0"); },
                      "That beat position is not a number." },
        RefusalCase { "NegativeAnchor", [] (ProjectState&, juce::DynamicObject& p) { p.setProperty ("beatAnchorSec", -0.01); },
                      "That beat position is not a valid time." }),
    test::rowName);

TEST_F (TempoRequests, ACorrectionChangesTheItemThatOwnsTheTempo)
{
    ASSERT_TRUE (project.setLibraryItemBpm ("song", 120.0));
    ASSERT_TRUE (project.setLibraryItemBeatAnchor ("song", 0.3));
    // Sixteen beats fill the item's 8 s at 120 BPM; at 124 they would last about 7.74 s, so the
    // correction has to drop this length.
    ASSERT_TRUE (project.setLibraryItemMusicalBeats ("song", 16));
    // The stem gets no tempo of its own and takes it from "song", which makes "song" the owner.
    addItem ("stem", writeClicks ("stem.wav", 120.0, 1.0), 4000.0, "song", 0.0);
    ASSERT_TRUE (project.addClip ("t1", "stemClip", "stem", 9000.0, 4000.0, 0.0, 0));
    ASSERT_TRUE (project.setClipWarp ("stemClip", true, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt));
    // Two points, so the test can see the envelope being stretched with the clip.
    ASSERT_TRUE (project.setClipEnvelopePoints ("stemClip", { test::jsonObject ({ { "timeMs", 0.0 }, { "gain", 1.0 } }),
                                                              test::jsonObject ({ { "timeMs", 2000.0 }, { "gain", 0.5 } }) }));
    // The explicit 1.25 pins this clip's rate, so the correction must leave it out and count it as
    // pinned.
    ASSERT_TRUE (project.setClipWarp ("c", true, std::nullopt, 1.25, false, std::nullopt, std::nullopt, std::nullopt));
    project.clearUndoHistory();
    const auto durationBefore = project.getClipEffectiveTiming ("stemClip").effectiveDurationMs;

    // The request names the stem on purpose; the reply has to show that the change went to "song"
    // instead.
    dispatch ("LIBRARY_ITEM_CORRECT_TEMPO", test::jsonObject ({ { "itemId", "stem" }, { "bpm", 124 } }));

    const auto sent = sentOnceSettled (0);
    const auto replies = ofType (sent, "TEMPO_CORRECTION_APPLIED");
    ASSERT_EQ (replies.size(), 1u);
    const auto& reply = replies[0].payload;
    EXPECT_EQ (keysOf (reply), juce::StringArray ({ "ok", "itemId", "ownerItemId", "ownerReason", "appliedBpm", "previousBpm",
                                                     "musicalLengthDiscarded", "clipsUpdated", "clipsPinnedExcluded",
                                                     "clipsUnwarpedExcluded", "transitionsRemoved", "clipsPastProjectLength" }));
    EXPECT_TRUE ((bool) reply["ok"]);
    EXPECT_EQ (reply["itemId"].toString(), "stem");
    EXPECT_EQ (reply["ownerItemId"].toString(), "song");
    EXPECT_EQ (reply["ownerReason"].toString(), "inheritedBpm");
    EXPECT_EQ ((double) reply["appliedBpm"], 124.0);
    EXPECT_EQ ((double) reply["previousBpm"], 120.0);
    EXPECT_TRUE ((bool) reply["musicalLengthDiscarded"]);
    // Of the two warped clips, "stemClip" follows the tempo and "c" is pinned, hence one updated
    // and one excluded.
    EXPECT_EQ ((int) reply["clipsUpdated"], 1);
    EXPECT_EQ ((int) reply["clipsPinnedExcluded"], 1);
    EXPECT_EQ ((int) reply["clipsUnwarpedExcluded"], 0);
    EXPECT_EQ ((int) reply["transitionsRemoved"], 0);

    // The owner took the tempo on its old anchor; the stem still inherits.
    const auto song = project.findLibraryItem ("song");
    EXPECT_EQ ((double) song["bpm"], 124.0);
    EXPECT_EQ ((double) song["beatAnchorSec"], 0.3);
    EXPECT_FALSE (song.hasProperty ("musicalBeats"));
    // Writing the tempo here too would cut the stem off from later corrections of its source.
    EXPECT_FALSE (project.findLibraryItem ("stem").hasProperty ("bpm"));
    const auto analysis = ofType (sent, "LIBRARY_ITEM_ANALYSIS");
    ASSERT_EQ (analysis.size(), 1u);
    EXPECT_EQ (analysis[0].payload["itemId"].toString(), "song");
    EXPECT_TRUE ((bool) analysis[0].payload["manual"]);

    // The warped clip got shorter, and its envelope with it.
    const auto durationAfter = project.getClipEffectiveTiming ("stemClip").effectiveDurationMs;
    // If the duration had not changed, the scaling check below would pass without proving
    // anything.
    ASSERT_NE (durationAfter, durationBefore);
    const auto points = project.getClipEnvelopePoints ("stemClip");
    ASSERT_EQ (points.size(), 2);
    // The point keeps its relative place in the clip. A clip shortened to 120/124 of its length,
    // for example, would move it from 2000 to about 1935.5 ms.
    EXPECT_NEAR ((double) points[1]["timeMs"], 2000.0 * durationAfter / durationBefore, 1e-6);

    EXPECT_EQ (project.getUndoLabel(), "Correct tempo");
    EXPECT_EQ (project.getBpm(), defaultProjectBpm) << "a correction never seeds the project tempo";
    ASSERT_TRUE (project.undo());
    // One undo brings back the owner's old tempo, so the correction did not split its writes over
    // several steps.
    EXPECT_EQ ((double) project.findLibraryItem ("song")["bpm"], 120.0);
}

} // namespace
} // namespace quorvalen
