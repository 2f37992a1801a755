// The count-in as it reaches a JACK output device: the clicks of every beat,
// a beat apart to the sample, while the transport stands still, and silence
// once the count-in has run out.
#include "engine/JackEngineFixture.h"
#include "engine/JackTestSupport.h"
#include "engine/MetronomeClick.h"
#include "support/BackendProcess.h"

#include <gtest/gtest.h>
#include <cmath>
#include <vector>

namespace quorvalen
{
namespace
{
constexpr double bpm = 480.0;  // a beat every 125 ms
constexpr int beats = 4;
constexpr int captureFrames = 48000 * 8;

/** Index of the first sample that is not silent, or -1. */
int64_t firstSound (const std::vector<float>& samples, size_t from = 0)
{
    for (size_t k = from; k < samples.size(); ++k)
        if (samples[k] != 0.0f)
            return (int64_t) k;
    return -1;
}

class CountInOnDevice : public testing::Test
{
protected:
    void SetUp() override
    {
        if (test::BackendProcess::jackServerName().empty())
            GTEST_SKIP() << "no JACK server configured for this run";
        ASSERT_TRUE (output.isOpen());
        test::openOnJackClient (engine, output.name());
    }

    void TearDown() override { engine.shutdown(); }

    /** Everything the device plays until the count-in is over and `tailBlocks`
        more blocks have gone out. */
    bool captureCountIn (int tailBlocks)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + 20000;
        while (engine.isCountInActive())
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;
            test::waitForDeviceBlocks (engine, 1);
            output.takeCaptured (left, right);
        }
        const bool tailPlayed = test::waitForDeviceBlocks (engine, tailBlocks);
        output.takeCaptured (left, right);
        return tailPlayed;
    }

    juce::ScopedJuceInitialiser_GUI juceInit;
    test::FakeJackOutput output { test::FakeJackOutput::uniqueName ("countin"), captureFrames };
    AudioEngine engine;
    std::vector<float> left, right;
};

/** Where each click of a take begins, checking that each is the reference
    click sample for sample on both channels with silence between; empty when
    the take holds anything else. */
std::vector<int64_t> clickStarts (const std::vector<float>& left, const std::vector<float>& right,
                                  const std::vector<float>& click)
{
    const auto lead = firstSound (click);
    std::vector<int64_t> starts;
    for (auto onset = firstSound (left); onset >= 0; onset = firstSound (left, (size_t) (starts.back() + (int64_t) click.size())))
    {
        const auto start = onset - lead;
        if (start < 0 || start + (int64_t) click.size() > (int64_t) left.size())
            return {};
        for (size_t k = 0; k < click.size(); ++k)
            if (std::abs (left[(size_t) start + k] - click[k]) > 1.0e-6f || std::abs (right[(size_t) start + k] - click[k]) > 1.0e-6f)
                return {};
        starts.push_back (start);
    }
    return starts;
}

TEST_F (CountInOnDevice, ClicksEveryBeatToTheSampleThenFallsSilent)
{
    const double rateHz = engine.getMasterClock().getSampleRateHz();
    ASSERT_GT (rateHz, 0.0);
    engine.setBpm (bpm);
    engine.setMetronomeEnabled (true);
    ASSERT_TRUE (test::waitForDeviceBlocks (engine, 2));
    output.takeCaptured (left, right);
    ASSERT_EQ (firstSound (left), -1) << "the metronome clicks only while something counts";

    MetronomeClick reference;
    reference.build (rateHz);
    const auto& click = reference.getClickSamples();
    ASSERT_GE (firstSound (click), 0);
    const auto beatSamples = (int64_t) (60.0 / bpm * rateHz);

    // A JACK cycle the loaded machine misses (an xrun) drops a block from what
    // the output hears, so the count-in is taken again until one take plays
    // exactly `beats` whole clicks a beat apart and then falls silent.
    bool wholeTake = false;
    for (int take = 0; take < 8 && ! wholeTake; ++take)
    {
        output.takeCaptured (left, right);
        left.clear();
        right.clear();
        const auto droppedBefore = output.getDroppedFrames();
        engine.startCountIn (beats);
        ASSERT_TRUE (engine.isCountInActive());
        ASSERT_TRUE (captureCountIn (20));
        EXPECT_FALSE (engine.isCountInActive());
        EXPECT_EQ (engine.getCountInRemainingMs(), 0.0);

        // A lost cycle inside a click cuts it, and frames the capture could
        // not keep leave a gap: such a take is measured again.
        const auto starts = clickStarts (left, right, click);
        if (starts.size() != (size_t) beats || output.getDroppedFrames() != droppedBefore)
            continue;
        ASSERT_GE ((int64_t) left.size() - starts.back(), beatSamples) << "silence after the last beat is checked";
        wholeTake = true;
        for (size_t b = 1; b < starts.size(); ++b)
        {
            const auto spacing = starts[b] - starts[b - 1];
            EXPECT_LE (spacing, beatSamples);
            wholeTake = wholeTake && spacing == beatSamples;
        }
    }
    EXPECT_TRUE (wholeTake) << "no take played the count-in whole";
}

} // namespace
} // namespace quorvalen
