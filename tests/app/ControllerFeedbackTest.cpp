// The controllers' lights as the telemetry clock's ticks drive them, on the
// app's own owners: the engine's transport, the scratch session, the
// document's markers, and a controller on made-up ports with every light.
#include "core/ThreadJoins.h"
#include "engine/transport/Transport.h"
#include "engine/scratch/ScratchTestBuffers.h"
#include "midi/MidiMonitorWorld.h"
#include "scratch/ScratchSessionController.h"
#include "support/BackendOwners.h"

namespace quorvalen::test
{
namespace
{
constexpr int playLightNote = 36, cueLightNote = 37, firstPadNote = 50;

class ControllerFeedbackLights : public testing::Test, protected BackendOwners
{
protected:
    ControllerFeedbackLights() : BackendOwners ("quorvalen-feedback-", pool)
    {
        EXPECT_TRUE (profiles.folder.getChildFile ("test-deck.json").replaceWithText (testDeckProfile));
        ports.inputs = { { "Test Deck", "in-deck" } };
        ports.outputs = { { "Test Deck", "out-deck" } };
        midi.useDevices (ports.makeDevices());
        midi.useProfileFolder (profiles.folder);
        midi.setEnabledInputs ({ "in-deck" }, nullptr);
        EXPECT_TRUE (ports.isOutputOpen ("out-deck"));
        // An output prepared offline gives the transport a rate to play at.
        engine.initialiseGraph();
        engine.getOutputSource().prepareToPlay (480, 48000.0);
    }

    ~ControllerFeedbackLights() override
    {
        midi.shutdown();
        transport.shutdown();
        engine.shutdown();
    }

    /** What one tick of the telemetry clock sent the controller: the value of
        deck 1's light on `note` (-1 when it sent none). */
    std::map<int, int> lightsAfterATick()
    {
        ports.takeSent ("out-deck");
        playhead.tick();
        std::map<int, int> deckOneLights;
        for (const auto& frame : ports.takeSent ("out-deck"))
            if (frame.size() == 3 && frame[0] == 0x90)
                deckOneLights[frame[1]] = frame[2];
        return deckOneLights;
    }

    int playLightAfterATick()
    {
        const auto lights = lightsAfterATick();
        const auto light = lights.find (playLightNote);
        return light != lights.end() ? light->second : -1;
    }

    /** A session on a prepared record, as the frontend opens one. */
    juce::String openPreparedSession()
    {
        auto& session = scratch.getSession();
        const auto sessionId = session.openSession ("clip-1");
        EXPECT_TRUE (session.completePreparation (sessionId, sineBuffer (48000 * 4, 48000.0), 48000.0));
        return sessionId;
    }

    bool control (const juce::String& sessionId, ScratchAction action)
    {
        ScratchControl request;
        request.sessionId = sessionId;
        request.action = (int) action;
        return scratch.getSession().applyControl (request);
    }

    JoiningThreadPool pool { 1 };
    ScopedTemporaryFolder profiles { "quorvalen-feedback-profiles-" };
    FakeMidiPorts ports;
};

TEST_F (ControllerFeedbackLights, ThePlayLightFollowsTheTransportWithoutAScratchSession)
{
    EXPECT_EQ (playLightAfterATick(), 0);
    transport.play();
    ASSERT_TRUE (engine.isPlaying());
    EXPECT_EQ (playLightAfterATick(), 127);
}

// While a session is open its status lights the play light ("playing" or
// "recording"), whatever the transport does; once it closes the transport
// has the light again.
TEST_F (ControllerFeedbackLights, ThePlayLightFollowsAnOpenScratchSessionRatherThanTheTransport)
{
    const auto sessionId = openPreparedSession();
    ASSERT_TRUE (control (sessionId, ScratchAction::recordStart));
    EXPECT_EQ (playLightAfterATick(), 127) << "a recording session with the transport stopped";

    ASSERT_TRUE (control (sessionId, ScratchAction::recordStop));
    EXPECT_EQ (playLightAfterATick(), 0) << "the recording stopped";

    transport.play();
    ASSERT_TRUE (engine.isPlaying());
    EXPECT_EQ (playLightAfterATick(), 0) << "a ready session with the transport playing";

    ASSERT_TRUE (scratch.getSession().closeSession (sessionId));
    EXPECT_EQ (playLightAfterATick(), 127) << "the session closed: the transport's light again";
}

TEST_F (ControllerFeedbackLights, TheCueLightShowsAMarkerUnderThePlayheadAndThePadsCountTheMarkers)
{
    auto lights = lightsAfterATick();
    EXPECT_EQ (lights[cueLightNote], 0);
    EXPECT_EQ (lights[firstPadNote], 0);

    ASSERT_TRUE (project.addMarker ("m1", 0.0));
    lights = lightsAfterATick();
    EXPECT_EQ (lights[cueLightNote], 127);
    EXPECT_EQ (lights[firstPadNote], 127);
    EXPECT_EQ (lights[firstPadNote + 1], 0);

    ASSERT_TRUE (project.moveMarker ("m1", 500.0));
    ASSERT_TRUE (project.addMarker ("m2", 900.0));
    lights = lightsAfterATick();
    EXPECT_EQ (lights[cueLightNote], 0) << "no marker within a millisecond of the playhead";
    EXPECT_EQ (lights[firstPadNote + 1], 127);
}

} // namespace
} // namespace quorvalen::test
