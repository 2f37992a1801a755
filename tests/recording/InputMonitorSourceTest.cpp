// The monitored input between the input and output devices' threads, driven
// here from one thread: the FIFO's size, the backlog cut, the channel layout,
// and that switching the monitor off or on never lets older input play.
#include "recording/InputMonitorSource.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <numeric>
#include <vector>

namespace quorvalen
{
namespace
{
constexpr double rateHz = 48000.0;

/** 1, 2, 3, ... from `first`: every sample tells where in the input it came from, and none is silence. */
std::vector<float> ramp (int numSamples, float first = 1.0f)
{
    std::vector<float> values ((size_t) numSamples);
    std::iota (values.begin(), values.end(), first);
    return values;
}

void pushMono (InputMonitorSource& source, const std::vector<float>& samples)
{
    const float* channels[] = { samples.data() };
    source.push (channels, 1, (int) samples.size());
}

class InputMonitorSources : public testing::Test
{
protected:
    InputMonitorSources()
    {
        source.prepareToPlay (256, rateHz);
        source.setActive (true);
    }

    /** One output block of `numSamples`, two channels unless told otherwise. */
    juce::AudioBuffer<float> play (int numSamples, int channels = 2)
    {
        juce::AudioBuffer<float> block (channels, numSamples);
        block.clear();
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, numSamples));
        return block;
    }

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    InputMonitorSource source;
};

struct SizeCase
{
    const char* name;
    double rateHz;
    int fifoSamples;
};

class InputMonitorFifoSize : public testing::TestWithParam<SizeCase>
{
};

TEST_P (InputMonitorFifoSize, HoldsAQuarterSecondOfAtLeast1024Samples)
{
    InputMonitorSource source;
    source.prepareToPlay (512, GetParam().rateHz);
    EXPECT_EQ (source.getFifoSizeSamples(), GetParam().fifoSamples);
}

INSTANTIATE_TEST_SUITE_P (Rates, InputMonitorFifoSize,
                          testing::Values (SizeCase { "at48kHz", 48000.0, 12000 },
                                           SizeCase { "at44k1Hz", 44100.0, 11025 },
                                           SizeCase { "withoutARateAsAt48kHz", 0.0, 12000 },
                                           SizeCase { "slowDeviceKeeps1024", 2000.0, 1024 },
                                           SizeCase { "at384kHzWhatTheStorageHolds", 384000.0,
                                                      InputMonitorSource::capacitySamples }),
                          test::rowName);

struct BacklogCase
{
    const char* name;
    int bufferedSamples;
    int blockSamples;
    float firstPlayed;  // the ramp's value at the first played sample
};

class InputMonitorBacklog : public InputMonitorSources, public testing::WithParamInterface<BacklogCase>
{
};

// At 48 kHz the backlog allowed is 0.12 s (5760 samples) or two blocks, whichever is more.
TEST_P (InputMonitorBacklog, CutsABacklogBeyondItsAllowanceToOneBlock)
{
    const auto& row = GetParam();
    pushMono (source, ramp (row.bufferedSamples));

    const auto block = play (row.blockSamples);
    for (int i = 0; i < row.blockSamples; ++i)
        ASSERT_EQ (block.getSample (0, i), row.firstPlayed + (float) i) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P (Backlogs, InputMonitorBacklog,
                          testing::Values (BacklogCase { "atTheAllowancePlaysTheOldest", 5760, 256, 1.0f },
                                           BacklogCase { "aboveItKeepsTheNewestBlock", 5761, 256, 5506.0f },
                                           BacklogCase { "twoLongBlocksArePlayedInFull", 8192, 4096, 1.0f },
                                           BacklogCase { "aboveTwoLongBlocksKeepsOne", 8193, 4096, 4098.0f }),
                          test::rowName);

TEST_F (InputMonitorSources, PlaysMonoOnEveryChannelAndLeavesWhatTheInputLacksSilent)
{
    pushMono (source, ramp (100));

    // A region inside a larger buffer, three channels: only the region is written.
    juce::AudioBuffer<float> buffer (3, 300);
    for (int channel = 0; channel < 3; ++channel)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (channel), 9.0f, 300);
    source.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 16, 256));

    for (int channel = 0; channel < 3; ++channel)
    {
        EXPECT_EQ (buffer.getSample (channel, 15), 9.0f) << "before the region, channel " << channel;
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ (buffer.getSample (channel, 16 + i), 1.0f + (float) i) << "channel " << channel << " sample " << i;
        for (int i = 100; i < 256; ++i)
            ASSERT_EQ (buffer.getSample (channel, 16 + i), 0.0f) << "channel " << channel << " sample " << i;
        EXPECT_EQ (buffer.getSample (channel, 272), 9.0f) << "after the region, channel " << channel;
    }
}

TEST_F (InputMonitorSources, KeepsStereoChannelsApartAndLosesWhatOverflowsTheFifo)
{
    // Half a FIFO more than it holds; the left and right channels differ in sign.
    const auto left = ramp (12500);
    auto right = left;
    for (auto& sample : right)
        sample = -sample;
    const float* channels[] = { left.data(), right.data() };
    source.push (channels, 2, 12500);

    // Blocks so long that the backlog rule keeps everything.
    const auto first = play (8192, 3);
    const auto second = play (8192, 3);
    EXPECT_EQ (first.getSample (0, 0), 1.0f);
    EXPECT_EQ (first.getSample (1, 0), -1.0f);
    EXPECT_EQ (first.getSample (2, 0), -1.0f) << "a third output channel takes the second";
    EXPECT_EQ (second.getSample (0, 0), 8193.0f);
    EXPECT_EQ (second.getSample (0, 12000 - 8192 - 1), 12000.0f) << "the last sample the FIFO held";
    EXPECT_EQ (second.getSample (0, 12000 - 8192), 0.0f) << "what did not fit was played anyway";
}

TEST_F (InputMonitorSources, BuffersNothingWhileOffAndNeverPlaysInputFromBeforeASwitch)
{
    source.setActive (false);
    EXPECT_FALSE (source.isActive());
    pushMono (source, ramp (512));
    source.setActive (true);
    EXPECT_EQ (play (256).getMagnitude (0, 256), 0.0f) << "input pushed while off was kept";

    // Old input still buffered when the monitor goes off and on again before
    // the output runs: only what came after the switch plays.
    pushMono (source, ramp (512, 1000.0f));
    source.setActive (false);
    EXPECT_EQ (play (256).getMagnitude (0, 256), 0.0f) << "an inactive monitor played";
    pushMono (source, ramp (512, 2000.0f));
    source.setActive (true);
    pushMono (source, ramp (512, 3000.0f));
    source.setActive (false);
    source.setActive (true);
    pushMono (source, ramp (300, 5000.0f));
    const auto block = play (256);
    EXPECT_EQ (block.getSample (0, 0), 5000.0f);
    EXPECT_EQ (block.getSample (1, 255), 5255.0f);

    // A device restart drops what was buffered too.
    pushMono (source, ramp (512));
    source.releaseResources();
    EXPECT_EQ (play (256).getMagnitude (0, 256), 0.0f) << "buffered input survived a device stop";
    pushMono (source, ramp (512));
    source.prepareToPlay (256, rateHz);
    EXPECT_EQ (play (256).getMagnitude (0, 256), 0.0f) << "buffered input survived a device start";
}

} // namespace
} // namespace quorvalen
