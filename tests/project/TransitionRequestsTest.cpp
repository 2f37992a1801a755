// The TRANSITION requests and the transition post-hook, through the dispatcher,
// with the broadcasts observed by a real client.
#include "project/ArrangementWorld.h"
#include "project/ProjectIds.h"
#include "project/TransitionSync.h"
#include "support/DispatchHarness.h"
#include "support/Json.h"
#include "support/ParamNames.h"

#include <algorithm>
#include <set>

namespace quorvalen
{
namespace
{
// Sends transition requests and clip edits through the dispatcher and checks the document, the
// messages a client receives and, for the fades, the rendered sound. A transition joins two
// overlapping clips of one track, and an edit that ends the overlap has to remove it within its
// own undo step. The first fixture holds one overlapping pair; the later ones vary the pair,
// render real audio, tie a clip's length to a tempo, or spread transitions over several tracks to
// see which ones an edit takes away.
class TransitionRequests : public test::DispatchHarness
{
protected:
    void SetUp() override
    {
        DispatchHarness::SetUp();
        project.addTrack ("t", 0);
        project.addClip ("t", "left", "i", 0, 4000, 0, 1);
        // "left" plays from 0 to 4000 ms and "right" from 3000 to 8000 ms, so they overlap from
        // 3000 to 4000 ms.
        project.addClip ("t", "right", "i", 3000, 5000, 0, 1);
        project.clearUndoHistory();
    }

    // Reads the first track, which is the only one here. Without a state the result is void and
    // has size 0, so the check inside is what tells a missing answer from an empty list.
    juce::var transitionsInNextState()
    {
        const auto state = client.waitFor ("PROJECT_STATE", waitMs);
        EXPECT_TRUE (state.has_value());
        return state ? state->getProperty ("tracks", {})[0].getProperty ("transitions", {}) : juce::var();
    }
};

TEST_F (TransitionRequests, CreateAnswersWithTheStateAndTheUndoStep)
{
    dispatch ("TRANSITION_CREATE", test::jsonObject ({ { "trackId", "t" }, { "leftClipId", "left" },
                                                       { "rightClipId", "right" },
                                                       { "recipe", test::jsonObject ({ { "kind", "linear" } }) } }));

    const auto transitions = transitionsInNextState();
    ASSERT_EQ (transitions.size(), 1);
    EXPECT_EQ (transitions[0].getProperty ("leftClipId", {}).toString(), "left");
    EXPECT_EQ (transitions[0].getProperty ("recipe", {}).getProperty ("kind", {}).toString(), "linear");
    // The request carries no id, so this one was made while handling it: 32 hex digits and 4
    // dashes.
    EXPECT_EQ (transitions[0].getProperty ("id", {}).toString().length(), 36);  // a dashed UUID

    const auto undoState = client.waitFor ("EDIT_UNDO_STATE", waitMs);
    ASSERT_TRUE (undoState.has_value());
    EXPECT_TRUE ((bool) undoState->getProperty ("canUndo", false));
}

TEST_F (TransitionRequests, RejectedRequestsStillAnswerWithTheState)
{
    struct Case { const char* type; juce::var payload; };
    // In turn: no right clip, the two clips in the wrong order, an id that no transition has, and
    // neither an id nor a recipe.
    const Case cases[] = {
        { "TRANSITION_CREATE", test::jsonObject ({ { "trackId", "t" }, { "leftClipId", "left" } }) },
        { "TRANSITION_CREATE", test::jsonObject ({ { "trackId", "t" }, { "leftClipId", "right" }, { "rightClipId", "left" } }) },
        { "TRANSITION_DELETE", test::jsonObject ({ { "trackId", "t" }, { "transitionId", "nope" } }) },
        { "TRANSITION_SET_RECIPE", test::jsonObject ({ { "trackId", "t" } }) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::JSON::toString (c.payload, true).toStdString());
        dispatch (c.type, c.payload);
        // Waiting inside the loop makes each rejected request produce a state of its own, not one
        // for the whole series.
        EXPECT_EQ (transitionsInNextState().size(), 0);
    }
    EXPECT_EQ (project.countTransitions(), 0);
}

TEST_F (TransitionRequests, AnEditThatBreaksATransitionRemovesItInTheSameUndoStep)
{
    project.addTransition ("t", "x", "left", "right", {});
    // Without this the undo history would also hold the adding of the transition.
    project.clearUndoHistory();

    // What a clip move does inside its request, then the post-hook the
    // dispatcher runs for every transition-affecting type.
    project.beginUndoTransaction ("Move clip");
    // The watch has to exist before the clip moves, since take() hands the hook what happened in
    // between.
    ProjectState::TransitionWatch watch (project);
    // "right" now starts at 9000 ms, well after "left" ends at 4000 ms, so nothing is left of the
    // overlap.
    project.setClipOffsetMs ("right", 9000);
    finishTransitionAffectingEdit (clipPlayer, project, bridge, projectPath, watch.take());

    EXPECT_EQ (project.countTransitions(), 0);
    EXPECT_EQ (transitionsInNextState().size(), 0);

    // A single undo brings the transition back, which shows that its removal joined the "Move
    // clip" step instead of opening another.
    project.undo();
    EXPECT_EQ (project.countTransitions(), 1);
}

//==============================================================================
struct PlacedClip
{
    const char* trackId;
    const char* clipId;
    // A clip ends at its offset plus its duration; the rows below are worked out from these ends.
    double offsetMs, durationMs;
};

struct PairCase
{
    const char* name;
    std::vector<PlacedClip> clips;
    const char* leftClipId;
    const char* rightClipId;
    // Says only whether a transition is stored. A state is expected in both cases.
    bool accepted;
};

// These span 0 to 4000 ms and 3000 to 8000 ms, an overlap of 1000 ms that most rows start from and
// then spoil in one way.
const PlacedClip left04 { "t", "left", 0, 4000 }, right38 { "t", "right", 3000, 5000 };

class TransitionPairs : public test::DispatchHarness, public testing::WithParamInterface<PairCase> {};

TEST_P (TransitionPairs, OnlyOverlappingNeighboursTakeATransition)
{
    project.addTrack ("t", 0);
    // Needed for the row that puts the right clip on another track; the request names "t" in every
    // row.
    project.addTrack ("u", 1);
    for (const auto& clip : GetParam().clips)
        ASSERT_TRUE (project.addClip (clip.trackId, clip.clipId, "i", clip.offsetMs, clip.durationMs, 0, 1));
    // No recipe is given, so the accepted rows also show that a transition can be created without
    // one.
    dispatch ("TRANSITION_CREATE", test::jsonObject ({ { "trackId", "t" }, { "leftClipId", GetParam().leftClipId },
                                                       { "rightClipId", GetParam().rightClipId } }));

    const auto state = client.waitFor ("PROJECT_STATE", waitMs);
    ASSERT_TRUE (state.has_value()) << "accepted or not, the state answers";
    EXPECT_EQ (project.countTransitions(), GetParam().accepted ? 1 : 0);
}

// The left clip must start first, end after the right one starts and not outlast it: an end at
// 4000 against a start at 4000 is no overlap, and an end at 9000 passes the right clip's 8000. No
// third clip may lie in the overlap from 3000 to 4000: one from 3500 to 3600 blocks it, while one
// from 2000 to 3000 only touches its edge and does not.
INSTANTIATE_TEST_SUITE_P (Cases, TransitionPairs, testing::Values (
    PairCase { "Overlapping", { left04, right38 }, "left", "right", true },
    PairCase { "Touching", { left04, { "t", "right", 4000, 4000 } }, "left", "right", false },
    PairCase { "LeftEndsAfterRight", { { "t", "left", 0, 9000 }, right38 }, "left", "right", false },
    PairCase { "LaterClipGivenAsLeft", { left04, right38 }, "right", "left", false },
    PairCase { "ThirdClipInTheSpan", { left04, right38, { "t", "third", 3500, 100 } }, "left", "right", false },
    PairCase { "ThirdClipEndingWhereTheSpanStarts", { left04, right38, { "t", "third", 2000, 1000 } }, "left", "right", true },
    PairCase { "ClipsOnTwoTracks", { left04, { "u", "right", 3000, 5000 } }, "left", "right", false },
    PairCase { "RightClipWithoutLength", { left04, { "t", "right", 3000, 0 } }, "left", "right", false },
    PairCase { "OneClipWithItself", { left04 }, "left", "left", false }),
    test::rowName);

//==============================================================================
class TransitionFades : public test::ArrangementWorld
{
protected:
    // Left: 0 to 600 ms on the left channel only; right: 400 to 1000 ms on the
    // right channel only, so each channel shows one clip's gain. The span
    // where they overlap is 400 to 600 ms: samples 19200 to 28800.
    static constexpr int spanStart = 19200, spanEnd = 28800;
    // Both sources hold this constant value, so a rendered sample divided by it is the clip's gain
    // at that moment.
    static constexpr float level = 0.5f;

    void SetUp() override
    {
        ArrangementWorld::SetUp();
        ASSERT_TRUE (project.addTrack ("t", 0));
        // The clips sit on opposite channels because the rendered mix would otherwise add them up
        // in the overlap, and neither gain could be read alone.
        placeClip ("t", "left", writeSource ("left.wav", constantOn (0)), 0.0, 600.0);
        placeClip ("t", "right", writeSource ("right.wav", constantOn (1)), 400.0, 600.0);
    }

    static juce::AudioBuffer<float> constantOn (int channel)
    {
        // One second of sound, longer than the 600 ms each clip plays, so no clip runs out of
        // source.
        juce::AudioBuffer<float> samples (2, (int) rateHz);
        // A new buffer's contents are undefined, and the channel that is not filled has to be
        // silent.
        samples.clear();
        juce::FloatVectorOperations::fill (samples.getWritePointer (channel), level, samples.getNumSamples());
        return samples;
    }

    /** Both clips fade across the span (a linear fade is at half way in its
        middle), or neither does; clear of the clips' de-click edges. */
    void expectFades (bool faded)
    {
        // Renders beyond the span so that the sample 100 after its end exists; the right clip
        // plays on until sample 48000.
        const auto take = renderFromStart (spanEnd + 1000);
        const auto leftAt = [&] (int sample) { return take.getSample (0, sample); };
        const auto rightAt = [&] (int sample) { return take.getSample (1, sample); };
        constexpr int away = 100;
        // 100 samples into a span of 9600 a linear fade has a gain of about 0.0104, which gives
        // 0.0052 at this level. That lies within the tolerance of zero, while an unfaded 0.5 is
        // far outside it.
        constexpr float near = 0.02f;
        const int middle = (spanStart + spanEnd) / 2;

        // Outside the span neither clip may be touched by the fade, whether there is a transition
        // or not, hence the much tighter tolerance.
        EXPECT_NEAR (leftAt (spanStart - away), level, 1.0e-4f) << "the left clip before the span";
        EXPECT_NEAR (rightAt (spanEnd + away), level, 1.0e-4f) << "the right clip after the span";
        EXPECT_NEAR (rightAt (spanStart + away), faded ? 0.0f : level, near) << "the right clip entering";
        EXPECT_NEAR (leftAt (spanEnd - away), faded ? 0.0f : level, near) << "the left clip leaving";
        // At sample 24000 a linear fade gives 0.25 and no fade gives 0.5, so this also tells a
        // linear curve from one that is not at half way there.
        EXPECT_NEAR (leftAt (middle), faded ? level / 2 : level, near);
        EXPECT_NEAR (rightAt (middle), faded ? level / 2 : level, near);
    }
};

TEST_F (TransitionFades, BothClipsFadeAcrossTheOverlapAndUndoAndRedoKeepTheEngineInStep)
{
    // Overlapping clips alone do not fade; this reference shows that the fades heard later come
    // from the transition.
    expectFades (false);

    dispatch ("TRANSITION_CREATE", test::jsonObject ({ { "trackId", "t" }, { "leftClipId", "left" }, { "rightClipId", "right" },
                                                       { "recipe", test::jsonObject ({ { "kind", "linear" } }) } }));
    ASSERT_EQ (project.countTransitions(), 1);
    {
        SCOPED_TRACE ("created");
        expectFades (true);
    }

    // The count covers only the document. Rendering again after each step shows that the engine
    // followed it.
    dispatch ("EDIT_UNDO", {});
    ASSERT_EQ (project.countTransitions(), 0);
    {
        SCOPED_TRACE ("undone");
        expectFades (false);
    }

    dispatch ("EDIT_REDO", {});
    ASSERT_EQ (project.countTransitions(), 1);
    {
        SCOPED_TRACE ("redone");
        expectFades (true);
    }

    // The id was made when the transition was created, so it has to be looked up: transitions are
    // stored beside the clips, as children of the track. There is exactly one at this point, so
    // the first match is the right one.
    const auto transitionId = project.findClip ("left").getParent().getChildWithName (ProjectIds::TRANSITION)[ProjectIds::id];
    dispatch ("TRANSITION_DELETE", test::jsonObject ({ { "trackId", "t" }, { "transitionId", transitionId } }));
    ASSERT_EQ (project.countTransitions(), 0);
    {
        SCOPED_TRACE ("deleted");
        expectFades (false);
    }
}

//==============================================================================
class TransitionPruning : public TransitionRequests
{
protected:
    void SetUp() override
    {
        // The base setup places both clips with item "i" before that item has a library record;
        // the record follows here.
        TransitionRequests::SetUp();
        // The left clip follows its item's tempo: at the project's 120 bpm an
        // item at 120 bpm keeps its 4000 ms, one corrected to 60 bpm plays
        // twice as fast and ends at 2000 ms, before the right clip starts.
        LibraryItemRecord record;
        // Must equal the item id the clips were added with, or a tempo correction of the item
        // would not reach them.
        record.itemId = "i";
        record.filePath = "/nowhere/song.wav";
        record.fileName = "song.wav";
        record.durationMs = 8000.0;
        record.sampleRateHz = 44100;
        record.channelCount = 1;
        record.kind = "source";
        record.sourceInMs = 0.0;
        record.sourceDurationMs = 0.0;
        ASSERT_TRUE (project.upsertLibraryItem (record));
        ASSERT_TRUE (project.setLibraryItemBpm ("i", 120.0));
        project.setBpm (120.0);
        // Switches warping on without a ratio of the clip's own, so its length depends on the
        // tempo of its item. With a fixed ratio the correction in the test would change nothing.
        ASSERT_TRUE (project.setClipWarp ("left", true, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt));
        // With the item and the project both at 120 bpm, "left" still lasts 4000 ms, so the
        // transition starts out with a valid overlap.
        ASSERT_TRUE (project.addTransition ("t", "x", "left", "right", {}));
        project.clearUndoHistory();
    }

    /** The transitions of track "t" in the last "PROJECT_STATE" sent once everything settled. */
    juce::var transitionsLastSent()
    {
        juce::var transitions;
        for (const auto& message : sentOnceSettled (0))
            if (message.type == "PROJECT_STATE")
                transitions = message.payload.getProperty ("tracks", {})[0].getProperty ("transitions", {});
        return transitions;
    }
};

TEST_F (TransitionPruning, AnEditThatEndsTheOverlapRemovesTheTransitionUntilItIsUndone)
{
    // The request names a library item and no clip, so the pruning has to find the clip whose
    // length changed by itself.
    dispatch ("LIBRARY_ITEM_CORRECT_TEMPO", test::jsonObject ({ { "itemId", "i" }, { "bpm", 60 } }));
    ASSERT_EQ (project.getClipEffectiveTiming ("left").effectiveDurationMs, 2000.0);
    EXPECT_EQ (project.countTransitions(), 0);
    EXPECT_EQ (transitionsLastSent().size(), 0);

    dispatch ("EDIT_UNDO", {});
    // The tempo is back at 120 bpm, so the clip has its full length again, and the overlap from
    // 3000 to 4000 ms with it.
    EXPECT_EQ (project.getClipEffectiveTiming ("left").effectiveDurationMs, 4000.0);
    EXPECT_EQ (project.countTransitions(), 1) << "the removal was part of the step undone";
    const auto restored = transitionsLastSent();
    ASSERT_EQ (restored.size(), 1);
    // The same id returns: the undo restores the old transition and does not create a similar one.
    EXPECT_EQ (restored[0]["id"].toString(), "x");

    // Redo has to repeat both halves of the step, the shorter clip and the removed transition.
    dispatch ("EDIT_REDO", {});
    EXPECT_EQ (project.countTransitions(), 0);
    EXPECT_EQ (transitionsLastSent().size(), 0);
}

//==============================================================================
// Two tracks with a transition each: what a transition-affecting request
// changes decides which transitions go, wherever its clips went, and the
// count the hooks compare stays right through undo.
struct ScopeCase
{
    const char* name;
    const char* type;
    juce::var payload;
    std::set<juce::String> remaining;  // transition ids left in the document
    bool stateSent;                    // transitions disappeared: "PROJECT_STATE" follows
};

class TransitionScope : public test::DispatchHarness, public testing::WithParamInterface<ScopeCase>
{
protected:
    void SetUp() override
    {
        DispatchHarness::SetUp();
        for (const auto* trackId : { "t", "u" })
        {
            ASSERT_TRUE (project.addTrack (trackId, 0));
            // The track id is put in front because both tracks get the same layout while requests
            // address clips by clip id alone.
            ASSERT_TRUE (project.addClip (trackId, juce::String (trackId) + "-left", "i", 0, 4000, 0, 1));
            ASSERT_TRUE (project.addClip (trackId, juce::String (trackId) + "-right", "i", 3000, 5000, 0, 1));
        }
        ASSERT_TRUE (project.addTrack ("w", 2));
        // A track without a transition, for the rows in which a request must leave both
        // transitions alone.
        ASSERT_TRUE (project.addClip ("w", "w-clip", "i", 0, 4000, 0, 1));
        ASSERT_TRUE (project.addTransition ("t", "x", "t-left", "t-right", {}));
        ASSERT_TRUE (project.addTransition ("u", "y", "u-left", "u-right", {}));
        project.clearUndoHistory();
    }

    /** The transition ids the document holds, read from the tree itself. */
    std::set<juce::String> storedTransitionIds() const
    {
        std::set<juce::String> ids;
        // Goes through the children of every track without using the project's own count, so that
        // the count can be checked against it.
        for (const auto& track : project.getTree())
            for (const auto& child : track)
                if (child.hasType (ProjectIds::TRANSITION))
                    ids.insert (child[ProjectIds::id].toString());
        return ids;
    }
};

TEST_P (TransitionScope, OnlyTheTransitionsTheRequestBrokeGoAndUndoBringsThemBack)
{
    const auto& row = GetParam();
    dispatch (row.type, row.payload);
    // Collected before the undo is dispatched, so that the states the undo sends are not taken for
    // the request's.
    const auto sent = sentOnceSettled (0);
    const bool stateSent = std::any_of (sent.begin(), sent.end(), [] (const auto& m) { return m.type == "PROJECT_STATE"; });

    EXPECT_EQ (storedTransitionIds(), row.remaining);
    // The count and hasTransitions() have to agree with the tree after the edit, and the count is
    // compared again after the undo.
    EXPECT_EQ (project.countTransitions(), (int) row.remaining.size());
    EXPECT_EQ (project.hasTransitions(), ! row.remaining.empty());
    EXPECT_EQ (stateSent, row.stateSent);

    dispatch ("EDIT_UNDO", {});
    sentOnceSettled (0);
    // Holds for every row: where the request broke nothing, the undo only takes back the edit
    // itself.
    EXPECT_EQ (storedTransitionIds(), (std::set<juce::String> { "x", "y" }));
    EXPECT_EQ (project.countTransitions(), 2);
}

// On both tracks the overlap runs from 3000 to 4000 ms. "t-right" at 9000 leaves it and "x" goes;
// at 3200 it still starts before 4000 and "x" stays. Moved to "u" at 3500 it breaks both: "t-left"
// loses its partner, and the clip lands as a third one inside the overlap of "y". "w-clip" at
// 20000 reaches no overlap. The state is expected only in the rows that lose a transition.
INSTANTIATE_TEST_SUITE_P (Cases, TransitionScope, testing::Values (
    ScopeCase { "MovingAClipOutOfItsOverlap", "CLIP_MOVE",
                test::jsonObject ({ { "clipId", "t-right" }, { "positionMs", 9000 } }), { "y" }, true },
    ScopeCase { "MovingAClipWithinItsOverlap", "CLIP_MOVE",
                test::jsonObject ({ { "clipId", "t-right" }, { "positionMs", 3200 } }), { "x", "y" }, false },
    ScopeCase { "MovingAClipIntoAnotherTracksSpan", "CLIP_MOVE",
                test::jsonObject ({ { "clipId", "t-right" }, { "trackId", "u" }, { "positionMs", 3500 } }), {}, true },
    ScopeCase { "MovingAClipOntoAnotherTrackClearOfItsSpan", "CLIP_MOVE",
                test::jsonObject ({ { "clipId", "w-clip" }, { "trackId", "u" }, { "positionMs", 20000 } }), { "x", "y" }, false },
    ScopeCase { "RemovingAClipOfATransition", "CLIP_REMOVE", test::jsonObject ({ { "clipId", "u-left" } }), { "x" }, true },
    ScopeCase { "RemovingATrackWithATransition", "TRACK_REMOVE", test::jsonObject ({ { "trackId", "t" } }), { "y" }, true },
    ScopeCase { "RemovingATrackWithoutTransitions", "TRACK_REMOVE", test::jsonObject ({ { "trackId", "w" } }), { "x", "y" }, false }),
    test::rowName);

} // namespace
} // namespace quorvalen
