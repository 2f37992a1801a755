#include "PreviewTestFixture.h"
#include "core/ThreadJoins.h"
#include "engine/WarpStretcher.h"
#include "support/ParamNames.h"
#include "support/ReturnsPromptly.h"

namespace quorvalen
{
namespace
{
using test::OfflinePreview;

constexpr int edgeRampSamples = 32;
constexpr int regionSamples = 24000;  // 0.5 s

juce::Array<juce::var> envelopePoints (std::initializer_list<std::pair<double, double>> points)
{
    juce::Array<juce::var> array;
    for (const auto& [timeMs, gain] : points)
    {
        auto point = std::make_unique<juce::DynamicObject>();
        point->setProperty ("timeMs", timeMs);
        point->setProperty ("gain", gain);
        array.add (juce::var (point.release()));
    }
    return array;
}

//==============================================================================
enum class Stop { brake, backspin };

struct StopCase
{
    const char* name;
    Stop first;
    Stop second;
    double secondSeconds;
    bool expectBrake, expectBackspin;
};

class PreviewStops : public OfflinePreview, public testing::WithParamInterface<StopCase>
{
protected:
    void set (Stop kind, double seconds)
    {
        if (kind == Stop::brake)
            ASSERT_TRUE (player.setBrake (seconds, 2.0));
        else
            ASSERT_TRUE (player.setBackspin (seconds, 6.0, 3.0));
    }
};

TEST_P (PreviewStops, BrakeAndBackspinReplaceEachOther)
{
    const auto& row = GetParam();
    ASSERT_TRUE (player.load (writeRamp ("ramp.wav", regionSamples), 0.0, 0.0, nullptr));
    set (row.first, 0.1);
    set (row.second, row.secondSeconds);
    EXPECT_EQ (player.hasBrake(), row.expectBrake);
    EXPECT_EQ (player.hasBackspin(), row.expectBackspin);

    // What is heard: the region's tail is the stop that is left. A brake
    // falls from the ramp to a halt going forwards, a backspin runs back
    // down it: after the stop's first tenth, the brake still rises and the
    // backspin falls.
    player.play();
    std::vector<float> out[2];
    render (regionSamples, out);
    const auto stopStart = (size_t) (regionSamples - 4800);  // 0.1 s
    const auto a = out[0][stopStart + 500], b = out[0][stopStart + 600];
    EXPECT_EQ (out[0][1000], rampValue (1000, 0)) << "before the stop the ramp plays unchanged";
    if (row.expectBrake)
    {
        EXPECT_GT (b, a);
    }
    if (row.expectBackspin)
    {
        EXPECT_LT (b, a);
    }
}

INSTANTIATE_TEST_SUITE_P (Stops, PreviewStops,
                          testing::Values (StopCase { "BackspinReplacesABrake", Stop::brake, Stop::backspin, 0.1, false, true },
                                           StopCase { "BrakeReplacesABackspin", Stop::backspin, Stop::brake, 0.1, true, false },
                                           StopCase { "BackspinOffLeavesTheBrake", Stop::brake, Stop::backspin, 0.0, true, false },
                                           StopCase { "BrakeOffLeavesTheBackspin", Stop::backspin, Stop::brake, 0.0, false, true }),
                          test::rowName);

//==============================================================================
TEST_F (OfflinePreview, EnvelopeOfFewerThanTwoPointsIsRemoved)
{
    ASSERT_TRUE (player.load (writeRamp ("ramp.wav", regionSamples), 0.0, 0.0, nullptr));

    // Half gain throughout: every sample of the region at half.
    ASSERT_TRUE (player.setEnvelope (envelopePoints ({ { 0.0, 0.5 }, { 500.0, 0.5 } })));
    EXPECT_TRUE (player.hasEnvelope());
    player.play();
    std::vector<float> halved[2];
    render (4800, halved);
    for (int k = edgeRampSamples; k < 4800; ++k)
        ASSERT_NEAR (halved[0][(size_t) k], 0.5f * rampValue (k, 0), 1.0e-6f) << k;

    // One point of gain 0 would silence the region if it were used.
    player.stop();
    ASSERT_TRUE (player.setEnvelope (envelopePoints ({ { 0.0, 0.0 } })));
    EXPECT_FALSE (player.hasEnvelope());
    player.play();
    std::vector<float> plain[2];
    render (4800, plain);
    for (int k = edgeRampSamples; k < 4800; ++k)
        ASSERT_EQ (plain[0][(size_t) k], rampValue (k, 0)) << k;
}

TEST_F (OfflinePreview, ReversedRegionPlaysTheRampBackwards)
{
    ASSERT_TRUE (player.load (writeRamp ("ramp.wav", 48000), 250.0, 500.0, nullptr));
    ASSERT_TRUE (player.setReversed (true));
    EXPECT_TRUE (player.isReversed());
    player.play();

    std::vector<float> out[2];
    render (regionSamples + 2 * blockSamples, out);
    const int64_t inPoint = 12000;
    for (int c = 0; c < 2; ++c)
        for (int k = edgeRampSamples; k < regionSamples - edgeRampSamples; ++k)
            ASSERT_EQ (out[c][(size_t) k], rampValue (inPoint + regionSamples - 1 - k, c)) << c << " " << k;
    EXPECT_TRUE (player.hasStreamFinished());
}

//==============================================================================
TEST_F (OfflinePreview, WarpChangesRetuneOrRebuildTheStretcher)
{
    ASSERT_TRUE (player.load (writeRamp ("ramp.wav", 48000), 0.0, 0.0, nullptr, { true, WarpMode::rhythmic, {}, {}, {} }));
    const auto* built = player.getStretcher();
    ASSERT_NE (built, nullptr);

    // Ratio and pitch change in place.
    ASSERT_TRUE (player.setWarp ({ {}, {}, 1.5, 12.0, {} }));
    EXPECT_EQ (player.getStretcher(), built);
    EXPECT_DOUBLE_EQ (built->tempoRatio.load(), 1.5);
    EXPECT_DOUBLE_EQ (built->pitchScale.load(), 2.0);
    EXPECT_DOUBLE_EQ (player.getEffectiveTempoRatio(), 1.5);

    // A new mode is a new stretcher; its ratio is what the change asks for.
    ASSERT_TRUE (player.setWarp ({ {}, WarpMode::tonal, 2.0, {}, {} }));
    EXPECT_NE (player.getStretcher(), nullptr);
    EXPECT_NE (player.getStretcher(), built);
    EXPECT_EQ (player.getWarpMode(), WarpMode::tonal);
    EXPECT_DOUBLE_EQ (player.getEffectiveTempoRatio(), 2.0);

    // The file position stays where it was when the ratio changes.
    player.seek (400.0);
    ASSERT_TRUE (player.setWarp ({ {}, {}, 0.5, {}, {} }));
    EXPECT_NEAR (player.getPositionMs(), 400.0, 0.1);

    ASSERT_TRUE (player.setWarp ({ false, {}, {}, {}, {} }));
    EXPECT_EQ (player.getStretcher(), nullptr);
    EXPECT_DOUBLE_EQ (player.getEffectiveTempoRatio(), 1.0);

    // More channels than a stretcher takes: refused, the preview unchanged.
    ASSERT_TRUE (player.load (writeRamp ("wide.wav", 4800, 10), 0.0, 0.0, nullptr));
    EXPECT_FALSE (player.setWarp ({ true, {}, {}, {}, {} }));
    EXPECT_EQ (player.getStretcher(), nullptr);
    EXPECT_TRUE (player.isLoaded());
}

/** Runs the message loop until the pool has no job left and their results have been delivered. */
void settleWarpBuilds (juce::ThreadPool& pool)
{
    const auto deadline = juce::Time::getMillisecondCounter() + 20000;
    while (pool.getNumJobs() > 0 && juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
}

// A stretcher takes about a quarter second to build (more in a sanitised build):
// the message thread hands that to the pool and goes on, the preview playing as it was.
TEST_F (OfflinePreview, WarpChangesOnAPoolLandWhenBuiltAndTheLatestWins)
{
    JoiningThreadPool pool { 1 };
    const auto ramp = writeRamp ("ramp.wav", 48000);
    const auto readFrom = [this] (const juce::File& file)
    { return std::unique_ptr<juce::AudioFormatReader> (formats.createReaderFor (file)); };
    PreviewPlayer pooled { mixer, scheduler, activity, readFrom, &pool };
    ASSERT_TRUE (pooled.load (ramp, 0.0, 0.0, nullptr));
    pooled.seek (400.0);

    // Warp on, another mode while that is built, then a retune: one stretcher
    // lands, in the last mode, retuned, at the same file position.
    EXPECT_TRUE (test::returnsPromptly ("switching warp on", [&] { ASSERT_TRUE (pooled.setWarp ({ true, WarpMode::rhythmic, 2.0, {}, {} })); }));
    EXPECT_TRUE (pooled.isWarpBuildPending());
    EXPECT_EQ (pooled.getStretcher(), nullptr) << "it plays unwarped until the stretcher is there";
    EXPECT_DOUBLE_EQ (pooled.getEffectiveTempoRatio(), 1.0);
    EXPECT_TRUE (test::returnsPromptly ("changing the mode", [&] { ASSERT_TRUE (pooled.setWarp ({ {}, WarpMode::tonal, 2.0, {}, {} })); }));
    ASSERT_TRUE (pooled.setWarp ({ {}, {}, 1.5, 12.0, {} }));
    settleWarpBuilds (pool);
    EXPECT_FALSE (pooled.isWarpBuildPending());
    ASSERT_NE (pooled.getStretcher(), nullptr);
    EXPECT_EQ (pooled.getWarpMode(), WarpMode::tonal);
    EXPECT_DOUBLE_EQ (pooled.getStretcher()->tempoRatio.load(), 1.5);
    EXPECT_DOUBLE_EQ (pooled.getStretcher()->pitchScale.load(), 2.0);
    EXPECT_NEAR (pooled.getPositionMs(), 400.0, 0.1);

    // Switched off, or unloaded, before its build lands: nothing is installed.
    ASSERT_TRUE (pooled.setWarp ({ {}, WarpMode::complex, {}, {}, {} }));
    ASSERT_TRUE (pooled.setWarp ({ false, {}, {}, {}, {} }));
    settleWarpBuilds (pool);
    EXPECT_EQ (pooled.getStretcher(), nullptr);
    EXPECT_FALSE (pooled.isWarpBuildPending());

    ASSERT_TRUE (pooled.setWarp ({ true, {}, {}, {}, {} }));
    pooled.unload();
    ASSERT_TRUE (pooled.load (ramp, 0.0, 0.0, nullptr));
    settleWarpBuilds (pool);
    EXPECT_EQ (pooled.getStretcher(), nullptr) << "a build for the file before reached the one loaded now";

    // A player gone before its build lands is not reached (the sanitizer sees to that).
    {
        PreviewPlayer shortLived { mixer, scheduler, activity, readFrom, &pool };
        ASSERT_TRUE (shortLived.load (ramp, 0.0, 0.0, nullptr));
        ASSERT_TRUE (shortLived.setWarp ({ true, {}, {}, {}, {} }));
    }
    settleWarpBuilds (pool);
}

} // namespace
} // namespace quorvalen
