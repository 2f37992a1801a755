// Where a scratch session sounds, opened over the bridge and heard on the
// run's JACK server: a library item has no track and plays on the output;
// a clip plays through its track (panned hard left here, so the right
// channel tells the two apart); a re-open moves the record from one to the
// other and back.
#include "engine/JackBridgeHarness.h"
#include "engine/TrackEffectSettings.h"
#include "project/ProjectState.h"
#include "support/BackgroundWork.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
using test::jsonObject;

enum class Heard
{
    onTheOutput,  // both channels
    onItsTrack    // the left channel only
};

class ScratchSessionOnJack : public test::JackBridgeHarness
{
protected:
    static constexpr double recordSeconds = 3.0;
    static constexpr float recordLevel = 0.3f;
    static constexpr float audible = 0.05f;  // the record runs at 0.85 of its level, the session's scratch gain
    static constexpr float silent = 0.005f;

    void SetUp() override
    {
        JackBridgeHarness::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        projectPath = media.getChildFile ("Scratch.qvproj").getFullPathName();  // the preparation cache goes beside it

        juce::AudioBuffer<float> noise (1, (int) (recordSeconds * fileRateHz));
        juce::Random random (47);
        for (int i = 0; i < noise.getNumSamples(); ++i)
            noise.setSample (0, i, recordLevel * (2.0f * random.nextFloat() - 1.0f));
        const auto file = media.getChildFile ("record.wav");
        test::writeWav (file, noise, fileRateHz);

        LibraryItemRecord record;
        record.itemId = "record";
        record.filePath = file.getFullPathName();
        record.fileName = file.getFileName();
        record.durationMs = recordSeconds * 1000.0;
        record.sampleRateHz = (int) fileRateHz;
        record.channelCount = 1;
        record.kind = "source";
        project.upsertLibraryItem (record);
        ASSERT_TRUE (project.addTrack ("t1", 0));
        ASSERT_TRUE (project.addClip ("t1", "c1", "record", 0.0, recordSeconds * 1000.0, 0.0, 0));
        TrackEffectSettings hardLeft;
        hardLeft.pan = -1.0f;
        engine.setTrackEffects ("t1", hardLeft, ParameterChange::immediate);
    }

    void TearDown() override
    {
        longJobs.stopAll (test::backgroundWorkWaitMs);
        JackBridgeHarness::TearDown();
    }

    /** Opens a session over the bridge; its id once its preparation is ready, else empty. */
    juce::String openReady (const char* key, const char* id)
    {
        client.send ("SCRATCH_SESSION_OPEN", jsonObject ({ { "protocolVersion", 1 }, { key, id } }));
        const auto opened = nextOf ("SCRATCH_SESSION_STATE", [this, id] (const Message& m)
                                    { return m.payload["clipId"] == id && ! seen.contains (m.payload["sessionId"].toString()); });
        if (! opened)
            return {};
        const auto sessionId = opened->payload["sessionId"].toString();
        seen.add (sessionId);
        const auto ready = nextOf ("SCRATCH_SESSION_STATE", [&sessionId] (const Message& m)
                                   { return m.payload["sessionId"] == sessionId && m.payload["status"] != "preparing"; });
        if (! ready || ready->payload["status"] != "ready")
            return {};
        return sessionId;
    }

    void control (const juce::String& sessionId, const char* action)
    {
        client.send ("SCRATCH_SESSION_CONTROL",
                     jsonObject ({ { "protocolVersion", 1 }, { "sessionId", sessionId }, { "action", action } }));
    }

    /** A recording runs the motor at normal speed: the record plays untouched.
        What the output holds of it, past the motor's start. */
    void expectHeard (const juce::String& sessionId, Heard heard)
    {
        control (sessionId, "recordStart");
        std::vector<float> left, right;
        ASSERT_TRUE (capture (150.0, 400.0, left, right)) << "the output stalled";
        control (sessionId, "recordStop");
        EXPECT_GT (test::peakOf (left), audible);
        if (heard == Heard::onTheOutput)
            EXPECT_GT (test::peakOf (right), audible) << "not on the output";
        else
            EXPECT_LT (test::peakOf (right), silent) << "not through its track";
    }

    juce::StringArray seen;
};

TEST_F (ScratchSessionOnJack, ALibraryItemIsHeardOnTheOutputAndAReopenMovesTheRecordBetweenTrackAndOutput)
{
    struct Open
    {
        const char* key;
        const char* id;
        Heard heard;
    };
    const Open opens[] = {
        { "libraryItemId", "record", Heard::onTheOutput },
        { "clipId", "c1", Heard::onItsTrack },
        { "libraryItemId", "record", Heard::onTheOutput },
    };
    juce::String sessionId;
    for (const auto& open : opens)
    {
        SCOPED_TRACE (juce::String (open.key) + " " + open.id);
        sessionId = openReady (open.key, open.id);
        ASSERT_TRUE (sessionId.isNotEmpty()) << "not prepared";
        expectHeard (sessionId, open.heard);
    }

    client.send ("SCRATCH_SESSION_CLOSE", jsonObject ({ { "protocolVersion", 1 }, { "sessionId", sessionId } }));
    std::vector<float> left, right;
    ASSERT_TRUE (capture (100.0, 300.0, left, right));
    EXPECT_LT (std::max (test::peakOf (left), test::peakOf (right)), silent) << "heard after its close";
    EXPECT_FALSE (engine.getScratchDeck().isOnOutput());
}

} // namespace
} // namespace quorvalen
