// The capture tap's callback driven directly, as the input device would, with
// writer FIFOs the test reads back: channel choice, gain, peaks, the length
// cap, refused blocks, the clock history, the device's reports, and a
// callback that neither allocates nor locks.
#include "recording/InputCaptureTap.h"

#include "CaptureFifoDrain.h"
#include "engine/AudioThreadAllocations.h"
#include "engine/AudioThreadLocks.h"
#include "recording/InputMonitorSource.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace quorvalen
{
namespace
{
/** A device input whose channels differ: channel c holds (c + 1) / 10 with the
    sign alternating, so each channel has its own peak, and a peak taken from
    the maximum alone would be half of one taken from both signs. */
juce::AudioBuffer<float> distinctChannels (int channels, int numSamples)
{
    juce::AudioBuffer<float> input (channels, numSamples);
    // Even samples carry the full negative value and odd ones half of it, positive: channel 1 runs
    // -0.2, 0.1, -0.2 and so on, with a peak of 0.2. A one-sample input holds only the negative
    // value.
    for (int channel = 0; channel < channels; ++channel)
        for (int i = 0; i < numSamples; ++i)
            input.setSample (channel, i, (float) (channel + 1) * 0.1f * (i % 2 == 0 ? -1.0f : 0.5f));
    return input;
}

// Holds a started tap with no FIFO and no monitor. A test attaches a FIFO, runs blocks on its own
// thread, then calls finishFifo and compares `captured` with its input. Counters and peaks live in
// the tap and outlast a change of FIFO.
class CaptureTap : public testing::Test
{
protected:
    CaptureTap() { tap.audioDeviceAboutToStart (nullptr); }

    ~CaptureTap() override { tap.setWriterFifo (nullptr); }

    /** A fresh FIFO of `fifoSamples` attached to the tap; `captured` starts empty. */
    void attachFifo (int channels, int fifoSamples)
    {
        // Detaching comes first so that the tap has let go before `fifo` is replaced. The tap's
        // counters are left alone, so drops add up over several FIFOs unless the test calls
        // resetCounters.
        tap.setWriterFifo (nullptr);
        fifo = std::make_shared<CaptureFifo> (channels, fifoSamples);
        captured = {};
        tap.setWriterFifo (fifo);
    }

    /** Detaches the FIFO and reads all it holds into `captured`. */
    void finishFifo()
    {
        // Needs an earlier attachFifo, since `fifo` is dereferenced. Blocks run after this are no
        // longer recorded until another FIFO is attached.
        tap.setWriterFifo (nullptr);
        test::drainFifo (*fifo, captured);
    }

    // Plays the part of the device for one callback, reading `input` from `startSample` on, so a
    // long buffer can be fed in pieces. The range must lie within the buffer.
    void runBlock (const juce::AudioBuffer<float>& input, int startSample, int numSamples)
    {
        // Room for eight channels, so `input` may have no more. Entries past its channel count
        // stay null.
        const float* inputs[8] = {};
        for (int channel = 0; channel < input.getNumChannels(); ++channel)
            inputs[channel] = input.getReadPointer (channel, startSample);
        float* outputs[] = { output.getWritePointer (0) };
        tap.audioDeviceIOCallbackWithContext (inputs, input.getNumChannels(), outputs, 1, numSamples, {});
    }

    void runBlock (const juce::AudioBuffer<float>& input) { runBlock (input, 0, input.getNumSamples()); }

    // Declared first so that it is destroyed last, after the tap and the buffers.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    test::CapturedAudio captured;
    std::shared_ptr<CaptureFifo> fifo;
    juce::AudioBuffer<float> output { 1, 8192 };
    InputCaptureTap tap;
};

struct WordCase
{
    const char* name;
    // The expected word is first * 256 + count, once both have been brought into range.
    int first, count, word;
};

class CaptureTapChannelWord : public testing::TestWithParam<WordCase>
{
};

TEST_P (CaptureTapChannelWord, PacksTheFirstChannelAboveAOneOrTwoChannelCount)
{
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    InputCaptureTap tap;
    // Read before any selection is made: 0 * 256 + 1.
    EXPECT_EQ (tap.getChannelWord(), 1) << "channel 0 alone at construction";
    tap.setChannelSelection (GetParam().first, GetParam().count);
    EXPECT_EQ (tap.getChannelWord(), GetParam().word);
}

// In order: 1 * 256 + 2 = 258; a count of 0 is raised to 1, giving 2 * 256 + 1 = 513; a count of 5
// is cut to 2; a first channel of -3 becomes 0, leaving just the count of 1.
INSTANTIATE_TEST_SUITE_P (Selections, CaptureTapChannelWord,
                          testing::Values (WordCase { "secondPair", 1, 2, 258 },
                                           WordCase { "noCountMeansMono", 2, 0, 513 },
                                           WordCase { "moreThanTwoMeansTwo", 0, 5, 2 },
                                           WordCase { "negativeFirstMeansChannelZero", -3, 1, 1 }),
                          test::rowName);

struct ChoiceCase
{
    const char* name;
    int first, count, deviceInputs;
    int recordedLeft, recordedRight;  // device channels that reach the writer's two channels
};

// Joins the fixture with a parameter, so every row starts from its own freshly started tap.
class CaptureTapChannelChoice : public CaptureTap, public testing::WithParamInterface<ChoiceCase>
{
};

TEST_P (CaptureTapChannelChoice, RecordsOnlyChannelsTheDeviceHasAndMonoOnBothSides)
{
    const auto& row = GetParam();
    tap.setChannelSelection (row.first, row.count);
    attachFifo (2, 4096);
    const auto input = distinctChannels (row.deviceInputs, 64);
    runBlock (input);
    finishFifo();

    // Detaching the FIFO does not clear the peaks, so they can still be taken here. With
    // recordedLeft 1 the left peak must be 0.2, the size of that channel's negative samples.
    float peakL = 0.0f, peakR = 0.0f;
    tap.takePeaks (peakL, peakR);
    EXPECT_FLOAT_EQ (peakL, (float) (row.recordedLeft + 1) * 0.1f);
    EXPECT_FLOAT_EQ (peakR, (float) (row.recordedRight + 1) * 0.1f);

    // Asserted before the loop, which would otherwise index past the end of a short capture.
    ASSERT_EQ (captured.channels[0].size(), 64u);
    for (int i = 0; i < 64; ++i)
    {
        ASSERT_EQ (captured.channels[0][(size_t) i], input.getSample (row.recordedLeft, i)) << "sample " << i;
        ASSERT_EQ (captured.channels[1][(size_t) i], input.getSample (row.recordedRight, i)) << "sample " << i;
    }
}

// With two inputs, a first channel of 1 has no neighbour, so channel 1 goes to both sides. A first
// channel of 3 is pulled back to 1 and then meets the same case. With four inputs the pair 1 and 2
// exists and stays stereo.
INSTANTIATE_TEST_SUITE_P (Devices, CaptureTapChannelChoice,
                          testing::Values (ChoiceCase { "pairPastTheLastInputIsMono", 1, 2, 2, 1, 1 },
                                           ChoiceCase { "firstPastTheInputsIsTheLast", 3, 2, 2, 1, 1 },
                                           ChoiceCase { "pairWithinTheInputs", 1, 2, 4, 1, 2 },
                                           ChoiceCase { "monoSelection", 2, 1, 4, 2, 2 }),
                          test::rowName);

TEST_F (CaptureTap, AppliesItsGainToWriterMonitorAndPeaksUnlessTheBlockOutgrowsTheScratch)
{
    InputMonitorSource monitor;
    monitor.setActive (true);
    // The tap is handed the address of a local, so no block may run once this test body has
    // returned.
    tap.setMonitor (&monitor);
    tap.setChannelSelection (0, 2);
    tap.setGain (0.5f);
    attachFifo (2, 16384);

    const auto input = distinctChannels (2, 64);
    runBlock (input);
    float peakL = 0.0f, peakR = 0.0f;
    tap.takePeaks (peakL, peakR);
    // Channel peaks of 0.1 and 0.2, halved by the gain.
    EXPECT_FLOAT_EQ (peakL, 0.05f);
    EXPECT_FLOAT_EQ (peakR, 0.1f);
    juce::AudioBuffer<float> heard (2, 64);
    monitor.getNextAudioBlock (juce::AudioSourceChannelInfo (&heard, 0, 64));
    EXPECT_EQ (heard.getSample (1, 0), 0.5f * input.getSample (1, 0));

    // Exactly 1 hands the device's samples on unchanged.
    tap.setGain (1.0f);
    runBlock (input);

    // Longer than the scratch the tap was started with: passes without gain.
    tap.setGain (0.5f);
    const auto longInput = distinctChannels (2, InputCaptureTap::defaultScratchSamples + 1);
    runBlock (longInput);
    finishFifo();

    // Two 64-sample blocks precede the long one, so it starts at index 128. The FIFO must have
    // room for all three, because a block that does not fit is refused whole.
    ASSERT_EQ (captured.channels[1].size(), (size_t) (128 + longInput.getNumSamples()));
    for (int i = 0; i < 64; ++i)
    {
        ASSERT_EQ (captured.channels[1][(size_t) i], 0.5f * input.getSample (1, i)) << "sample " << i;
        ASSERT_EQ (captured.channels[1][(size_t) (64 + i)], input.getSample (1, i)) << "sample " << i;
    }
    EXPECT_EQ (captured.channels[1][128], longInput.getSample (1, 0));
    EXPECT_EQ (captured.channels[1].back(), longInput.getSample (1, longInput.getNumSamples() - 1));
}

TEST_F (CaptureTap, WritesOnlyUpToItsLengthCap)
{
    tap.setMaxSamples (100);
    attachFifo (1, 4096);
    juce::AudioBuffer<float> input (1, 192);
    // Each sample's value is its own index, so the last captured value shows exactly where the cap
    // fell.
    for (int i = 0; i < 192; ++i)
        input.setSample (0, i, (float) i);

    runBlock (input, 0, 64);
    EXPECT_EQ (tap.getSamplesWritten(), 64);
    runBlock (input, 64, 64);
    // Only 100 - 64 = 36 samples of the second block are written; the rest is cut off by the cap
    // and does not count as dropped.
    EXPECT_EQ (tap.getSamplesWritten(), 100);
    EXPECT_FALSE (tap.hasReachedLimit()) << "reached only when a block finds nothing left to write";
    runBlock (input, 128, 64);
    EXPECT_EQ (tap.getSamplesWritten(), 100);
    EXPECT_TRUE (tap.hasReachedLimit());
    EXPECT_EQ (tap.getDroppedSamples(), 0);

    SampleClockHistory::Points points;
    // The entries are the blocks that began at 0 and 64. The third block wrote nothing and so left
    // no entry.
    ASSERT_EQ (tap.getClockHistory().copyPublished (points), 2);
    EXPECT_EQ (points[1].samplePosition, 64);
    finishFifo();
    ASSERT_EQ (captured.channels[0].size(), 100u);
    EXPECT_EQ (captured.channels[0][99], 99.0f);
}

TEST_F (CaptureTap, CountsRefusedBlocksAsDroppedWithoutAClockEntry)
{
    attachFifo (1, 100);  // the second 64-sample block does not fit: refused whole
    const auto input = distinctChannels (1, 64);
    runBlock (input);
    ASSERT_EQ (tap.getSamplesWritten(), 64);
    runBlock (input);
    EXPECT_EQ (tap.getDroppedSamples(), 64);
    EXPECT_EQ (fifo->getNumReady(), 64) << "a refused block leaves no part of itself behind";

    tap.setWriterFifo (nullptr);
    // Reset while no FIFO is attached, so the counts for the next one start from zero.
    tap.resetCounters();
    attachFifo (1, 63);  // one sample short of a block
    runBlock (input);
    attachFifo (3, 4096);  // wider than the two channel pointers the tap hands on
    runBlock (input);
    runBlock (input);

    // One block refused by the short FIFO and two by the wide one: 3 * 64.
    EXPECT_EQ (tap.getDroppedSamples(), 192);
    EXPECT_EQ (tap.getSamplesWritten(), 0);
    EXPECT_EQ (tap.getFirstSampleTicks(), 0);
    SampleClockHistory::Points points;
    EXPECT_EQ (tap.getClockHistory().copyPublished (points), 0);
    // Two callbacks before resetCounters and three after it: the reset leaves this count alone.
    EXPECT_EQ (tap.getCallbackCount(), 5) << "a callback counts whatever became of its block";

    // The first accepted block's callback is the one the take's ticks start at.
    attachFifo (1, 4096);
    runBlock (input);
    EXPECT_EQ (tap.getSamplesWritten(), 64);
    EXPECT_NE (tap.getFirstSampleTicks(), 0);
    // Equal because the accepted block was also the latest callback; the refused ones before it
    // left the first ticks at 0.
    EXPECT_EQ (tap.getFirstSampleTicks(), tap.getLastCallbackTicks());
    ASSERT_EQ (tap.getClockHistory().copyPublished (points), 1);
    EXPECT_EQ (points[0].samplePosition, 0);
    EXPECT_EQ (points[0].ticks, tap.getFirstSampleTicks());
}

TEST_F (CaptureTap, ThinsItsClockHistoryWhenItsTableIsFullAndKeepsEveryOtherBlockAfter)
{
    // One-sample blocks, so the FIFO takes every one without being drained.
    attachFifo (1, 16384);
    const auto input = distinctChannels (1, 1);
    SampleClockHistory::Points points;
    // Returns how many entries are published after the run and refills `points` with them, so the
    // checks that follow see the current table.
    const auto runBlocks = [&] (int blocks)
    {
        for (int block = 0; block < blocks; ++block)
            runBlock (input);
        return tap.getClockHistory().copyPublished (points);
    };

    ASSERT_EQ (runBlocks (SampleClockHistory::capacity), SampleClockHistory::capacity);
    ASSERT_EQ (runBlocks (1), 2049) << "the 4097th entry finds the table thinned to 2048";
    // Thinning keeps the even positions 0, 2, ... 4094, so entry 2047 is at 2 * 2047. The block at
    // 4096 that set it off follows as entry 2048.
    EXPECT_EQ (points[2047].samplePosition, 4094);
    EXPECT_EQ (points[2048].samplePosition, 4096);
    // The block at position 4097 is skipped, and the one at 4098 becomes entry 2049.
    EXPECT_EQ (runBlocks (1), 2049);
    ASSERT_EQ (runBlocks (1), 2050);
    EXPECT_EQ (points[2049].samplePosition, 4098);
    // Equal ticks are allowed, since two short callbacks may fall on the same clock reading.
    for (int i = 1; i < 2050; ++i)
        ASSERT_GE (points[(size_t) i].ticks, points[(size_t) i - 1].ticks) << "entry " << i;

    tap.setWriterFifo (nullptr);
    tap.resetCounters();
    EXPECT_EQ (tap.getClockHistory().copyPublished (points), 0);
    EXPECT_EQ (tap.getSamplesWritten(), 0);
    // The same FIFO goes back with its earlier samples still unread; it has ample room for one
    // more.
    tap.setWriterFifo (fifo);
    EXPECT_EQ (runBlocks (1), 1) << "a take after a reset keeps every block again";
}

TEST_F (CaptureTap, NotesSignalAndKeepsPeakHoldsUntilTaken)
{
    juce::AudioBuffer<float> input (1, 64);
    input.clear();
    // No FIFO is attached in this test: signal and peaks are followed without a writer.
    runBlock (input);
    EXPECT_FALSE (tap.hasSeenSignal());

    input.setSample (0, 10, -1.0e-6f);
    runBlock (input);
    input.setSample (0, 10, 0.25f);
    runBlock (input);
    input.clear();
    runBlock (input);
    // The flag stays up although the latest block was silent.
    EXPECT_TRUE (tap.hasSeenSignal());

    float peakL = 0.0f, peakR = 0.0f;
    tap.takePeaks (peakL, peakR);
    EXPECT_EQ (peakL, 0.25f) << "the hold keeps the block's maximum through later quiet blocks";
    tap.takePeaks (peakL, peakR);
    EXPECT_EQ (peakL, 0.0f) << "taking the peaks resets them";

    tap.resetCounters();
    EXPECT_FALSE (tap.hasSeenSignal());
}

TEST_F (CaptureTap, ReportsTheDeviceStoppingAndItsErrorUntilItStartsAgain)
{
    runBlock (distinctChannels (1, 64));
    EXPECT_NE (tap.getLastCallbackTicks(), 0);
    EXPECT_FALSE (tap.hasDeviceStopped());

    tap.audioDeviceError ("the input went away");
    // The stop comes after the error and must leave its text readable.
    tap.audioDeviceStopped();
    EXPECT_TRUE (tap.hasDeviceStopped());
    EXPECT_EQ (tap.getDeviceError(), "the input went away");

    tap.audioDeviceAboutToStart (nullptr);
    EXPECT_FALSE (tap.hasDeviceStopped());
    EXPECT_EQ (tap.getLastCallbackTicks(), 0);
}

TEST_F (CaptureTap, WaitsForTwoCallbacksAndGivesUpWithoutThem)
{
    // Nothing calls the callback yet, so the wait can only end by running out of time.
    EXPECT_FALSE (tap.waitForCallbacks (20));

    std::atomic<bool> running { true };
    // From here until the join, only this thread may call runBlock, which uses the fixture's
    // shared `output`.
    std::thread device ([&]
    {
        const auto input = distinctChannels (1, 64);
        while (running.load())
        {
            runBlock (input);
            std::this_thread::yield();
        }
    });
    const auto before = tap.getCallbackCount();
    // An EXPECT rather than an ASSERT, so a failure still reaches the join; destroying a thread
    // that is still joinable ends the program.
    EXPECT_TRUE (tap.waitForCallbacks (10000));
    EXPECT_GE (tap.getCallbackCount(), before + 2);
    running = false;
    device.join();
}

TEST_F (CaptureTap, ItsCallbackNeitherAllocatesNorLocks)
{
    EXPECT_TRUE (test::AudioThreadLocks::countsAProbeLock()) << "a count of zero below would prove nothing";

    InputMonitorSource monitor;
    monitor.setActive (true);
    tap.setMonitor (&monitor);
    tap.setChannelSelection (0, 2);
    tap.setGain (0.5f);  // through the scratch
    // Both buffers are allocated before the watch begins, as is the FIFO before each run.
    const auto input = distinctChannels (2, 64);
    juce::AudioBuffer<float> heard (2, 64);
    constexpr int blocks = 200;

    struct Counts
    {
        long allocations = 0, frees = 0, locks = 0;
    };
    const auto runWatched = [&]
    {
        // The test thread plays both devices, so watching it covers the tap's callback and the
        // monitor's output side together.
        test::AudioThreadAllocations::watch (juce::Thread::getCurrentThreadId());
        test::AudioThreadLocks::watch (juce::Thread::getCurrentThreadId());
        for (int block = 0; block < blocks; ++block)
        {
            runBlock (input);
            monitor.getNextAudioBlock (juce::AudioSourceChannelInfo (&heard, 0, 64));
        }
        // Read before the watches are stopped, so that the stopping adds nothing to the counts.
        const Counts counts { test::AudioThreadAllocations::allocations(), test::AudioThreadAllocations::frees(),
                              test::AudioThreadLocks::locks() };
        test::AudioThreadAllocations::stopWatching();
        test::AudioThreadLocks::stopWatching();
        return counts;
    };

    // A FIFO that refuses every block: the tap's own work alone.
    attachFifo (2, 63);
    const auto refused = runWatched();
    // A FIFO that takes every block (12800 samples fit without draining).
    attachFifo (2, 16384);
    const auto accepted = runWatched();
    // Exactly 200 * 64 = 12800: the first run wrote nothing, and the second really went down the
    // writing path.
    EXPECT_EQ (tap.getSamplesWritten(), blocks * 64);

    if (test::AudioThreadAllocations::isAvailable())
    {
        // Neither count can be negative, so a sum of zero means both runs were at zero.
        EXPECT_EQ (refused.allocations + accepted.allocations, 0);
        EXPECT_EQ (refused.frees + accepted.frees, 0);
    }
    if (test::AudioThreadLocks::isAvailable())
    {
        EXPECT_EQ (refused.locks, 0);
        EXPECT_EQ (accepted.locks, 0) << "writing into the FIFO must not wake its reader";
    }
}

} // namespace
} // namespace quorvalen
