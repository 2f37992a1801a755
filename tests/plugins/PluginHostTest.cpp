// The plugin host's play head: what a hosted plugin reads about the
// transport, and how the host hands it to the graph's plugin chains.
#include "engine/BusGraph.h"
#include "engine/BusGraphTestSources.h"
#include "engine/MasterClockSource.h"
#include "engine/PlaybackActivity.h"
#include "plugins/PluginHost.h"
#include "plugins/PluginPlayHead.h"
#include "support/TemporaryFolder.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>
#include <atomic>
#include <limits>
#include <optional>

namespace quorvalen
{
namespace
{
// The play head is built once and the atomics are changed afterwards, so the second reading shows
// that it follows their current values. 96000 samples at 48000 Hz are 2 s, and 2 s at 90 beats a
// minute are 3 quarter notes.
TEST (PluginPlayHead, ReportsTheClockInBeatsAtTheProjectTempo)
{
    std::atomic<int64_t> position { 0 };
    std::atomic<double> rateHz { 0.0 };
    std::atomic<bool> running { false };
    std::atomic<double> tempoBpm { 120.0 };
    PluginPlayHead playHead (position, rateHz, running, tempoBpm);

    // The rate is still 0 here, as before a device has started: the time must read 0 rather than
    // the result of a division by zero.
    auto info = playHead.getPosition();
    ASSERT_TRUE (info.hasValue());
    EXPECT_EQ (*info->getTimeInSamples(), 0);
    EXPECT_EQ (*info->getTimeInSeconds(), 0.0);
    EXPECT_EQ (*info->getBpm(), 120.0);
    EXPECT_FALSE (info->getIsPlaying());

    position = 96000;
    rateHz = 48000.0;
    running = true;
    tempoBpm = 90.0;
    info = playHead.getPosition();
    EXPECT_EQ (*info->getTimeInSeconds(), 2.0);
    EXPECT_EQ (*info->getPpqPosition(), 3.0);
    EXPECT_EQ (info->getTimeSignature()->numerator, 4);
    EXPECT_TRUE (info->getIsPlaying());
}

/** A graph whose plugin chains record the play head they were handed, with
    the clock and flags a host reads from. */
class PluginHostRig : public testing::Test
{
protected:
    void SetUp() override
    {
        useRecordingChains();
        clock.prepareToPlay (512, 48000.0);
    }

    /** In place of the plugin chains a host installs. */
    void useRecordingChains()
    {
        // The factory is used for chains created from then on. A host installs its own when
        // constructed, so tests call this again after making one and before creating further
        // chains.
        graph.setInsertChainFactory ([] { return std::make_unique<test::DelayingChain> (0, 1.0f); });
    }

    void TearDown() override { clock.releaseResources(); }

    // The cast is unchecked and holds only for chains made by the recording factory. Null means
    // either that the track has no chain or that its chain was given no play head.
    juce::AudioPlayHead* playHeadOf (const juce::String& trackId) const
    {
        auto* chain = static_cast<test::DelayingChain*> (graph.findPluginChain (trackId));
        return chain != nullptr ? chain->playHead : nullptr;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    test::ScopedTemporaryFolder catalogueFolder { "plugin-host-" };
    BusGraph graph;
    PlaybackActivity activity;
    // Declared after the activity and the graph it refers to, so it is destroyed before them.
    MasterClockSource clock { activity, &graph };
};

TEST_F (PluginHostRig, HandsItsPlayHeadToEveryChainForItsLifetime)
{
    // The empty callback is enough: asking for a track's chain creates it.
    graph.withPluginChain ("before", [] (InsertChain&) {});
    ASSERT_EQ (playHeadOf ("before"), nullptr);

    {
        PluginHost host (graph, clock, activity, catalogueFolder.folder);
        useRecordingChains();
        graph.withPluginChain ("after", [] (InsertChain&) {});
        EXPECT_EQ (playHeadOf ("before"), &host.getPlayHead()) << "a chain that existed before the host";
        EXPECT_EQ (playHeadOf ("after"), &host.getPlayHead()) << "a chain created while the host lives";

        // Only "after" is dropped here; "before" outlives the host, so the last check can see
        // whether the host's destructor took its play head back.
        host.removeTrackPluginChain ("after");
        EXPECT_EQ (graph.findPluginChain ("after"), nullptr);
    }

    EXPECT_EQ (playHeadOf ("before"), nullptr) << "no chain may keep a play head that is gone";
}

// Moves the engine's clock and transport flag directly, then reads through the chain's own
// pointer, as a hosted plugin would. 96000 samples are 2 s, which makes 3 quarter notes at 90
// beats a minute.
TEST_F (PluginHostRig, ThePlayHeadReadsTheEngineClockAndKeepsTheLastPositiveTempo)
{
    PluginHost host (graph, clock, activity, catalogueFolder.folder);
    useRecordingChains();
    graph.withPluginChain ("t", [] (InsertChain&) {});
    clock.samplePosition = 96000;  // 2 s at 48 kHz
    activity.transportRunning = true;

    clock.setTempoBpm (90.0);
    // NaN needs its own case because every ordered comparison with it is false: a check for "zero
    // or less" would let it through, while one for "greater than zero" rejects it. After all three
    // the tempo must still be 90.
    for (const double ignored : { 0.0, -120.0, std::numeric_limits<double>::quiet_NaN() })
        clock.setTempoBpm (ignored);

    // Asserted first, since the next line dereferences the result.
    ASSERT_NE (playHeadOf ("t"), nullptr);
    const auto info = playHeadOf ("t")->getPosition();
    ASSERT_TRUE (info.hasValue());
    EXPECT_EQ (*info->getBpm(), 90.0);
    EXPECT_EQ (*info->getPpqPosition(), 3.0);
    EXPECT_TRUE (info->getIsPlaying());
}

} // namespace
} // namespace quorvalen
