// The track view requests (height, automation lane view, order) sent by a
// client over the bridge: through the guard, the route table and the
// dispatcher's undo hooks to the document, and "EDIT_UNDO_STATE" back.
#include "project/ProjectPayloads.h"
#include "support/DispatchHarness.h"
#include "support/Json.h"

namespace quorvalen
{
namespace
{
// Sends height, lane view and order requests from a connected client, then checks the document and
// the answers. Every test starts with tracks "t1", "t2" and "t3" and an empty undo history. send()
// returns after the undo state has arrived, and only then do the tests read the document, directly
// or through trackPayload(). The last test calls the dispatcher without the client and counts how
// often a hook runs.
class TrackViewRequests : public test::DispatchHarness
{
protected:
    void SetUp() override
    {
        DispatchHarness::SetUp();
        for (const auto* id : { "t1", "t2", "t3" })
            ASSERT_TRUE (project.addTrack (id, 0));
        // Adding the tracks must not stay behind as undo steps, or an undo in a test could reach
        // back into the setup.
        project.clearUndoHistory();
    }

    /** Sends the request and waits for the undo state every one of these
        requests is answered with (all three are undoable, accepted or not). */
    juce::var send (const juce::String& type, const juce::var& payload)
    {
        EXPECT_TRUE (client.send (type, payload));
        const auto undoState = client.waitFor ("EDIT_UNDO_STATE", waitMs);
        EXPECT_TRUE (undoState.has_value()) << type;
        // After a timeout the caller gets a void value, whose properties read as their defaults,
        // so its comparisons fail instead of crashing.
        return undoState.value_or (juce::var());
    }

    juce::var trackPayload (const juce::String& trackId)
    {
        // Reads the track from the built state payload, not from the tree, so a value that is
        // stored but left out of the payload fails too.
        const auto state = test::readBack (buildProjectStatePayload ({}, project, ProjectStateKind::update));
        for (const auto& track : *state.getProperty ("tracks", {}).getArray())
            if (track.getProperty ("id", {}).toString() == trackId)
                return track;
        return {};
    }
};

TEST_F (TrackViewRequests, ReorderTruncatesTheIndexAndIgnoresAMissingOne)
{
    // 2.9 becomes 2, the last of three places, so "t1" goes from the front to the end. Rounding
    // would give 3, which is no valid index.
    const auto undoState = send ("TRACK_REORDER", test::jsonObject ({ { "trackId", "t1" }, { "newIndex", 2.9 } }));
    EXPECT_EQ (project.getTrackIds(), juce::StringArray ({ "t2", "t3", "t1" }));
    EXPECT_EQ (undoState.getProperty ("undoLabel", {}).toString(), "Reorder track") << juce::JSON::toString (undoState);

    send ("TRACK_REORDER", test::jsonObject ({ { "trackId", "t2" } }));
    send ("TRACK_REORDER", test::jsonObject ({ { "newIndex", 0 } }));
    EXPECT_EQ (project.getTrackIds(), juce::StringArray ({ "t2", "t3", "t1" }));
}

TEST_F (TrackViewRequests, HeightIsStoredClampedAsOneUndoStep)
{
    send ("TRACK_SET_HEIGHT", test::jsonObject ({ { "trackId", "t2" }, { "heightPx", 150 } }));
    EXPECT_EQ ((double) trackPayload ("t2").getProperty ("heightPx", {}), 150.0);

    // Too large a height is limited to 400, not refused: a refusal would leave the 150 stored
    // before.
    send ("TRACK_SET_HEIGHT", test::jsonObject ({ { "trackId", "t2" }, { "heightPx", 5000 } }));
    EXPECT_EQ ((double) trackPayload ("t2").getProperty ("heightPx", {}), 400.0);

    send ("TRACK_SET_HEIGHT", test::jsonObject ({ { "trackId", "t2" }, { "heightPx", "tall" } }));
    EXPECT_EQ ((double) trackPayload ("t2").getProperty ("heightPx", {}), 400.0);

    // One undo goes from 400 to 150, so the "tall" request in between left no step of its own.
    EXPECT_TRUE (project.undo());
    EXPECT_EQ ((double) trackPayload ("t2").getProperty ("heightPx", {}), 150.0);
}

TEST_F (TrackViewRequests, LaneViewTakesOnlyAnArrayOfLanes)
{
    const auto lanes = juce::JSON::parse (R"([{"paramId": "pan", "heightPx": 60}])");
    send ("TRACK_SET_AUTOMATION_LANE_VIEW", test::jsonObject ({ { "trackId", "t1" }, { "lanes", lanes } }));
    const auto stored = juce::JSON::toString (trackPayload ("t1").getProperty ("automationLaneView", {}), true);
    EXPECT_TRUE (stored.contains ("\"pan\"")) << stored;

    // An object, a string and a void value: each must leave the stored lanes exactly as they were,
    // neither cleared nor replaced.
    for (const auto& notLanes : { juce::JSON::parse (R"({"paramId": "gain"})"), juce::var ("pan"), juce::var() })
    {
        send ("TRACK_SET_AUTOMATION_LANE_VIEW", test::jsonObject ({ { "trackId", "t1" }, { "lanes", notLanes } }));
        EXPECT_EQ (juce::JSON::toString (trackPayload ("t1").getProperty ("automationLaneView", {}), true), stored);
    }
}

TEST_F (TrackViewRequests, UnknownTypesAnswerNothingAndUnbuiltUndoableOnesStillReportTheUndoState)
{
    // The misspelt type is sent first, so any answer to it would arrive ahead of the "PONG".
    EXPECT_TRUE (client.send ("TRACK_SET_HIEGHT", test::jsonObject ({ { "trackId", "t1" } })));
    EXPECT_TRUE (client.send ("PING", test::jsonObject ({ { "id", 1 } })));
    const auto first = client.nextMessage (waitMs);
    ASSERT_TRUE (first.has_value());
    EXPECT_EQ (first->type, "PONG");

    send ("CLIP_RELINK", test::jsonObject ({ { "clipId", "c1" } }));
}

TEST_F (TrackViewRequests, TheMidiMonitorHookRunsOnlyForTheLateFamiliesAndUnknownTypes)
{
    int hookRuns = 0;
    services.midiMonitorHook = [&hookRuns] { ++hookRuns; };

    for (const auto* type : { "TRACK_REORDER", "PROJECT_MARKER_ADD", "AUDIO_KEEP_AWAKE_SET", "CLIP_MOVE" })
        dispatch (type, test::jsonObject ({}));
    EXPECT_EQ (hookRuns, 0);

    for (const auto* type : { "MIDI_INPUTS_SET", "MIXDOWN_CANCEL", "EDIT_GROUP_END", "TRANSITION_DELETE", "NO_SUCH_TYPE" })
        dispatch (type, test::jsonObject ({}));
    EXPECT_EQ (hookRuns, 5);
}

} // namespace
} // namespace quorvalen
