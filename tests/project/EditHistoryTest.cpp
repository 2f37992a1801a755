/*
 * Replays scripted requests against a real project and compares the names of the undo steps they
 * leave with the expected ones. A request passes through the begin call, one write to the project
 * and the end call, while group and undo requests go to functions of their own. What links one
 * request to the next is the record behind editCoalescingState(), which lives outside the fixture
 * and so is reset around each test. Undo steps are read only after the last request, because
 * reading them empties the history. The remaining tests look at that record, its clock and its key
 * text directly.
 */
#include "app/RouteTable.h"
#include "core/PayloadReaders.h"
#include "project/EditHistory.h"
#include "project/ProjectState.h"
#include "support/ParamNames.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

#include <vector>

namespace quorvalen
{
namespace
{
/** One request as the dispatcher would run it. EDIT_GROUP_BEGIN/END go to the
    group handlers; EDIT_UNDO stands for the preparation shared by undo and
    redo (nothing is reverted). Undoable types make one undoable write, as
    their handler would; other types write nothing. */
struct QueuedRequest
{
    const char* type;
    const char* payloadJson;
    // Handed to beginEditForRequest in place of a clock reading, so a row can span a minute
    // without waiting. The three EDIT_ types ignore it, since run() returns before it is used.
    juce::int64 atMs;
    bool handlerWrites = true;  // false: the handler changed nothing
};

struct CoalescingCase
{
    const char* name;
    std::vector<QueuedRequest> requests;
    std::vector<const char*> expectedSteps;  // undo step names, oldest first
    // Checked for every row, so a row that leaves this out also asserts that no group is left
    // open.
    int expectedGroupDepth = 0;

    // gtest finds this by argument-dependent lookup and prints the row's name in messages instead
    // of a dump of its bytes.
    friend void PrintTo (const CoalescingCase& c, std::ostream* os) { *os << c.name; }
};

// Gives null for a type the table does not hold. run() passes that null on to the begin and end
// calls, but the key test dereferences the result, so its rows may only use types that have a
// route.
const Route* findRoute (const juce::String& type)
{
    const auto* entry = backendRoutes().find (type);
    return entry != nullptr ? entry->route : nullptr;
}

class EditHistoryTest : public testing::Test
{
protected:
    // The record outlives the fixture. GroupStillOpenAfterInnerEnd finishes at depth 1, and
    // without a reset that open group would carry over into the next test in the same process.
    void SetUp() override { editCoalescingState() = {}; }
    void TearDown() override { editCoalescingState() = {}; }

    void run (const QueuedRequest& request)
    {
        const juce::String type (request.type);
        const auto payload = juce::JSON::fromString (request.payloadJson);

        if (type == "EDIT_GROUP_BEGIN")
            return beginEditGroup (readOptionalString (payload, "label"), project);

        if (type == "EDIT_GROUP_END")
            return endEditGroup();

        if (type == "EDIT_UNDO")
            return closeEditTransactionForUndoRedo (project);

        const auto* route = findRoute (type);
        // Begin has to come before the write, because it decides whether the write joins the
        // current undo step or opens a new one. End comes after it with the same payload, so a
        // request carrying gestureEnd still belongs to its gesture's step and only the request
        // after it starts afresh.
        beginEditForRequest (route, payload, project, request.atMs);

        // The counter gives each write a new tempo (1, 2, 3 and so on), so no write repeats the
        // one before it and a step cannot go missing merely because its value was unchanged.
        if (route != nullptr && route->isUndoable() && request.handlerWrites)
            project.setBpm (++editCount);

        endEditForRequest (route, payload);
    }

    /** Undoes every step, so call it last. */
    std::vector<std::string> undoSteps()
    {
        std::vector<std::string> steps;
        while (project.canUndo())
        {
            // Undo runs from newest to oldest, so each label goes in at the front to give oldest
            // first. The label has to be read before undo(), which moves on to the step below.
            steps.insert (steps.begin(), project.getUndoLabel().toStdString());
            // Stops the loop if an undo fails while canUndo() still holds, which would otherwise
            // repeat forever.
            if (! project.undo())
                break;
        }
        return steps;
    }

    // Declared before the project because members are destroyed in reverse order: JUCE's message
    // manager is there before the project is built and until after it is gone.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    ProjectState project;
    int editCount = 0;
};

class EditCoalescing : public EditHistoryTest,
                       public testing::WithParamInterface<CoalescingCase>
{
};

// Times start far from 0 so the record's initial time cannot matter.
constexpr juce::int64 t0 = 1'700'000'000'000;

// The time rows fix the window: a gap of 300 ms joins, 500 ms already splits. It is measured from
// the latest joined request, so edits at 0, 400 and 800 make one step although the ends lie 800
// apart. A shared gesture id joins over any gap shown, here 10 seconds. In the group row, the gain
// edit at 60'020 cannot join the one before the group and opens a third step, which the edit at
// 60'030 joins, 10 ms later.
const CoalescingCase coalescingCases[] = {
    { "SameTrackWithinTheWindowJoins",
      { { "TRACK_GAIN", R"({"trackId": "t1"})", t0 }, { "TRACK_GAIN", R"({"trackId": "t1"})", t0 + 300 } },
      { "Change track gain" } },
    { "SameTrackAfterTheWindowSplits",
      { { "TRACK_GAIN", R"({"trackId": "t1"})", t0 }, { "TRACK_GAIN", R"({"trackId": "t1"})", t0 + 600 } },
      { "Change track gain", "Change track gain" } },
    { "WindowEndIsExclusive",
      { { "TRACK_GAIN", R"({"trackId": "t1"})", t0 }, { "TRACK_GAIN", R"({"trackId": "t1"})", t0 + 500 } },
      { "Change track gain", "Change track gain" } },
    { "WindowSlidesWithEachJoinedRequest",
      { { "TRACK_GAIN", R"({"trackId": "t1"})", t0 },
        { "TRACK_GAIN", R"({"trackId": "t1"})", t0 + 400 },
        { "TRACK_GAIN", R"({"trackId": "t1"})", t0 + 800 } },
      { "Change track gain" } },
    { "AnotherTargetInBetweenSplits",
      { { "TRACK_GAIN", R"({"trackId": "t1"})", t0 },
        { "TRACK_GAIN", R"({"trackId": "t2"})", t0 + 100 },
        { "TRACK_GAIN", R"({"trackId": "t1"})", t0 + 200 } },
      { "Change track gain", "Change track gain", "Change track gain" } },
    { "AnotherTypeOnTheSameTargetSplits",
      { { "TRACK_GAIN", R"({"trackId": "t1"})", t0 }, { "TRACK_SET_PAN", R"({"trackId": "t1"})", t0 + 100 } },
      { "Change track gain", "Change track pan" } },
    { "NonUndoableRequestInBetweenChangesNothing",
      { { "TRACK_GAIN", R"({"trackId": "t1"})", t0 },
        { "TRANSPORT_PLAY", R"({"trackId": "t2"})", t0 + 100 },
        { "TRACK_GAIN", R"({"trackId": "t1"})", t0 + 200 } },
      { "Change track gain" } },
    { "RequestsWithoutTargetNeverJoinByTime",
      { { "CLIP_ADD", R"({"clipId": "c1"})", t0 }, { "CLIP_ADD", R"({"clipId": "c1"})", t0 + 10 } },
      { "Add clip", "Add clip" } },
    { "ProjectWideSettingsShareOneTarget",
      { { "PROJECT_SET_BPM", R"({"bpm": 120})", t0 }, { "PROJECT_SET_BPM", R"({"bpm": 121})", t0 + 100 } },
      { "Change tempo" } },
    { "AutomationLanesOfOneTrackAreSeparateTargets",
      { { "TRACK_SET_AUTOMATION", R"({"trackId": "t1", "paramId": "gain"})", t0 },
        { "TRACK_SET_AUTOMATION", R"({"trackId": "t1", "paramId": "gain"})", t0 + 100 },
        { "TRACK_SET_AUTOMATION", R"({"trackId": "t1", "paramId": "pan"})", t0 + 200 } },
      { "Edit track automation", "Edit track automation" } },
    { "NonStringTargetCountsAsNoTarget",
      { { "CLIP_MOVE", R"({"clipId": 7})", t0 }, { "CLIP_MOVE", R"({"clipId": 7})", t0 + 10 } },
      { "Move clip", "Move clip" } },
    { "GestureJoinsRegardlessOfTimeUntilItEnds",
      { { "CLIP_MOVE", R"({"clipId": "c1", "gestureId": "g1"})", t0 },
        { "CLIP_MOVE", R"({"clipId": "c1", "gestureId": "g1"})", t0 + 10'000 },
        { "CLIP_MOVE", R"({"clipId": "c1", "gestureId": "g1", "gestureEnd": true})", t0 + 20'000 },
        { "CLIP_MOVE", R"({"clipId": "c1", "gestureId": "g1"})", t0 + 20'010 } },
      { "Move clip", "Move clip" } },
    { "GestureJoinsEvenWithoutTarget",
      { { "CLIP_ADD", R"({"gestureId": "g1"})", t0 }, { "CLIP_ADD", R"({"gestureId": "g1"})", t0 + 5'000 } },
      { "Add clip" } },
    { "NewGestureIdOnTheSameClipSplits",
      { { "CLIP_MOVE", R"({"clipId": "c1", "gestureId": "g1"})", t0 },
        { "CLIP_MOVE", R"({"clipId": "c1", "gestureId": "g2"})", t0 + 10 } },
      { "Move clip", "Move clip" } },
    { "GestureDoesNotJoinAPlainEditBeforeIt",
      { { "CLIP_MOVE", R"({"clipId": "c1"})", t0 },
        { "CLIP_MOVE", R"({"clipId": "c1", "gestureId": "g1"})", t0 + 10 },
        { "CLIP_MOVE", R"({"clipId": "c1", "gestureId": "g1"})", t0 + 20 } },
      { "Move clip", "Move clip" } },
    { "GestureEndOnlyCountsWhenBoolean",
      { { "CLIP_MOVE", R"({"clipId": "c1", "gestureId": "g1", "gestureEnd": "true"})", t0 },
        { "CLIP_MOVE", R"({"clipId": "c1", "gestureId": "g1", "gestureEnd": 1})", t0 + 10'000 },
        { "CLIP_MOVE", R"({"clipId": "c1", "gestureId": "g1"})", t0 + 20'000 } },
      { "Move clip" } },
    { "EmptyTransactionOfAnUnhandledTypeLeavesNoStep",
      { { "CLIP_RELINK", "{}", t0, false }, { "TRACK_GAIN", R"({"trackId": "t1"})", t0 + 10 } },
      { "Change track gain" } },
    { "GroupSwallowsEverythingUnderItsLabel",
      { { "TRACK_GAIN", R"({"trackId": "t1"})", t0 },
        { "EDIT_GROUP_BEGIN", R"({"label": "Duplicate selection"})", t0 + 100 },
        { "TRACK_GAIN", R"({"trackId": "t1"})", t0 + 110 },
        { "CLIP_ADD", "{}", t0 + 120 },
        { "CLIP_MOVE", R"({"clipId": "c1", "gestureId": "g1"})", t0 + 130 },
        { "CLIP_MOVE", R"({"clipId": "c2", "gestureId": "g2", "gestureEnd": true})", t0 + 140 },
        { "CLIP_ADD", "{}", t0 + 60'000 },
        { "EDIT_GROUP_END", "{}", t0 + 60'010 },
        { "TRACK_GAIN", R"({"trackId": "t1"})", t0 + 60'020 },
        { "TRACK_GAIN", R"({"trackId": "t1"})", t0 + 60'030 } },
      { "Change track gain", "Duplicate selection", "Change track gain" } },
    { "NestedGroupsFormOneStepNamedByTheOutermost",
      { { "EDIT_GROUP_BEGIN", R"({"label": "Outer"})", t0 },
        { "CLIP_ADD", "{}", t0 },
        { "EDIT_GROUP_BEGIN", R"({"label": "Inner"})", t0 },
        { "CLIP_REMOVE", "{}", t0 },
        { "EDIT_GROUP_END", "{}", t0 },
        { "TRACK_ADD", "{}", t0 },
        { "EDIT_GROUP_END", "{}", t0 },
        { "TRACK_ADD", "{}", t0 } },
      { "Outer", "Add track" } },
    { "GroupStillOpenAfterInnerEnd",
      { { "EDIT_GROUP_BEGIN", "{}", t0 },
        { "EDIT_GROUP_BEGIN", "{}", t0 },
        { "EDIT_GROUP_END", "{}", t0 },
        { "CLIP_ADD", "{}", t0 } },
      { "Edit" },
      1 },
    { "GroupWithoutOrWithEmptyOrNonStringLabelIsNamedEdit",
      { { "EDIT_GROUP_BEGIN", "{}", t0 }, { "CLIP_ADD", "{}", t0 }, { "EDIT_GROUP_END", "{}", t0 },
        { "EDIT_GROUP_BEGIN", R"({"label": ""})", t0 }, { "CLIP_ADD", "{}", t0 }, { "EDIT_GROUP_END", "{}", t0 },
        { "EDIT_GROUP_BEGIN", R"({"label": 3})", t0 }, { "CLIP_ADD", "{}", t0 }, { "EDIT_GROUP_END", "{}", t0 } },
      { "Edit", "Edit", "Edit" } },
    { "UnmatchedGroupEndKeepsDepthAtZero",
      { { "EDIT_GROUP_END", "{}", t0 },
        { "EDIT_GROUP_END", "{}", t0 },
        { "CLIP_ADD", "{}", t0 },
        { "CLIP_ADD", "{}", t0 } },
      { "Add clip", "Add clip" } },
    { "UndoPreparationAbandonsTheGroupAndTheSeries",
      { { "EDIT_GROUP_BEGIN", R"({"label": "Group"})", t0 },
        { "EDIT_GROUP_BEGIN", "{}", t0 },
        { "TRACK_GAIN", R"({"trackId": "t1"})", t0 },
        { "EDIT_UNDO", "{}", t0 + 10 },
        { "TRACK_GAIN", R"({"trackId": "t1"})", t0 + 20 },
        { "EDIT_UNDO", "{}", t0 + 30 },
        { "TRACK_GAIN", R"({"trackId": "t1"})", t0 + 40 } },
      { "Group", "Change track gain", "Change track gain" } },
};

TEST_P (EditCoalescing, GroupsRequestsIntoTheExpectedUndoSteps)
{
    const auto& c = GetParam();

    for (const auto& request : c.requests)
        run (request);

    // Turned into std::string because comparing const char* elements would compare addresses, not
    // text.
    std::vector<std::string> expected (c.expectedSteps.begin(), c.expectedSteps.end());
    EXPECT_EQ (undoSteps(), expected);
    // The depth shows what step names may not: an unmatched group end that took the count below
    // zero would be caught here.
    EXPECT_EQ (editCoalescingState().groupDepth, c.expectedGroupDepth);
}

INSTANTIATE_TEST_SUITE_P (Cases, EditCoalescing, testing::ValuesIn (coalescingCases),
                          test::rowName);

TEST_F (EditHistoryTest, RequestsInsideAGroupOrOfOtherTypesLeaveTheRecordAlone)
{
    run ({ "TRACK_GAIN", R"({"trackId": "t1", "gestureId": "g1"})", t0 });
    // This request brings a gesture id and a gesture end of its own, yet its type is not undoable,
    // so the record must still describe the gain edit at t0.
    run ({ "TRANSPORT_PLAY", R"({"gestureId": "g9", "gestureEnd": true})", t0 + 50 });

    // Held by reference on purpose: the checks further down read the same variable after more
    // requests have run, and a copy would still show the gain edit.
    const auto& state = editCoalescingState();
    EXPECT_EQ (state.lastKey.toStdString(), "TRACK_GAIN:t1#g1");
    EXPECT_EQ (state.lastEditTimeMs, t0);
    EXPECT_TRUE (state.lastHadGesture);

    run ({ "EDIT_GROUP_BEGIN", "{}", t0 + 100 });
    run ({ "CLIP_MOVE", R"({"clipId": "c1"})", t0 + 200 });
    // Once a group is open and an edit has run inside it, the record is back at its cleared
    // values. The first edit after a group therefore finds no earlier key to join.
    EXPECT_EQ (state.lastKey.toStdString(), "");
    EXPECT_EQ (state.lastEditTimeMs, 0);
    EXPECT_FALSE (state.lastHadGesture);
}

TEST_F (EditHistoryTest, RequestsAreTimedOnTheMonotonicClock)
{
    // Timed on the wall clock, a change of the system time would join or split
    // undo steps; the record must hold the monotonic clock's reading.
    const auto before = editClockMs();
    // Leaves out the time argument, unlike run(), so that the default clock is used. The recorded
    // time must then lie between the two readings taken around the call.
    beginEditForRequest (findRoute ("TRACK_GAIN"), juce::JSON::fromString (R"({"trackId": "t1"})"), project);
    const auto after = editClockMs();

    EXPECT_GE (editCoalescingState().lastEditTimeMs, before);
    EXPECT_LE (editCoalescingState().lastEditTimeMs, after);
    // Wall time counts from 1970, while a monotonic clock usually counts from about system start,
    // so the two lie decades apart. A margin of one day is ample to tell them apart.
    EXPECT_GT (std::abs (juce::Time::currentTimeMillis() - after), 24LL * 3600 * 1000)
        << "the edit clock must not be the wall clock";
}

TEST (EditCoalescingKey, CombinesTypeTargetAndGesture)
{
    // A key is the type, then a colon and the target, then # and the gesture id, with absent parts
    // left out. The clip id wins over the track id for CLIP_SET_ENVELOPE, automation joins track
    // and parameter with a slash even when both are missing, and project-wide settings use "_" as
    // their target. CLIP_ADD has no target even when its payload names a clip. Ids that are not
    // strings count as absent, so CLIP_TRIM with the numbers 3 and 4 gives the bare type.
    const struct
    {
        const char* type;
        const char* payloadJson;
        const char* key;
    } cases[] = {
        { "TRACK_GAIN", R"({"trackId": "t1", "gain": 0.5})", "TRACK_GAIN:t1" },
        { "CLIP_MOVE", R"({"clipId": "c7", "gestureId": "g42"})", "CLIP_MOVE:c7#g42" },
        { "CLIP_SET_ENVELOPE", R"({"clipId": "c7", "trackId": "t1"})", "CLIP_SET_ENVELOPE:c7" },
        { "TRACK_SET_AUTOMATION", R"({"trackId": "t1", "paramId": "pan"})", "TRACK_SET_AUTOMATION:t1/pan" },
        { "TRACK_SET_AUTOMATION", "{}", "TRACK_SET_AUTOMATION:/" },
        { "PROJECT_RENAME", R"({"name": "x"})", "PROJECT_RENAME:_" },
        { "PROJECT_MARKER_MOVE", R"({"markerId": "m1"})", "PROJECT_MARKER_MOVE:m1" },
        { "LIBRARY_ITEM_SET_MANUAL_TEMPO", R"({"itemId": "i1"})", "LIBRARY_ITEM_SET_MANUAL_TEMPO:i1" },
        { "CLIP_ADD", R"({"clipId": "c1", "trackId": "t1"})", "CLIP_ADD" },
        { "CLIP_ADD", R"({"gestureId": ""})", "CLIP_ADD" },
        { "CLIP_ADD", R"({"gestureId": "g1"})", "CLIP_ADD#g1" },
        { "CLIP_TRIM", R"({"clipId": 3, "gestureId": 4})", "CLIP_TRIM" },
        { "CLIP_TRIM", "null", "CLIP_TRIM" },
    };

    // The type and payload are added to the message because all rows share this one expectation
    // and a failure would not say which row it came from.
    for (const auto& c : cases)
        EXPECT_EQ (editCoalescingKey (*findRoute (c.type), juce::JSON::fromString (c.payloadJson)).toStdString(), c.key)
            << c.type << " " << c.payloadJson;
}

} // namespace
} // namespace quorvalen
