// A live source (a sine from memory, not a clip) on a track with effects,
// sends and automation: the live engine and an offline arrangement render it
// the same, and the output device on the run's JACK server plays it, without
// allocating, while the frontend drives the transport over the bridge.
#include "AudioThreadAllocations.h"
#include "BusGraphTestSources.h"
#include "core/ThreadJoins.h"
#include "engine/AudioEngine.h"
#include "engine/JackBridgeHarness.h"
#include "engine/OfflineArrangement.h"
#include "engine/TrackEffectSettings.h"
#include "support/BackgroundWork.h"

#include <gtest/gtest.h>
#include <cmath>

namespace quorvalen
{
namespace
{
using test::MemorySine;

constexpr double rateHz = 48000.0;
constexpr int blockSamples = 256;

/** Automation points as the project sends them: {timeMs, value} objects. */
juce::Array<juce::var> lanePoints (std::initializer_list<std::pair<double, double>> points)
{
    juce::Array<juce::var> result;
    for (const auto& [timeMs, value] : points)
    {
        auto* point = new juce::DynamicObject();
        point->setProperty ("timeMs", timeMs);
        point->setProperty ("value", value);
        result.add (juce::var (point));
    }
    return result;
}

/** A tone that runs on its own count of samples, whatever the timeline says,
    as a platter does: what it plays does not depend on whether the clock moves. */
class FreeRunningTone final : public LiveTrackSource
{
public:
    void prepareToPlay (int, double) override {}
    void releaseResources() override {}
    void renderBlock (float* const* channels, int numChannels, int numSamples, int64_t) noexcept override
    {
        for (int i = 0; i < numSamples; ++i, ++played)
            for (int c = 0; c < numChannels; ++c)
                channels[c][i] = MemorySine::valueAt (played, c, rateHz, 0.4f);
    }

private:
    int64_t played = 0;
};

enum class LevelLane
{
    with,
    without
};

/** Effects that change the sine audibly (tone, saturation), both sends into
    their effects and a level lane, written as the project sync writes a track. */
void loadTrack (ArrangementGraph& arrangement, const juce::String& trackId, LevelLane lane = LevelLane::with)
{
    arrangement.setReverbParameters (0.6f, 0.5f, 0.5f, 0.5f, ParameterChange::immediate);
    arrangement.setDelayParameters (30.0, 0.4f, 0.5f, 0.5f, ParameterChange::immediate);
    TrackEffectSettings settings;
    settings.tone = { 3.0f, -2.0f, 4.0f, 0.2f };
    settings.saturation = { 0.5f, 0.6f };
    settings.sends = { 0.4f, 0.3f };
    settings.pan = -0.3f;
    arrangement.setTrackEffects (trackId, settings, ParameterChange::immediate);
    if (lane == LevelLane::with)
        arrangement.setTrackAutomation (trackId, "level", lanePoints ({ { 0.0, -2.0 }, { 150.0, -8.0 } }));
}

float maxDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    float largest = 0.0f;
    for (int c = 0; c < a.getNumChannels(); ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            largest = std::max (largest, std::abs (a.getSample (c, i) - b.getSample (c, i)));
    return largest;
}

juce::AudioBuffer<float> pull (const std::function<void (const juce::AudioSourceChannelInfo&)>& renderBlock, int totalSamples)
{
    juce::AudioBuffer<float> take (2, totalSamples), block (2, blockSamples);
    for (int done = 0; done < totalSamples; done += blockSamples)
    {
        const int n = juce::jmin (blockSamples, totalSamples - done);
        block.clear();
        renderBlock (juce::AudioSourceChannelInfo (&block, 0, n));
        for (int channel = 0; channel < 2; ++channel)
            take.copyFrom (channel, done, block, channel, 0, n);
    }
    return take;
}

/** The power of one frequency in the samples (Goertzel). */
double tonePower (const std::vector<float>& samples, double frequencyHz)
{
    const double coefficient = 2.0 * std::cos (juce::MathConstants<double>::twoPi * frequencyHz / rateHz);
    double previous = 0.0, beforePrevious = 0.0;
    for (const auto sample : samples)
    {
        const double current = sample + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    return previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
}
} // namespace

//==============================================================================
TEST (LiveTrackSourceRender, SoundsTheSameOnTheLiveGraphAndAnOfflineArrangement)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    constexpr int total = (int) (rateHz / 2);  // the level lane and the delay's echoes within it

    MemorySine liveSine, offlineSine;  // outlive the graphs that point at them
    AudioEngine engine;
    engine.initialiseGraph();
    // The mix glue as the project sync sets it on both clocks; the limiter is the device output's alone.
    engine.setMixGlueAmount (0.3f, ParameterChange::immediate);
    engine.setSafetyLimiterEnabled (false, ParameterChange::immediate);
    // Prepared first, as a running device is and as the offline graph is
    // from its start: the new track then glides in from the centre on both.
    engine.getOutputSource().prepareToPlay (blockSamples, rateHz);
    loadTrack (engine.getArrangementGraph(), "t1");
    engine.getGraph().addLiveSource ("t1", &liveSine);
    engine.getMasterClock().samplePosition = 0;
    engine.getPlaybackActivity().transportRunning = true;
    const auto live = pull ([&] (const juce::AudioSourceChannelInfo& block) { engine.getOutputSource().getNextAudioBlock (block); },
                            total);

    JoiningThreadPool warpBuilds { 1 };
    juce::AudioFormatManager formats;
    {
        OfflineArrangement offline (blockSamples, rateHz, warpBuilds, formats, [] (const juce::File&) { return nullptr; });
        offline.getMasterClock().setMixGlueAmount (0.3f, ParameterChange::immediate);
        loadTrack (offline.getGraph(), "t1");
        offline.getGraph().getBusGraph().addLiveSource ("t1", &offlineSine);
        ASSERT_TRUE (offline.startAt (0, test::backgroundWorkWaitMs));
        const std::atomic<bool> noStop { false };
        const auto take = pull ([&] (const juce::AudioSourceChannelInfo& block)
                                { EXPECT_TRUE (offline.renderNextBlock (block, noStop)); },
                                total);

        EXPECT_GT (take.getMagnitude (0, 0, total), 0.1f) << "the offline arrangement played nothing";
        EXPECT_LT (maxDifference (take, live), 1.0e-6f);
    }
    engine.shutdown();
}

TEST (LiveTrackSourceRender, SoundsThroughItsTrackWhileTheTransportIsStoppedAsTheOfflineArrangementPlaysIt)
{
    // Stopped, the clock holds still: only the live source's track renders
    // (its chain, sends and pan), the clips' clock does not move, and a graph
    // without a live source stays silent.
    const juce::ScopedJuceInitialiser_GUI juce;
    constexpr int total = (int) (rateHz / 4);

    FreeRunningTone liveTone, offlineTone;
    AudioEngine engine;
    engine.initialiseGraph();
    engine.setMixGlueAmount (0.3f, ParameterChange::immediate);
    engine.setSafetyLimiterEnabled (false, ParameterChange::immediate);
    engine.getOutputSource().prepareToPlay (blockSamples, rateHz);
    loadTrack (engine.getArrangementGraph(), "t1", LevelLane::without);
    auto& clock = engine.getMasterClock();
    clock.samplePosition = 0;
    engine.getPlaybackActivity().transportRunning = false;
    const auto renderStopped = [&]
    { return pull ([&] (const juce::AudioSourceChannelInfo& block) { engine.getOutputSource().getNextAudioBlock (block); }, total); };

    EXPECT_EQ (renderStopped().getMagnitude (0, total), 0.0f) << "a stopped graph without a live source sounded";
    engine.getGraph().addLiveSource ("t1", &liveTone);
    const auto renderedBefore = engine.getGraph().getRenderedSamplesSource().load();
    const auto stopped = renderStopped();
    EXPECT_EQ (clock.samplePosition.load(), 0) << "the stopped clock moved";
    EXPECT_EQ (engine.getGraph().getRenderedSamplesSource().load(), renderedBefore) << "the clips' clock moved";

    JoiningThreadPool warpBuilds { 1 };
    juce::AudioFormatManager formats;
    {
        OfflineArrangement offline (blockSamples, rateHz, warpBuilds, formats, [] (const juce::File&) { return nullptr; });
        offline.getMasterClock().setMixGlueAmount (0.3f, ParameterChange::immediate);
        loadTrack (offline.getGraph(), "t1", LevelLane::without);
        offline.getGraph().getBusGraph().addLiveSource ("t1", &offlineTone);
        ASSERT_TRUE (offline.startAt (0, test::backgroundWorkWaitMs));
        const std::atomic<bool> noStop { false };
        const auto take = pull ([&] (const juce::AudioSourceChannelInfo& block)
                                { EXPECT_TRUE (offline.renderNextBlock (block, noStop)); },
                                total);

        EXPECT_GT (stopped.getMagnitude (0, 0, total), 0.1f) << "the stopped engine played nothing";
        EXPECT_LT (maxDifference (take, stopped), 1.0e-6f);
    }
    engine.getGraph().removeLiveSource (&liveTone, false);
    engine.shutdown();
}

//==============================================================================
class LiveTrackSourceOverBridge : public test::JackBridgeHarness
{
protected:
    MemorySine sine { 0.3f };  // outlives the engine's graph: TearDown shuts the engine down first
};

TEST_F (LiveTrackSourceOverBridge, IsHeardOnTheOutputDeviceAndInTheTrackLevels)
{
    TrackEffectSettings settings;
    settings.saturation = { 0.3f, 0.5f };
    settings.sends = { 0.3f, 0.0f };
    engine.setTrackEffects ("live", settings, ParameterChange::immediate);
    engine.getGraph().addLiveSource ("live", &sine);

    ASSERT_TRUE (client.send ("TRANSPORT_PLAY"));
    ASSERT_TRUE (nextOf ("PLAYHEAD_UPDATE", [] (const Message& m) { return (bool) m.payload["isPlaying"]; }).has_value());
    const auto levels = nextOf ("TRACK_LEVELS", [] (const Message& m)
    {
        for (const auto& track : *m.payload["tracks"].getArray())
            if (track["id"].toString() == "live" && (float) track["peakL"] > 0.05f && (float) track["peakR"] > 0.05f)
                return true;
        return false;
    });
    EXPECT_TRUE (levels.has_value()) << "the frontend's meters never showed the live track";

    // 200 ms hold whole periods of both tones: the left plays 440 Hz, the right 660 Hz.
    std::vector<float> left, right;
    ASSERT_TRUE (capture (100.0, 200.0, left, right));
    EXPECT_GT (test::peakOf (left), 0.1f);
    EXPECT_GT (test::peakOf (right), 0.1f);
    EXPECT_GT (tonePower (left, 440.0), 4.0 * tonePower (left, 660.0));
    EXPECT_GT (tonePower (right, 660.0), 4.0 * tonePower (right, 440.0));

    if (! test::AudioThreadAllocations::isAvailable())
        GTEST_SKIP() << "this build has no allocator hooks";
    test::AudioThreadAllocations::watch (engine.getAudioCallbackThreadId());
    const bool rendered = test::waitForDeviceBlocks (engine, 100);
    test::AudioThreadAllocations::stopWatching();
    ASSERT_TRUE (rendered);
    EXPECT_EQ (test::AudioThreadAllocations::allocations(), 0) << "the device's blocks allocated";
    EXPECT_EQ (test::AudioThreadAllocations::frees(), 0);
}

} // namespace quorvalen
