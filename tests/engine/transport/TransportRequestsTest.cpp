// The TRANSPORT requests through the dispatcher: what reaches the transport,
// the playhead stored in the project (never dirtying it), and that no request
// is answered.
#include "support/DispatchHarness.h"
#include "support/Json.h"
#include "support/ParamNames.h"
#include "support/TestLog.h"

#include <functional>
#include <ostream>

namespace quorvalen
{
namespace
{
constexpr double storedBefore = 777.0;  // the project's playhead before each row

struct RequestCase
{
    const char* name;
    bool playingBefore;
    const char* type;
    juce::var payload;
    bool playingAfter;       // the gate (a stop fade keeps it open until silence)
    double positionMsAfter;  // the transport's position
    double storedAfter;      // the project's playhead
    std::vector<juce::String> logged;  // lines the log must hold once each
    friend void PrintTo (const RequestCase& c, std::ostream* os) { *os << c.name; }
};

class TransportRequestsBase : public test::DispatchHarness
{
protected:
    void SetUp() override
    {
        test::DispatchHarness::SetUp();
        // As a device start would: the clock needs a rate before play can prime.
        engine.initialiseGraph();
        engine.getOutputSource().prepareToPlay (64, 48000.0);
    }

    void TearDown() override { engine.getOutputSource().releaseResources(); }
};

class TransportRequests : public TransportRequestsBase, public testing::WithParamInterface<RequestCase> {};

TEST_P (TransportRequests, DriveTheTransportAndStoreThePlayhead)
{
    const auto& row = GetParam();
    test::TestLog log;
    project.setPlayheadMs (storedBefore);
    if (row.playingBefore)
    {
        ASSERT_TRUE (transport.play());
    }

    dispatch (row.type, row.payload);

    EXPECT_EQ (transport.isPlaying(), row.playingAfter);
    EXPECT_DOUBLE_EQ (transport.getPositionMs(), row.positionMsAfter);
    EXPECT_DOUBLE_EQ (project.getPlayheadMs(), row.storedAfter);
    EXPECT_FALSE (project.isDirty());
    if (log.isOurs())
    {
        for (const auto& line : row.logged)
            EXPECT_EQ (log.count ({ line }), 1) << line;
    }
    EXPECT_FALSE (client.nextMessage (200).has_value()) << "a transport request was answered";
}

INSTANTIATE_TEST_SUITE_P (
    Rows, TransportRequests,
    testing::Values (
        RequestCase { "seekPreserveEffectsTrue", false, "TRANSPORT_SEEK",
                      test::jsonObject ({ { "positionMs", 250 }, { "preserveEffects", true } }), false, 250.0, 250.0,
                      { "setPositionMs 250 resetEffects=0" } },
        RequestCase { "seekPreserveEffectsString", false, "TRANSPORT_SEEK",
                      test::jsonObject ({ { "positionMs", 250.5 }, { "preserveEffects", "true" } }), false, 250.5,
                      250.5, { "setPositionMs 250.5 resetEffects=1" } },
        RequestCase { "seekNegative", false, "TRANSPORT_SEEK", test::jsonObject ({ { "positionMs", -40 } }), false, 0.0,
                      0.0, { "recv TRANSPORT_SEEK pos=-40" } },
        RequestCase { "seekMissingPosition", false, "TRANSPORT_SEEK", test::jsonObject ({ { "preserveEffects", true } }),
                      false, 0.0, storedBefore, { "recv TRANSPORT_SEEK pos=-1" } },
        RequestCase { "seekBeyondDoubleRange", false, "TRANSPORT_SEEK",
                      test::jsonObject ({ { "positionMs", juce::JSON::parse ("1e999") } }), false, 0.0, storedBefore, {} },
        RequestCase { "scrubWhilePlaying", true, "TRANSPORT_SCRUB",
                      test::jsonObject ({ { "positionMs", 300 }, { "deltaMs", 5 } }), true, 0.0, storedBefore, {} },
        RequestCase { "scrubWhileStopped", false, "TRANSPORT_SCRUB",
                      test::jsonObject ({ { "positionMs", 300 }, { "deltaMs", -5 } }), false, 300.0, 300.0, {} },
        RequestCase { "stopStoresPlayheadZero", true, "TRANSPORT_STOP", juce::var(), true, 0.0, 0.0,
                      { "recv TRANSPORT_STOP" } },
        RequestCase { "playStarts", false, "TRANSPORT_PLAY", juce::var(), true, 0.0, storedBefore,
                      { "recv TRANSPORT_PLAY", "play (tracks=0" } }),
    test::rowName);

/** What a frontend sends for "play from here" while playing: stop, seek and
    play back to back, all dispatched while the stop's fade still runs. */
class TransportRequestsInARow : public TransportRequestsBase
{
protected:
    void pullBlocks (int count)
    {
        juce::AudioBuffer<float> block (2, blockSamples);
        for (int i = 0; i < count; ++i)
            engine.getOutputSource().getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSamples));
    }

    static constexpr int blockSamples = 64;
    // Longer than the gate's fade.
    static constexpr int fadeBlocks = 8;
};

TEST_F (TransportRequestsInARow, StopSeekPlayPlaysFromWhereTheProjectStoresThePlayhead)
{
    constexpr double targetMs = 5000.0;
    ASSERT_TRUE (transport.play());
    pullBlocks (150);
    const auto beforeMs = transport.getPositionMs();
    ASSERT_GT (beforeMs, 150.0) << "the clock did not run";

    dispatch ("TRANSPORT_STOP", juce::var());
    dispatch ("TRANSPORT_SEEK", test::jsonObject ({ { "positionMs", targetMs } }));
    dispatch ("TRANSPORT_PLAY", juce::var());
    // The fade timer's tick, once the blocks have faded the clock out.
    pullBlocks (fadeBlocks);
    transport.finishTransportFade();
    pullBlocks (fadeBlocks);

    EXPECT_DOUBLE_EQ (project.getPlayheadMs(), targetMs);
    EXPECT_TRUE (transport.isPlaying());
    EXPECT_EQ (transport.getPendingAction(), Transport::PendingAction::none);
    const auto playedMs = fadeBlocks * blockSamples * 1000.0 / 48000.0;
    EXPECT_GE (transport.getPositionMs(), targetMs) << "played on from " << beforeMs << " ms";
    EXPECT_LE (transport.getPositionMs(), targetMs + playedMs) << "played on from " << beforeMs << " ms";
}

using TransportPlayRequest = TransportRequestsBase;

TEST_F (TransportPlayRequest, IsRefusedWhileAMixdownRenders)
{
    test::TestLog log;
    services.mixdownJob.running = true;
    dispatch ("TRANSPORT_PLAY", juce::var());
    EXPECT_FALSE (transport.isPlaying());
    if (log.isOurs())
    {
        EXPECT_EQ (log.count ({ juce::String::fromUTF8 ("recv TRANSPORT_PLAY rejected — mixdown render is in progress") }), 1);
    }

    services.mixdownJob.running = false;
    dispatch ("TRANSPORT_PLAY", juce::var());
    EXPECT_TRUE (transport.isPlaying());
}

} // namespace
} // namespace quorvalen
