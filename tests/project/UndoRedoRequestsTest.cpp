// EDIT_UNDO and EDIT_REDO through the dispatcher, after each kind of
// arrangement edit: the document goes back and forth exactly, and the
// frontend is handed the restored state each time.
#include "app/RouteTable.h"
#include "support/DispatchHarness.h"
#include "support/Json.h"
#include "support/ParamNames.h"

namespace quorvalen
{
namespace
{
struct EditCase
{
    const char* name;
    const char* type;
    juce::var payload;
};

class UndoRedoRequests : public test::DispatchHarness, public testing::WithParamInterface<EditCase>
{
protected:
    void SetUp() override
    {
        DispatchHarness::SetUp();
        ASSERT_TRUE (project.addTrack ("t", 0));
        ASSERT_TRUE (project.addClip ("t", "left", "i", 0, 4000, 0, 1));
        ASSERT_TRUE (project.addClip ("t", "right", "i", 3000, 5000, 0, 1));
        ASSERT_TRUE (project.addClip ("t", "third", "i", 7000, 3000, 0, 1));
        ASSERT_TRUE (project.addTransition ("t", "x", "left", "right", {}));
        ASSERT_TRUE (project.addBeatRepeat ("t", "r", 0, 2, "1/8"));
        ASSERT_TRUE (project.addMarker ("m", 1000));
        project.clearUndoHistory();
    }

    /** The messages up to and including "EDIT_UNDO_STATE", by type. */
    juce::StringArray answerTypes()
    {
        juce::StringArray types;
        while (auto message = client.nextMessage (waitMs))
        {
            types.add (message->type);
            if (message->type == "EDIT_UNDO_STATE")
                break;
        }
        return types;
    }
};

TEST_P (UndoRedoRequests, PutTheDocumentBackAndForthAndAnswerWithTheRestoredState)
{
    const auto before = project.getTree().createCopy();
    dispatch (GetParam().type, GetParam().payload);
    ASSERT_FALSE (project.getTree().isEquivalentTo (before)) << "the edit changed nothing";
    const auto after = project.getTree().createCopy();
    answerTypes();

    for (const auto* step : { "EDIT_UNDO", "EDIT_REDO" })
    {
        SCOPED_TRACE (step);
        dispatch (step, {});
        const bool undone = juce::String (step) == "EDIT_UNDO";
        EXPECT_TRUE (project.getTree().isEquivalentTo (undone ? before : after));

        const auto state = client.waitFor ("PROJECT_STATE", waitMs);
        ASSERT_TRUE (state.has_value());
        EXPECT_TRUE ((bool) state->getProperty ("softReplace", false));
        EXPECT_EQ (answerTypes(), juce::StringArray ({ "PROJECT_DIRTY", "EDIT_UNDO_STATE" }));
    }
}

juce::var onTrack (std::initializer_list<std::pair<const char*, juce::var>> fields)
{
    auto payload = test::jsonObject (fields);
    payload.getDynamicObject()->setProperty ("trackId", "t");
    return payload;
}

INSTANTIATE_TEST_SUITE_P (Cases, UndoRedoRequests, testing::Values (
    EditCase { "MarkerAdd", "PROJECT_MARKER_ADD", test::jsonObject ({ { "markerId", "n" }, { "positionMs", 3000 } }) },
    EditCase { "MarkerMove", "PROJECT_MARKER_MOVE", test::jsonObject ({ { "markerId", "m" }, { "positionMs", 2000 } }) },
    EditCase { "MarkerRemove", "PROJECT_MARKER_REMOVE", test::jsonObject ({ { "markerId", "m" } }) },
    EditCase { "TransitionCreate", "TRANSITION_CREATE", onTrack ({ { "leftClipId", "right" }, { "rightClipId", "third" } }) },
    EditCase { "TransitionDelete", "TRANSITION_DELETE", onTrack ({ { "transitionId", "x" } }) },
    EditCase { "TransitionRecipe", "TRANSITION_SET_RECIPE", onTrack ({ { "transitionId", "x" },
                                                                       { "recipe", test::jsonObject ({ { "kind", "linear" } }) } }) },
    EditCase { "BeatRepeatAdd", "TRACK_BEAT_REPEAT_ADD", onTrack ({ { "startBeat", 4 }, { "lengthBeats", 2 } }) },
    EditCase { "BeatRepeatDelete", "TRACK_BEAT_REPEAT_DELETE", onTrack ({ { "regionId", "r" } }) }),
    test::rowName);

using UndoRedoWithoutHistory = test::DispatchHarness;

TEST_F (UndoRedoWithoutHistory, AnswerOnlyWithTheUndoStateAndAbandonAnOpenGroup)
{
    dispatch ("EDIT_GROUP_BEGIN", test::jsonObject ({ { "label", "Several" } }));
    dispatch ("EDIT_UNDO", {});
    dispatch ("EDIT_REDO", {});
    const auto sent = sentOnceSettled (0);
    ASSERT_EQ (sent.size(), 2u);
    EXPECT_EQ (sent[0].type, "EDIT_UNDO_STATE");
    EXPECT_EQ (sent[1].type, "EDIT_UNDO_STATE");

    // The group was abandoned: this marker is a step of its own, under its own label.
    dispatch ("PROJECT_MARKER_ADD", test::jsonObject ({ { "markerId", "m" }, { "positionMs", 10 } }));
    EXPECT_EQ (project.getUndoLabel(), "Add marker");
}

/** The types that carry an undo label but whose handler is not built yet. */
juce::StringArray undoableTypesWithoutHandler()
{
    juce::StringArray types;
    for (const auto& family : backendRouteFamilies())
        for (const auto& route : family)
            if (route.handle == nullptr && route.isUndoable())
                types.add (toJuceString (route.type));
    return types;
}

using RequestsWithoutHandler = test::DispatchHarness;

// Sent in the middle of a drag: an empty step of its own would also split the
// drag into two steps, so one undo would no longer take the whole drag back.
// The undo state still follows it, as it follows every undoable type.
TEST_F (RequestsWithoutHandler, OpenNoUndoStepNorSplitTheGestureAroundThem)
{
    const auto types = undoableTypesWithoutHandler();
    ASSERT_TRUE (types.contains ("CLIP_RELINK"));
    ASSERT_TRUE (project.addTrack ("t", 0));

    for (const auto& type : types)
    {
        SCOPED_TRACE (type);
        project.clearUndoHistory();
        const auto before = project.getTree().createCopy();
        const auto gesture = "drag " + type;

        dispatch ("TRACK_GAIN", test::jsonObject ({ { "trackId", "t" }, { "gain", 0.5 }, { "gestureId", gesture } }));
        dispatch (type, test::jsonObject ({}));
        dispatch ("TRACK_GAIN", test::jsonObject ({ { "trackId", "t" }, { "gain", 0.25 }, { "gestureId", gesture },
                                                    { "gestureEnd", true } }));

        int undoStates = 0;
        for (const auto& message : sentOnceSettled (0))
            undoStates += message.type == "EDIT_UNDO_STATE" ? 1 : 0;
        EXPECT_EQ (undoStates, 3) << "one after each request, the refused one included";

        EXPECT_EQ (project.getUndoLabel(), "Change track gain");
        dispatch ("EDIT_UNDO", {});
        EXPECT_TRUE (project.getTree().isEquivalentTo (before));
        EXPECT_FALSE (project.canUndo());
        sentOnceSettled (0);
    }
}

} // namespace
} // namespace quorvalen
