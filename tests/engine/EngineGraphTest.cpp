// The engine's output chain with the track graph in it: offline pulls through
// track effects, glue and limiter; automation and beat repeat installed
// through the engine; the master clock's gate and scrub bursts; and a live
// run on the test run's JACK server.
#include "AudioThreadAllocations.h"
#include "BusGraphTestSources.h"
#include "JackEngineFixture.h"
#include "engine/AudioEngine.h"
#include "support/BackendProcess.h"

#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

namespace quorvalen
{
namespace
{
constexpr double rateHz = 48000.0;
constexpr float ceiling = 0.89125094f;  // 10^-0.05
const float sqrtTwo = std::sqrt (2.0f);

using GeneratedSource = test::TestSource;

juce::AudioBuffer<float> renderTake (juce::AudioSource& source, int blockSamples, int totalSamples)
{
    juce::AudioBuffer<float> take (2, totalSamples), block (2, blockSamples);
    for (int done = 0; done < totalSamples; done += blockSamples)
    {
        const int n = juce::jmin (blockSamples, totalSamples - done);
        block.clear();
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, n));
        for (int channel = 0; channel < 2; ++channel)
            take.copyFrom (channel, done, block, channel, 0, n);
    }
    return take;
}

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

/** An engine whose graph holds track "t1", pulled offline. */
class EngineGraph : public testing::Test
{
protected:
    static constexpr int blockSamples = 256;

    void SetUp() override { engine.initialiseGraph(); }
    void TearDown() override { engine.shutdown(); }

    void addTrack (GeneratedSource::Generator generator)
    {
        source = std::make_unique<GeneratedSource> (std::move (generator));
        engine.getGraph().addClipSource ("t1", "c1", source.get());
    }

    /** As a device start would. */
    void prepare() { engine.getOutputSource().prepareToPlay (blockSamples, rateHz); }

    /** Runs the clock from `fromSample`, as the transport will. */
    void play (int64_t fromSample = 0)
    {
        engine.getMasterClock().samplePosition = fromSample;
        engine.getPlaybackActivity().transportRunning = true;
    }

    juce::AudioBuffer<float> render (int totalSamples)
    {
        return renderTake (engine.getOutputSource(), blockSamples, totalSamples);
    }

    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<GeneratedSource> source;  // outlives the engine's graph, which points at it
    AudioEngine engine;
};

//==============================================================================
TEST_F (EngineGraph, TheTrackMixReachesTheOutputThroughPanGlueAndLimiter)
{
    struct Case
    {
        const char* name;
        float amplitude, pan, glue;
        bool limiter;
        float expectedLeft, expectedRight;
    };
    const Case cases[] = {
        { "a full-scale sine meets the limiter's ceiling", 1.0f, 0.0f, 0.0f, true, ceiling, ceiling },
        { "without the limiter full scale passes", 1.0f, 0.0f, 0.0f, false, 1.0f, 1.0f },
        { "half scale passes the limiter unchanged", 0.5f, 0.0f, 0.0f, true, 0.5f, 0.5f },
        { "the track's pan reaches the mix", 0.5f, -1.0f, 0.0f, true, 0.5f * sqrtTwo, 0.0f },
        { "the glue adds its 3 dB make-up below the threshold", 0.01f, 0.0f, 1.0f, true, 0.014125375f, 0.014125375f },
    };

    // A 1 kHz sine peaks exactly every 48 samples; the graph renders on the test's thread.
    float amplitude = 0.0f;
    addTrack ([&] (int64_t position, int) {
        return amplitude * (float) std::sin (juce::MathConstants<double>::twoPi * 1000.0 * (double) position / rateHz);
    });
    prepare();
    play();

    for (const auto& c : cases)
    {
        amplitude = c.amplitude;
        TrackEffectSettings panned;
        panned.pan = c.pan;
        engine.setTrackEffects ("t1", panned, ParameterChange::glide);
        engine.setMixGlueAmount (c.glue, ParameterChange::immediate);
        engine.setSafetyLimiterEnabled (c.limiter, ParameterChange::immediate);

        render (9600);  // pan ramp and glue settle
        float masterLeft = 0.0f, masterRight = 0.0f;
        engine.takeMasterPeaks (masterLeft, masterRight);

        const auto take = render (4800);
        engine.takeMasterPeaks (masterLeft, masterRight);
        EXPECT_NEAR (take.getMagnitude (0, 0, 4800), c.expectedLeft, 1.0e-5f) << c.name;
        EXPECT_NEAR (take.getMagnitude (1, 0, 4800), c.expectedRight, 1.0e-5f) << c.name;
        EXPECT_NEAR (masterLeft, c.expectedLeft, 1.0e-5f) << c.name;
        EXPECT_NEAR (masterRight, c.expectedRight, 1.0e-5f) << c.name;
    }
}

TEST_F (EngineGraph, NonFiniteTrackSamplesLeaveTheOutputAsSilence)
{
    addTrack ([] (int64_t position, int channel) {
        if (position >= 1000 && position < 1010)
            return std::numeric_limits<float>::quiet_NaN();
        if (position == 2000 && channel == 1)
            return std::numeric_limits<float>::infinity();
        return 0.25f;
    });
    prepare();
    play();

    for (const bool limiter : { true, false })
    {
        engine.setSafetyLimiterEnabled (limiter, ParameterChange::immediate);
        source->setNextReadPosition (0);
        const auto countBefore = engine.getNonFiniteOutputSampleCount();
        const auto take = render (4096);

        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < 4096; ++i)
                ASSERT_TRUE (std::isfinite (take.getSample (channel, i))) << limiter << " " << channel << " " << i;
        EXPECT_EQ (take.getMagnitude (0, 1000, 10), 0.0f) << limiter;
        EXPECT_EQ (take.getSample (1, 2000), 0.0f) << limiter;
        EXPECT_FLOAT_EQ (take.getSample (0, 3000), 0.25f) << limiter;  // the track plays on after the bad samples
        EXPECT_EQ (engine.getNonFiniteOutputSampleCount() - countBefore, 21u) << limiter;
    }
}

//==============================================================================
TEST_F (EngineGraph, AutomationReachesTheRenderAndALostLaneReturnsToTheStaticValue)
{
    addTrack ([] (int64_t, int) { return 0.5f; });
    TrackEffectSettings fullyRight;  // static
    fullyRight.pan = 1.0f;
    engine.setTrackEffects ("t1", fullyRight, ParameterChange::glide);

    // Silent up to 500 ms, -6 dB from 520 ms on. The clock starts at 1 s, so
    // a graph that ignored the clock's position would render silence.
    engine.setTrackAutomation ("t1", "level", lanePoints ({ { 0, -120 }, { 500, -120 }, { 520, -6.0206 }, { 1.0e6, -6.0206 } }));
    prepare();
    play (48000);

    // The first block after play takes the automated values at once.
    auto take = render (blockSamples);
    EXPECT_NEAR (take.getSample (1, 0), 0.25f * sqrtTwo, 1.0e-5f);
    EXPECT_NEAR (take.getSample (1, blockSamples - 1), 0.25f * sqrtTwo, 1.0e-5f);

    struct Step
    {
        const char* name;
        std::function<void()> edit;
        float left, right;
    };
    const Step steps[] = {
        { "a second lane joins: pan fully left, level kept",
          [&] { engine.setTrackAutomation ("t1", "pan", lanePoints ({ { 0, -1 }, { 1.0e6, -1 } })); }, 0.25f * sqrtTwo, 0.0f },
        { "one point removes the level lane: back to unity, pan kept",
          [&] { engine.setTrackAutomation ("t1", "level", lanePoints ({ { 0, -6 } })); }, 0.5f * sqrtTwo, 0.0f },
        { "an unknown lane name changes nothing",
          [&] { engine.setTrackAutomation ("t1", "Pan", lanePoints ({ { 0, 1 }, { 1, 1 } })); }, 0.5f * sqrtTwo, 0.0f },
        { "clearing returns the pan to its static value",
          [&] { engine.clearTrackAutomation ("t1"); }, 0.0f, 0.5f * sqrtTwo },
    };

    for (const auto& step : steps)
    {
        step.edit();
        take = render (4800);  // past the pan ramp and the level glide
        EXPECT_NEAR (take.getSample (0, 4799), step.left, 1.0e-4f) << step.name;
        EXPECT_NEAR (take.getSample (1, 4799), step.right, 1.0e-4f) << step.name;
    }

    // Three objects were replaced while playing: with no block in progress
    // between pulls each is freed at once, without waiting for the transport to stop.
    EXPECT_TRUE (engine.isPlaying());
    EXPECT_EQ (engine.getRetiredObjectCount(), 0u);
    engine.reclaimRetiredState();
    EXPECT_EQ (engine.getRetiredObjectCount(), 0u);
}

TEST_F (EngineGraph, BeatRepeatsSetBeforeADeviceRepeatAtTheDeviceRate)
{
    const auto input = GeneratedSource::sine (37.3, 0.4f, rateHz);
    addTrack (input);

    // Beats 1..3 at 120 bpm with eighths: [24000, 72000) at 48 kHz, a 12000-sample
    // segment looping every 11968 samples. Installed before any device (at
    // 44100 Hz), then rebuilt as the device open does.
    engine.setTrackBeatRepeats ("t1", { BeatRepeatRegion { "r1", 1.0, 2.0, "1/8" } }, 120.0);
    prepare();
    engine.rebuildBeatRepeatSchedules();
    play();
    EXPECT_EQ (engine.getRetiredObjectCount(), 0u) << "the schedule built at 44100 Hz is freed once no block holds it";

    const auto take = render (80000);
    const auto mismatch = [&] (int from, int to, const std::function<float (int)>& expected) {
        for (int t = from; t < to; ++t)
            if (std::abs (take.getSample (0, t) - expected (t)) > 1.0e-6f)
                return t;
        return -1;
    };
    EXPECT_EQ (mismatch (0, 24000, [&] (int t) { return input (t, 0); }), -1) << "before the region";
    EXPECT_EQ (mismatch (36000, 36000 + 11936, [&] (int t) { return input (t - 11968, 0); }), -1) << "first repeat";
    EXPECT_EQ (mismatch (47968, 72000, [&] (int t) { return take.getSample (0, t - 11968); }), -1) << "the loop";
    EXPECT_EQ (mismatch (72000, 80000, [&] (int t) { return input (t, 0); }), -1) << "after the region";

    // Pruned away: the region passes the track through again.
    engine.pruneTrackBeatRepeats ({ "t2" });
    source->setNextReadPosition (24000);
    play (24000);
    const auto again = render (24000);
    for (int i = 0; i < 24000; i += 997)
        EXPECT_NEAR (again.getSample (0, i), input (24000 + i, 0), 1.0e-6f) << i;
}

TEST_F (EngineGraph, ADelayTimeAppliesAtOnceOnlyWhileStopped)
{
    addTrack ([] (int64_t position, int) { return position == 0 || position == 24000 ? 0.5f : 0.0f; });
    TrackEffectSettings delayOnly;
    delayOnly.sends = { 0.0f, 1.0f };
    engine.setTrackEffects ("t1", delayOnly, ParameterChange::glide);
    prepare();

    const auto echoAfter = [] (const juce::AudioBuffer<float>& take, int impulse) {
        int loudest = impulse + 1;
        for (int i = impulse + 1; i < juce::jmin (impulse + 12000, take.getNumSamples()); ++i)
            if (std::abs (take.getSample (0, i)) > std::abs (take.getSample (0, loudest)))
                loudest = i;
        return loudest - impulse;
    };

    engine.setDelayParameters (100.0, 0.0f, 1.0f, 1.0f, ParameterChange::immediate);  // stopped: 4800 samples from the next block
    play();
    const auto first = render (24000);
    engine.setDelayParameters (200.0, 0.0f, 1.0f, 1.0f, ParameterChange::immediate);  // playing: the echoes keep their spacing
    const auto second = render (24000);

    EXPECT_NEAR (echoAfter (first, 0), 4800, 2);
    EXPECT_NEAR (echoAfter (second, 0), 4800, 2);
}

//==============================================================================
class MasterClock : public testing::Test
{
protected:
    void SetUp() override
    {
        clock.prepareToPlay (256, rateHz);
        activity.transportRunning = true;
    }

    std::function<float (int64_t position)> mixValue = [] (int64_t position) { return 0.001f * (float) (position + 1); };
    PlaybackActivity activity;
    GeneratedSource mix { [this] (int64_t position, int) { return mixValue (position); } };
    MasterClockSource clock { activity, &mix };
};

TEST_F (MasterClock, AClosedGateFadesOverTwoHundredFortySamplesThenHoldsTheClock)
{
    mixValue = [] (int64_t) { return 0.5f; };
    clock.gateTarget = 0.0f;
    auto take = renderTake (clock, 256, 512);

    for (int i = 0; i < 240; ++i)
        ASSERT_FLOAT_EQ (take.getSample (1, i), 0.5f * (float) (239 - i) / 240.0f) << i;
    EXPECT_EQ (take.getMagnitude (0, 239, 273), 0.0f);
    EXPECT_TRUE (clock.gateFadeComplete.load());
    EXPECT_EQ (clock.samplePosition.load(), 256) << "the held block does not move the clock";

    clock.gateTarget = 1.0f;
    take = renderTake (clock, 256, 256);
    EXPECT_FALSE (clock.gateFadeComplete.load());
    EXPECT_FLOAT_EQ (take.getSample (0, 0), 0.5f / 240.0f);
    EXPECT_FLOAT_EQ (take.getSample (0, 239), 0.5f);
    EXPECT_EQ (clock.samplePosition.load(), 512);
}

TEST_F (MasterClock, AScrubBurstWhileStoppedPlaysBackwardsWithFadesAndLeavesThePosition)
{
    activity.transportRunning = false;
    clock.samplePosition = 5000;
    clock.requestScrubBurst (2160, -1);  // 45 ms
    const auto take = renderTake (clock, 256, 2560);

    // Each block plays its share of the mix reversed: block b pulls mix
    // positions 256 b .. 256 b + n - 1, where the mix's value is 0.001 (position + 1).
    for (int i = 0; i < 2560; ++i)
    {
        const int block = i / 256, offset = i % 256;
        const int n = juce::jmin (256, 2160 - block * 256);
        float expected = 0.0f;
        if (offset < n)
        {
            const float fade = juce::jmin (1.0f, (float) (i + 1) / 32.0f, (float) (2160 - i) / 32.0f);
            expected = 0.001f * (float) (block * 256 + n - offset) * fade;
        }
        ASSERT_NEAR (take.getSample (0, i), expected, 1.0e-5f) << i;
    }
    EXPECT_EQ (clock.samplePosition.load(), 5000);
}

//==============================================================================
/** A tone track on the engine of the run's JACK server; the tone is the
    graph's clip source, and the fixture's shutdown takes it out of the graph. */
class JackEngineGraph : public test::JackEngineFixture
{
protected:
    GeneratedSource tone { GeneratedSource::sine (440.0, 0.5f, rateHz) };
};

TEST_F (JackEngineGraph, TheDeviceRendersAFullyLoadedTrackWithoutAllocating)
{
    ASSERT_EQ (engine.openOutputDevice ("JACK", "system"), "");
    ASSERT_TRUE (waitForBlocks (5));

    // Every stage busy: effects, automation (so sub-blocks), beat repeat, sends, glue.
    engine.getGraph().addClipSource ("t1", "c1", &tone);
    TrackEffectSettings everyEffect;
    everyEffect.tone = { 3.0f, -2.0f, 4.0f, 0.2f };
    everyEffect.levelerAmount = 0.5f;
    everyEffect.punchAmount = 0.5f;
    everyEffect.saturation = { 0.4f, 0.5f };
    everyEffect.bitCrusher = { 0.5f, 10, 0.2f, 0.3f };
    everyEffect.sends = { 0.4f, 0.4f };
    engine.setTrackEffects ("t1", everyEffect, ParameterChange::immediate);
    engine.setReverbParameters (0.6f, 0.5f, 0.5f, 0.5f, ParameterChange::immediate);
    engine.setDelayParameters (125.0, 0.5f, 0.5f, 0.5f, ParameterChange::immediate);
    engine.setMixGlueAmount (0.7f, ParameterChange::immediate);
    engine.setTrackAutomation ("t1", "level", lanePoints ({ { 0, -3 }, { 1.0e7, -9 } }));
    engine.setTrackAutomation ("t1", "pan", lanePoints ({ { 0, -0.5 }, { 1.0e7, 0.5 } }));
    engine.setTrackBeatRepeats ("t1", { BeatRepeatRegion { "r1", 0.0, 1.0e5, "1/16" } }, 120.0);
    engine.getPlaybackActivity().transportRunning = true;
    ASSERT_TRUE (waitForBlocks (20));

    std::vector<TrackLevel> levels;
    engine.getTrackLevels (levels);
    ASSERT_EQ (levels.size(), 1u);
    EXPECT_EQ (levels[0].trackId, "t1");
    EXPECT_GT (levels[0].peakL, 0.05f);
    EXPECT_GT (levels[0].peakR, 0.05f);

    if (! test::AudioThreadAllocations::isAvailable())
        GTEST_SKIP() << "this build has no allocator hooks";

    test::AudioThreadAllocations::watch (engine.getAudioCallbackThreadId());
    const bool rendered = waitForBlocks (300);
    test::AudioThreadAllocations::stopWatching();

    ASSERT_TRUE (rendered);
    EXPECT_EQ (test::AudioThreadAllocations::allocations(), 0);
    EXPECT_EQ (test::AudioThreadAllocations::frees(), 0);

    float masterLeft = 0.0f, masterRight = 0.0f;
    engine.takeMasterPeaks (masterLeft, masterRight);
    EXPECT_GT (masterLeft, 0.01f);
    EXPECT_LE (masterLeft, ceiling);
}

} // namespace
} // namespace quorvalen
