// The marker requests through the dispatcher: the stored list and the undo history.
#include "support/DispatchHarness.h"
#include "support/Json.h"

#include <limits>
#include "support/ParamNames.h"

namespace quorvalen
{
namespace
{
// One table row: the requests are dispatched in order against a fresh project, then the stored
// markers are compared by index, so expectedMarkers must list them in stored order, as id and
// position.
struct MarkerCase
{
    const char* name;
    std::vector<std::pair<const char*, juce::var>> requests;  // type, payload
    std::vector<std::pair<const char*, double>> expectedMarkers;
    int expectedUndoSteps;
    friend void PrintTo (const MarkerCase& c, std::ostream* os) { *os << c.name; }
};

// The position is a juce::var rather than a double so that a case can also send a string, a bool
// or an infinity as positionMs.
juce::var marker (const char* id, juce::var positionMs)
{
    return test::jsonObject ({ { "markerId", id }, { "positionMs", positionMs } });
}

class MarkerRequests : public test::DispatchHarness, public testing::WithParamInterface<MarkerCase> {};

TEST_P (MarkerRequests, StoreWhatTheRulesAllowAndRecordOneStepPerChange)
{
    for (const auto& [type, payload] : GetParam().requests)
    {
        // Ends the step the request before may have left open; without this, two changes could
        // share one step and the count below would come out too low.
        project.closeUndoTransaction();
        dispatch (type, payload);
    }

    const auto markers = test::readBack ([&] (JsonStream& json) { project.writeMarkersPayload (json); });
    // Stops the test on a wrong count, since the loop below indexes expectedMarkers by the
    // position in the stored list.
    ASSERT_EQ (markers.size(), (int) GetParam().expectedMarkers.size()) << juce::JSON::toString (markers, true);
    for (int i = 0; i < markers.size(); ++i)
    {
        EXPECT_EQ (markers[i].getProperty ("id", {}).toString(), GetParam().expectedMarkers[(size_t) i].first);
        EXPECT_DOUBLE_EQ ((double) markers[i].getProperty ("positionMs", {}), GetParam().expectedMarkers[(size_t) i].second);
    }

    // Undoes until nothing is left and counts the successes. This takes the markers away again, so
    // it has to follow the checks of the stored list.
    int steps = 0;
    while (project.undo())
        ++steps;
    EXPECT_EQ (steps, GetParam().expectedUndoSteps);
}

// The step counts show which requests wrote. An add at 1000.4 is 0.4 ms from m1 and is dropped,
// while 1000.5 is stored, so the half millisecond itself is far enough. A move by 0.005 ms adds no
// step. Text and bools are refused as positions even where they would convert to a number, and so
// is an add without an id. Removing twice gives two steps: the add and the first remove.
INSTANTIATE_TEST_SUITE_P (Cases, MarkerRequests, testing::Values (
    MarkerCase { "AddThenTheSameAgain", { { "PROJECT_MARKER_ADD", marker ("m1", 1000) }, { "PROJECT_MARKER_ADD", marker ("m1", 1000) } },
                 { { "m1", 1000 } }, 1 },
    MarkerCase { "AnotherMarkerWithinHalfAMillisecond", { { "PROJECT_MARKER_ADD", marker ("m1", 1000) }, { "PROJECT_MARKER_ADD", marker ("m2", 1000.4) } },
                 { { "m1", 1000 } }, 1 },
    MarkerCase { "AnotherMarkerHalfAMillisecondAway", { { "PROJECT_MARKER_ADD", marker ("m1", 1000) }, { "PROJECT_MARKER_ADD", marker ("m2", 1000.5) } },
                 { { "m1", 1000 }, { "m2", 1000.5 } }, 2 },
    MarkerCase { "AddOfAnExistingIdMovesIt", { { "PROJECT_MARKER_ADD", marker ("m1", 1000) }, { "PROJECT_MARKER_ADD", marker ("m1", 2500) } },
                 { { "m1", 2500 } }, 2 },
    MarkerCase { "TinyMoveWritesNothing", { { "PROJECT_MARKER_ADD", marker ("m1", 1000) }, { "PROJECT_MARKER_MOVE", marker ("m1", 1000.005) } },
                 { { "m1", 1000 } }, 1 },
    MarkerCase { "MoveOfAMissingId", { { "PROJECT_MARKER_MOVE", marker ("nope", 10) } }, {}, 0 },
    MarkerCase { "UnusablePositions", { { "PROJECT_MARKER_ADD", marker ("m1", -1) }, { "PROJECT_MARKER_ADD", marker ("m1", "1000") },
                                         { "PROJECT_MARKER_ADD", marker ("m1", true) }, { "PROJECT_MARKER_ADD", test::jsonObject ({ { "positionMs", 5 } }) } },
                 {}, 0 },
    MarkerCase { "InfinitePositions", { { "PROJECT_MARKER_ADD", marker ("m1", std::numeric_limits<double>::infinity()) },
                                         { "PROJECT_MARKER_ADD", marker ("m2", 10) },
                                         { "PROJECT_MARKER_MOVE", marker ("m2", juce::JSON::parse ("1e999")) } },
                 { { "m2", 10 } }, 1 },
    MarkerCase { "RemoveThenRemoveAgain", { { "PROJECT_MARKER_ADD", marker ("m1", 1000) }, { "PROJECT_MARKER_REMOVE", test::jsonObject ({ { "markerId", "m1" } }) },
                                            { "PROJECT_MARKER_REMOVE", test::jsonObject ({ { "markerId", "m1" } }) } },
                 {}, 2 }),
    test::rowName);

using MarkerReplies = test::DispatchHarness;

// The first message after the add has to be the undo state, so a reply of another type sent ahead
// of it fails the test.
TEST_F (MarkerReplies, MarkerEditsAnswerOnlyWithTheUndoState)
{
    dispatch ("PROJECT_MARKER_ADD", marker ("m1", 1000));
    const auto first = client.nextMessage (waitMs);
    ASSERT_TRUE (first.has_value());
    EXPECT_EQ (first->type, "EDIT_UNDO_STATE");
    EXPECT_EQ (first->payload.getProperty ("undoLabel", {}).toString(), "Add marker");
}

} // namespace
} // namespace quorvalen
