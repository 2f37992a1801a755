// The TRANSITION requests and the transition post-hook, through the dispatcher,
// with the broadcasts observed by a real client.
#include "project/TransitionSync.h"
#include "support/DispatchHarness.h"
#include "support/Json.h"

namespace quorvalen
{
namespace
{
class TransitionRequests : public test::DispatchHarness
{
protected:
    void SetUp() override
    {
        DispatchHarness::SetUp();
        project.addTrack ("t", 0);
        project.addClip ("t", "left", "i", 0, 4000, 0, 1);
        project.addClip ("t", "right", "i", 3000, 5000, 0, 1);
        project.clearUndoHistory();
    }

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
    EXPECT_EQ (transitions[0].getProperty ("id", {}).toString().length(), 36);  // a dashed UUID

    const auto undoState = client.waitFor ("EDIT_UNDO_STATE", waitMs);
    ASSERT_TRUE (undoState.has_value());
    EXPECT_TRUE ((bool) undoState->getProperty ("canUndo", false));
}

TEST_F (TransitionRequests, RejectedRequestsStillAnswerWithTheState)
{
    struct Case { const char* type; juce::var payload; };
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
        EXPECT_EQ (transitionsInNextState().size(), 0);
    }
    EXPECT_EQ (project.countTransitions(), 0);
}

TEST_F (TransitionRequests, AnEditThatBreaksATransitionRemovesItInTheSameUndoStep)
{
    project.addTransition ("t", "x", "left", "right", {});
    project.clearUndoHistory();

    // What a clip move does inside its request, then the post-hook the
    // dispatcher runs for every transition-affecting type.
    project.beginUndoTransaction ("Move clip");
    const int before = project.countTransitions();
    project.setClipOffsetMs ("right", 9000);
    finishTransitionAffectingEdit (clipPlayer, project, bridge, projectPath, before);

    EXPECT_EQ (project.countTransitions(), 0);
    EXPECT_EQ (transitionsInNextState().size(), 0);

    project.undo();
    EXPECT_EQ (project.countTransitions(), 1);
}

} // namespace
} // namespace quorvalen
