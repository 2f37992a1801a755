// EDIT_UNDO and EDIT_REDO through the dispatcher, heard: after each kind of
// edit, an undo makes the engine play exactly what it played before the edit
// and a redo what it played after, whether the step was applied clip by clip
// or by rebuilding the engine.
#include "support/BackgroundWork.h"
#include "engine/clips/ClipPlayer.h"
#include "engine/transport/Transport.h"
#include "project/EngineSyncWorld.h"
#include "support/TestLog.h"

#include <functional>

namespace quorvalen
{
namespace
{
struct EditContext
{
    ProjectState& project;
    Services& services;
    std::function<void (const juce::String& type, const juce::var& payload)> dispatch;
};

/** A clip edit as its request would make it: one undo step, the engine told. */
void editClips (EditContext& context, const juce::StringArray& clipIds, const std::function<void (ProjectState&)>& edit)
{
    context.project.beginUndoTransaction ("Clip edit");
    edit (context.project);
    ASSERT_TRUE (applyChangedClipsToEngine (context.services, clipIds));
}

struct EditCase
{
    const char* name;
    std::function<void (EditContext&)> edit;
};

class UndoRedoEngine : public test::EngineSyncWorld, public testing::WithParamInterface<EditCase>
{
protected:
    EditContext context() { return { project, services, [this] (auto& type, auto& payload) { dispatch (type, payload); } }; }
};

TEST_P (UndoRedoEngine, PlaysWhatTheRestoredDocumentSays)
{
    buildArrangement();
    const auto before = project.getTree().createCopy();
    const auto beforeAudio = renderSettled();

    auto edit = context();
    GetParam().edit (edit);
    ASSERT_TRUE (settleWarpBuilds());
    const auto after = project.getTree().createCopy();
    const auto afterAudio = renderSettled();
    ASSERT_GT (test::maxDifference (afterAudio, beforeAudio), 0.01f) << "the edit is not heard";

    for (const auto* step : { "EDIT_UNDO", "EDIT_REDO", "EDIT_UNDO" })
    {
        SCOPED_TRACE (step);
        dispatch (step, {});
        ASSERT_TRUE (settleWarpBuilds());
        const bool undone = juce::String (step) == "EDIT_UNDO";
        EXPECT_TRUE (project.getTree().isEquivalentTo (undone ? before : after));
        EXPECT_LT (test::maxDifference (renderSettled(), undone ? beforeAudio : afterAudio), 1e-6f);
    }
}

juce::var onTrack (const char* trackId, std::initializer_list<std::pair<const char*, juce::var>> fields)
{
    auto payload = test::jsonObject (fields);
    payload.getDynamicObject()->setProperty ("trackId", trackId);
    return payload;
}

INSTANTIATE_TEST_SUITE_P (Cases, UndoRedoEngine, testing::Values (
    EditCase { "TrackGain", [] (EditContext& c) { c.dispatch ("TRACK_GAIN", onTrack ("t2", { { "gain", 0.3 } })); } },
    EditCase { "TrackMute", [] (EditContext& c) { c.dispatch ("TRACK_MUTE", onTrack ("t2", { { "muted", true } })); } },
    EditCase { "TrackSolo", [] (EditContext& c) { c.dispatch ("TRACK_SOLO", onTrack ("t2", { { "soloed", true } })); } },
    EditCase { "TrackPan", [] (EditContext& c) { c.dispatch ("TRACK_SET_PAN", onTrack ("t1", { { "pan", -1 } })); } },
    EditCase { "TrackTone", [] (EditContext& c) { c.dispatch ("TRACK_SET_TONE", onTrack ("t2", { { "filter", 1 } })); } },
    EditCase { "TrackRemove", [] (EditContext& c) { c.dispatch ("TRACK_REMOVE", onTrack ("t2", {})); } },
    // The item's tempo sets the ratio of the warped clip that has none of its own.
    EditCase { "CorrectTempo", [] (EditContext& c)
               { c.dispatch ("LIBRARY_ITEM_CORRECT_TEMPO", test::jsonObject ({ { "itemId", "a" }, { "bpm", 100 } })); } },
    EditCase { "ClipMove", [] (EditContext& c)
               { editClips (c, { "c2", "c3" }, [] (ProjectState& p) { p.setClipOffsetMs ("c2", 600); p.setClipOffsetMs ("c3", 250); }); } },
    EditCase { "ClipReverse", [] (EditContext& c) { editClips (c, { "c3" }, [] (ProjectState& p) { p.setClipReversed ("c3", true); }); } },
    EditCase { "ClipBrake", [] (EditContext& c) { editClips (c, { "c3" }, [] (ProjectState& p) { p.setClipBrake ("c3", true); }); } },
    EditCase { "ClipBackspin", [] (EditContext& c) { editClips (c, { "c3" }, [] (ProjectState& p) { p.setClipBackspin ("c3", true); }); } },
    EditCase { "ClipEnvelope", [] (EditContext& c)
               { editClips (c, { "c2" }, [] (ProjectState& p) { p.setClipEnvelopePoints ("c2", test::halfGainEnvelope()); }); } },
    EditCase { "ClipWarpOff", [] (EditContext& c)
               { editClips (c, { "c1" }, [] (ProjectState& p) { p.setClipWarp ("c1", false, {}, {}, false, {}, {}, {}); }); } },
    EditCase { "ClipWarpRatio", [] (EditContext& c)
               { editClips (c, { "c1" }, [] (ProjectState& p) { p.setClipWarp ("c1", {}, {}, 0.5, false, {}, {}, {}); }); } }),
    test::rowName);

//==============================================================================
using UndoRedoPaths = test::EngineSyncWorld;

TEST_F (UndoRedoPaths, AnUndoThatMovedTwoClipsSetsOnlyThoseTwoAgain)
{
    test::TestLog log;
    ASSERT_TRUE (log.isOurs());
    buildArrangement();
    auto edit = EditContext { project, services, {} };
    editClips (edit, { "c1", "c2" }, [] (ProjectState& p) { p.setClipOffsetMs ("c1", 50); p.setClipOffsetMs ("c2", 550); });

    // The engine plays c3 somewhere the document does not say: were c3 set
    // again, it would move back to the stored place.
    ASSERT_TRUE (clipPlayer.setClipTrim ("c3", 300, 100, 600));
    ASSERT_TRUE (clipPlayer.setClipPosition ("c1", 0));
    ASSERT_TRUE (clipPlayer.setClipPosition ("c2", 500));
    const auto expected = render();
    ASSERT_TRUE (clipPlayer.setClipPosition ("c1", 50));
    ASSERT_TRUE (clipPlayer.setClipPosition ("c2", 550));

    dispatch ("EDIT_UNDO", {});
    EXPECT_LT (test::maxDifference (render(), expected), 1e-6f);
    EXPECT_EQ (log.count ({ "EDIT_UNDO ok path=incremental clips=3" }), 1);
}

TEST_F (UndoRedoPaths, AnUndoDuringPlaybackThatRebuildsPlaysOnFromWhereItWas)
{
    buildArrangement();
    dispatch ("TRACK_GAIN", onTrack ("t2", { { "gain", 0.5 } }));
    ASSERT_TRUE (transport.play());
    // What the message loop would deliver while the start waits: c1's stretcher.
    ASSERT_TRUE (clipPlayer.awaitWarpBuilds (test::backgroundWorkWaitMs));
    test::renderOffline (engine, clipPlayer, (int) (0.3 * rateHz), blockSamples);
    const auto notedMs = transport.getPositionMs();
    ASSERT_GT (notedMs, 250.0);

    dispatch ("EDIT_UNDO", {});
    EXPECT_NEAR (transport.getPositionMs(), notedMs, 2.0);
    ASSERT_TRUE (clipPlayer.awaitWarpBuilds (test::backgroundWorkWaitMs));

    // Whatever the transport's timers do meanwhile, it goes on playing the
    // restored arrangement (t2's clip sounds until 700 ms).
    const auto next = test::renderOffline (engine, clipPlayer, (int) (0.2 * rateHz), blockSamples);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_TRUE (transport.isPlaying());
    EXPECT_GT (transport.getPositionMs(), notedMs + 150.0);
    EXPECT_GT (next.getMagnitude (0, next.getNumSamples() / 2, next.getNumSamples() / 2), 0.05f);
}

} // namespace
} // namespace quorvalen
