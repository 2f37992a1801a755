// A tempo change sent to the running backend: the real executable's routes,
// dispatcher and undo history re-time a marker and an automation lane, and
// the state an undo and a redo answer with shows both tempos' placements.
#include "support/BackendProcess.h"
#include "support/Json.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>

namespace quorvalen::test
{
namespace
{
constexpr int waitMs = 10000;

/** The marker's position and the lane's first point in a "PROJECT_STATE". */
std::pair<double, double> placements (const juce::var& state)
{
    const auto marker = state["markers"][0]["positionMs"];
    const auto lane = state["tracks"][0]["automation"][0]["points"];
    return { (double) marker, (double) lane[0]["timeMs"] };
}

TEST (TempoOverBridge, ARunningBackendRetimesMarkersAndLanesAndUndoesIt)
{
    BackendProcess backend;
    ASSERT_TRUE (backend.waitUntilRunning());
    WsTestClient client;
    ASSERT_TRUE (client.connect (backend.port()));
    client.send ("AUTH", jsonObject ({ { "token", "test-token" } }));
    ASSERT_TRUE (client.waitFor ("ENGINE_AUDIO_STATUS", waitMs));

    // Every undoable request's answer ends with the undo state.
    client.send ("TRACK_ADD", jsonObject ({ { "trackId", "t" }, { "name", "T" }, { "colorIndex", 0 } }));
    ASSERT_TRUE (client.waitFor ("EDIT_UNDO_STATE", waitMs));
    juce::Array<juce::var> points { jsonObject ({ { "timeMs", 1000 }, { "value", 0.2 } }),
                                    jsonObject ({ { "timeMs", 3000 }, { "value", 0.8 } }) };
    client.send ("TRACK_SET_AUTOMATION", jsonObject ({ { "trackId", "t" }, { "paramId", "reverbSend" }, { "points", points } }));
    ASSERT_TRUE (client.waitFor ("EDIT_UNDO_STATE", waitMs));
    client.send ("PROJECT_MARKER_ADD", jsonObject ({ { "markerId", "m" }, { "positionMs", 4000 } }));
    ASSERT_TRUE (client.waitFor ("EDIT_UNDO_STATE", waitMs));

    // A new project plays at 100 bpm: half the tempo, twice the time.
    client.send ("PROJECT_SET_BPM", jsonObject ({ { "bpm", 50 } }));
    const auto undoState = client.waitFor ("EDIT_UNDO_STATE", waitMs);
    ASSERT_TRUE (undoState.has_value());
    EXPECT_EQ (undoState->getProperty ("undoLabel", {}).toString(), "Change tempo");
    EXPECT_TRUE (backend.waitForLog ("tempo change 100.00 -> 50.00 retimed 0 clip(s) 1 marker(s) 1 automation lane(s) 0 envelope(s)"));

    client.send ("EDIT_UNDO", {});
    const auto undone = client.waitFor ("PROJECT_STATE", waitMs);
    ASSERT_TRUE (undone.has_value());
    EXPECT_EQ ((double) undone->getProperty ("bpm", 0), 100.0);
    EXPECT_EQ (placements (*undone), std::make_pair (4000.0, 1000.0));

    client.send ("EDIT_REDO", {});
    const auto redone = client.waitFor ("PROJECT_STATE", waitMs);
    ASSERT_TRUE (redone.has_value());
    EXPECT_EQ ((double) redone->getProperty ("bpm", 0), 50.0);
    EXPECT_EQ (placements (*redone), std::make_pair (8000.0, 2000.0));

    EXPECT_EQ (backend.stop(), 0);
}

} // namespace
} // namespace quorvalen::test
