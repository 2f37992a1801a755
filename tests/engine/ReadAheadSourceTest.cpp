// The read-ahead between a clip's file-rate source and the audio thread:
// what a retarget discards, when cursor requests apply, how a miss sounds,
// the sample-rate conversion, the prime wait, and an audio side that never
// allocates, locks or waits. The threaded cases run under AddressSanitizer
// here and, built alone, under ThreadSanitizer.
#include "engine/ReadAheadScheduler.h"
#include "engine/ReadAheadSource.h"
#include "AudioThreadAllocations.h"
#include "AudioThreadLocks.h"
#include "BusGraphTestSources.h"
#include "ReadAheadTestSources.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

namespace quorvalen
{
namespace
{
using Clock = std::chrono::steady_clock;
using test::BlockPuller;
using test::RampParameters;
using test::RampSource;
using test::TestClock;

constexpr double rateHz = 48000.0;
constexpr int blockSamples = 256;
constexpr auto testDeadline = std::chrono::seconds (20);

testing::AssertionResult holdsRamp (const juce::AudioBuffer<float>& block, int64_t fromPosition, float gain)
{
    for (int c = 0; c < block.getNumChannels(); ++c)
        for (int i = 0; i < block.getNumSamples(); ++i)
        {
            const float expected = RampSource::valueAt (fromPosition + i, c, gain);
            if (block.getSample (c, i) != expected)
                return testing::AssertionFailure()
                       << "channel " << c << " sample " << i << " is " << block.getSample (c, i) << ", the ramp at "
                       << fromPosition + i << " with gain " << gain << " is " << expected;
        }
    return testing::AssertionSuccess();
}

testing::AssertionResult isSilent (const juce::AudioBuffer<float>& block)
{
    for (int c = 0; c < block.getNumChannels(); ++c)
        if (const float peak = block.getMagnitude (c, 0, block.getNumSamples()); peak != 0.0f)
            return testing::AssertionFailure() << "channel " << c << " peaks at " << peak;
    return testing::AssertionSuccess();
}

/** Everything on the test thread, which plays message, read-ahead and audio
    thread in turn, so each step is exact. */
class ReadAheadSteps : public testing::Test
{
protected:
    void fillUntilFull()
    {
        while (source.fillChunk())
        {
        }
    }

    juce::ScopedJuceInitialiser_GUI juce;
    RampSource ramp;
    TestClock clock;
    ReadAheadSource source { ramp, 2, rateHz, rateHz, clock.get() };
    BlockPuller audio { source, clock, blockSamples };
};

/** A real read-ahead thread and scheduler; the test thread is the message
    thread and, unless a test starts its own, the audio thread. */
class ReadAheadOnItsThread : public testing::Test
{
protected:
    ReadAheadOnItsThread() { scheduler.addSource (source); }
    ~ReadAheadOnItsThread() override { thread.stop(); }

    juce::ScopedJuceInitialiser_GUI juce;
    // The ramp's gains. Members, not a case's locals: the thread renders on
    // after a case's last block (it fills what a retarget emptied) until the
    // destructor stops it, and a render reads the gain it was handed.
    const RampParameters unity { 1.0f }, half { 0.5f }, quarter { 0.25f };
    RampSource ramp;
    TestClock clock;
    ReadAheadSource source { ramp, 2, rateHz, rateHz, clock.get() };
    BlockPuller audio { source, clock, blockSamples };
    // After the sources: the scheduler leaves the thread before they go.
    test::ReadAheadTestThread thread;
    ReadAheadScheduler scheduler { thread };
};
} // namespace

//==============================================================================
TEST_F (ReadAheadSteps, RetargetDiscardsEverythingBuffered)
{
    const RampParameters unity (1.0f), half (0.5f), quarter (0.25f);
    ramp.parameters = &unity;
    fillUntilFull();
    EXPECT_TRUE (holdsRamp (audio.pullBlock(), 0, 1.0f));

    // A whole ring of unity-gain audio is buffered, but none of it may play
    // after the retarget: the next block is silent (a miss), not stale.
    ramp.parameters = &half;
    source.retarget (source.getNextReadPosition());
    EXPECT_TRUE (isSilent (audio.pullBlock()));
    EXPECT_EQ (source.getStarvationCount(), 1u);

    // A retarget that lands while a chunk renders: that chunk was made with
    // the previous parameters and must be dropped, not published.
    bool retargetInRender = true;
    ramp.onRender = [&] {
        if (! std::exchange (retargetInRender, false))
            return;
        ramp.parameters = &quarter;
        source.retarget (source.getNextReadPosition());
    };
    fillUntilFull();
    EXPECT_FALSE (retargetInRender) << "no chunk was rendered";

    const auto cursor = source.getNextReadPosition();
    for (int block = 0; block < ReadAheadSource::readAheadSamples / blockSamples; ++block)
        ASSERT_TRUE (holdsRamp (audio.pullBlock(), cursor + block * blockSamples, 0.25f)) << "block " << block;
    EXPECT_EQ (source.getStarvationCount(), 1u);
}

TEST_F (ReadAheadSteps, RetargetKeepingPlaysTheBufferedAudioUntilTheNewIsIn)
{
    const RampParameters unity (1.0f), half (0.5f), quarter (0.25f);
    ramp.parameters = &unity;
    fillUntilFull();
    EXPECT_TRUE (holdsRamp (audio.pullBlock(), 0, 1.0f));

    // The read-ahead has not started the new generation when the next block
    // plays: the kept audio is played instead of a miss, and the new audio
    // follows right after it.
    ramp.parameters = &half;
    source.retarget (blockSamples, 2 * blockSamples);
    EXPECT_TRUE (holdsRamp (audio.pullBlock(), blockSamples, 1.0f));
    fillUntilFull();
    EXPECT_TRUE (holdsRamp (audio.pullBlock(), 2 * blockSamples, 1.0f));
    EXPECT_TRUE (holdsRamp (audio.pullBlock(), 3 * blockSamples, 0.5f));
    EXPECT_EQ (source.getStarvationCount(), 0u);

    // A second retarget before the read-ahead started the first keeps no
    // further than the first did: the audio from before both ends there.
    ramp.parameters = &quarter;
    source.retarget (4 * blockSamples, 2 * blockSamples);
    EXPECT_TRUE (holdsRamp (audio.pullBlock(), 4 * blockSamples, 0.5f));
    ramp.parameters = &unity;
    source.retarget (5 * blockSamples, 2 * blockSamples);
    EXPECT_TRUE (holdsRamp (audio.pullBlock(), 5 * blockSamples, 0.5f));
    fillUntilFull();
    EXPECT_TRUE (holdsRamp (audio.pullBlock(), 6 * blockSamples, 1.0f));
    EXPECT_EQ (source.getStarvationCount(), 0u);

    // Past what was kept the block misses, as after any retarget.
    source.retarget (7 * blockSamples, blockSamples / 2);
    const auto& straddling = audio.pullBlock();
    EXPECT_EQ (straddling.getSample (0, blockSamples / 2 - 1), RampSource::valueAt (7 * blockSamples + blockSamples / 2 - 1, 0, 1.0f));
    EXPECT_EQ (straddling.getSample (0, blockSamples / 2), 0.0f);
    EXPECT_EQ (source.getStarvationCount(), 1u);

    // A cursor that jumps plays nothing kept: only one that runs on is sure
    // the ring still holds its audio.
    fillUntilFull();
    source.retarget (9 * blockSamples, 2 * blockSamples);
    source.requestCursor (9 * blockSamples);
    EXPECT_TRUE (isSilent (audio.pullBlock()));
    EXPECT_EQ (source.getStarvationCount(), 2u);
}

TEST_F (ReadAheadSteps, CursorRequestsTakeEffectAtTheNextBlock)
{
    fillUntilFull();
    EXPECT_TRUE (holdsRamp (audio.pullBlock(), 0, 1.0f));

    // A request made between the pieces of one block waits for the next block.
    source.requestCursor (5 * blockSamples);
    EXPECT_TRUE (holdsRamp (audio.pullPiece(), blockSamples, 1.0f));
    EXPECT_TRUE (holdsRamp (audio.pullBlock(), 5 * blockSamples, 1.0f));

    // "At the clock" means the clock of the block that takes the request, not
    // the clock when it was made: the clock moves on before that block.
    source.requestCursorAtClock();
    clock.positionSamples = 20 * blockSamples;
    EXPECT_TRUE (holdsRamp (audio.pullPiece(), 6 * blockSamples, 1.0f));
    EXPECT_TRUE (holdsRamp (audio.pullBlock(), 20 * blockSamples, 1.0f));
    EXPECT_TRUE (holdsRamp (audio.pullBlock(), 21 * blockSamples, 1.0f)) << "the cursor keeps going from there";
    EXPECT_EQ (source.getStarvationCount(), 0u);

    // Behind what this generation already played, the ring has let go: silence
    // (a miss) until the owner retargets.
    source.requestCursor (2 * blockSamples);
    EXPECT_TRUE (isSilent (audio.pullBlock()));
    EXPECT_EQ (source.getStarvationCount(), 1u);
    source.retarget (source.getNextReadPosition());
    fillUntilFull();
    EXPECT_TRUE (holdsRamp (audio.pullBlock(), 3 * blockSamples, 1.0f));
}

TEST_F (ReadAheadSteps, FirstChunkOfAFillIsSmallSoItLandsBeforeTheNextBlock)
{
    static_assert (ReadAheadSource::firstChunkSamples == blockSamples, "the blocks below count in first chunks");
    fillUntilFull();
    EXPECT_TRUE (holdsRamp (audio.pullBlock(), 0, 1.0f));

    // After a retarget one slice renders one block's worth, not a whole
    // chunk: the block after it finds nothing yet.
    source.retarget (source.getNextReadPosition());
    ASSERT_TRUE (source.fillChunk());
    EXPECT_TRUE (holdsRamp (audio.pullBlock(), blockSamples, 1.0f));
    EXPECT_TRUE (isSilent (audio.pullBlock())) << "the first chunk after a retarget was not small";
    EXPECT_EQ (source.getStarvationCount(), 1u);

    // The audio thread ran past what was buffered: the catch-up is small too,
    // and the chunk after it is full size.
    ASSERT_TRUE (source.fillChunk());
    EXPECT_TRUE (holdsRamp (audio.pullBlock(), 3 * blockSamples, 1.0f));
    EXPECT_TRUE (isSilent (audio.pullBlock())) << "the catch-up chunk was not small";
    EXPECT_EQ (source.getStarvationCount(), 2u);
    ASSERT_TRUE (source.fillChunk());
    ASSERT_TRUE (source.fillChunk());
    constexpr int fullChunkBlocks = ReadAheadSource::chunkSamples / blockSamples;
    for (int block = 0; block < 1 + fullChunkBlocks; ++block)
        EXPECT_TRUE (holdsRamp (audio.pullBlock(), (5 + block) * blockSamples, 1.0f)) << "block " << block;
    EXPECT_EQ (source.getStarvationCount(), 2u);
}

TEST_F (ReadAheadSteps, LoopStartFollowsTheLoopEndInTheRing)
{
    // 200..400 ms: 37.5 blocks, so the second wrap falls inside a block.
    constexpr int64_t loopStart = 9600, loopEnd = 19200, loopLength = loopEnd - loopStart;
    clock.loop.set (200.0, 400.0);
    const auto expectedTimeline = [&] (int64_t linear)
    { return linear < loopEnd ? linear : loopStart + (linear - loopEnd) % loopLength; };

    // Playing from just before the end, the clock wraps as the master clock
    // does; the ring runs on in one line and plays the loop start, through
    // two wraps, without a miss.
    clock.positionSamples = loopEnd - blockSamples;
    source.retarget (loopEnd - blockSamples);
    source.requestCursorAtClock();
    int64_t linear = loopEnd - blockSamples;
    for (int block = 0; block < 45; ++block, linear += blockSamples)
    {
        fillUntilFull();
        const auto& played = audio.pullBlock();
        for (int i = 0; i < blockSamples; ++i)
            ASSERT_EQ (played.getSample (0, i), RampSource::valueAt (expectedTimeline (linear + i), 0, 1.0f))
                << "block " << block << " sample " << i;
        clock.positionSamples = expectedTimeline (linear + blockSamples);
    }
    EXPECT_EQ (source.getStarvationCount(), 0u);

    // A retarget made before a wrap whose cursor request is taken after it:
    // the cursor lands where the ring holds the clock's position.
    clock.positionSamples = loopEnd - 100;
    source.retarget (loopEnd - 100);
    source.requestCursorAtClock();
    fillUntilFull();
    clock.positionSamples = loopStart + 156;
    EXPECT_TRUE (holdsRamp (audio.pullBlock(), loopStart + 156, 1.0f));
    EXPECT_EQ (source.getStarvationCount(), 0u);
}

TEST_F (ReadAheadSteps, AParkedSourceIsSilentAndPrimedAndPlaysOnlyNewAudioOnceRetargeted)
{
    const RampParameters unity (1.0f), half (0.5f);
    ramp.parameters = &unity;
    fillUntilFull();
    EXPECT_TRUE (holdsRamp (audio.pullBlock(), 0, 1.0f));

    source.park (clock.positionSamples.load());
    EXPECT_FALSE (source.fillChunk()) << "a parked source has nothing to fill";
    EXPECT_TRUE (source.waitUntilPrimed (ReadAheadSource::maxPrimeWantSamples, 0));
    EXPECT_TRUE (isSilent (audio.pullBlock()));
    EXPECT_EQ (source.getStarvationCount(), 0u) << "silence while parked is no miss";

    // The graph passes a parked source over: its blocks write nothing, and
    // its cursor keeps up with the clock all the same.
    audio.fillBuffer (0.75f);
    for (int block = 0; block < 3; ++block)
        EXPECT_FALSE (audio.pullBlockUnlessSilent());
    EXPECT_EQ (audio.getBuffer().getSample (0, 0), 0.75f);
    EXPECT_EQ (source.getNextReadPosition(), clock.positionSamples.load());

    // A retarget that would keep what was buffered before the park finds
    // nothing to keep: what plays next is rendered anew, where the clock is.
    ramp.parameters = &half;
    const auto from = clock.positionSamples.load();
    source.retarget (from, ReadAheadSource::maxKeepSamples);
    fillUntilFull();
    EXPECT_TRUE (audio.pullBlockUnlessSilent());
    EXPECT_TRUE (holdsRamp (audio.getBuffer(), from, 0.5f));
    EXPECT_EQ (source.getStarvationCount(), 0u);
}

TEST_F (ReadAheadSteps, GainRampsFromTheLastBlocksGain)
{
    fillUntilFull();
    EXPECT_TRUE (holdsRamp (audio.pullBlock(), 0, 1.0f));
    source.setGain (2.0f);
    const auto& block = audio.pullBlock();
    // A step mid-stream clicks: the block ramps from 1 to 2.
    EXPECT_FLOAT_EQ (block.getSample (0, 0), RampSource::valueAt (blockSamples, 0, 1.0f));
    const int last = blockSamples - 1;
    EXPECT_NEAR (block.getSample (0, last), RampSource::valueAt (blockSamples + last, 0, 1.0f) * (1.0f + (float) last / blockSamples), 0.01f);
    EXPECT_TRUE (holdsRamp (audio.pullBlock(), 2 * blockSamples, 2.0f));
}

// Nothing was heard at unity before a source's first block: a ramp from
// unity there would swell (or dip) over the clip's start.
TEST_F (ReadAheadSteps, TheFirstBlockItSoundsInStartsAtItsGain)
{
    source.setGain (0.5f);
    fillUntilFull();
    EXPECT_TRUE (holdsRamp (audio.pullBlock(), 0, 0.5f));
    EXPECT_TRUE (holdsRamp (audio.pullBlock(), blockSamples, 0.5f));
}

//==============================================================================
struct RateCase
{
    const char* name;
    double fileRateHz;
    double deviceRateHz;
    int64_t startSamples;
};

class ReadAheadRates : public testing::TestWithParam<RateCase>
{
};

TEST_P (ReadAheadRates, ResamplesFileRateToDeviceRate)
{
    const auto& row = GetParam();
    constexpr double toneHz = 997.0;
    constexpr float amplitude = 0.5f;
    juce::ScopedJuceInitialiser_GUI juce;
    test::TestSource tone (test::TestSource::sine (toneHz, amplitude, row.fileRateHz));
    TestClock clock;
    ReadAheadSource source (tone, 2, row.fileRateHz, row.deviceRateHz, clock.get());
    BlockPuller audio (source, clock, blockSamples);

    source.retarget (row.startSamples);
    source.requestCursor (row.startSamples);
    const int blocks = (int) row.deviceRateHz / blockSamples;
    juce::AudioBuffer<float> output (2, blocks * blockSamples);
    for (int block = 0; block < blocks; ++block)
    {
        while (source.fillChunk())
        {
        }
        const auto& pulled = audio.pullBlock();
        for (int c = 0; c < 2; ++c)
            output.copyFrom (c, block * blockSamples, pulled, c, 0, blockSamples);
    }
    EXPECT_EQ (source.getStarvationCount(), 0u);

    // The tone at the device rate, where the timeline says it is: a wrong
    // ratio, an offset from the resampler's latency, or a seam between
    // chunks each shows as a difference.
    float worst = 0.0f;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < output.getNumSamples(); ++i)
        {
            // The interpolator reads two file samples either side; before the
            // file's start those are silence, not the tone.
            if ((double) (row.startSamples + i) * row.fileRateHz / row.deviceRateHz < 3.0)
                continue;
            // As the source computes it, so equal rates can match exactly.
            const auto phase = juce::MathConstants<double>::twoPi * toneHz * (double) (row.startSamples + i) / row.deviceRateHz;
            const auto ideal = amplitude * (float) std::sin (phase + c * 0.5);
            worst = std::max (worst, std::abs (output.getSample (c, i) - ideal));
        }
    if (row.fileRateHz == row.deviceRateHz)
        EXPECT_EQ (worst, 0.0f) << "equal rates must copy the file's samples exactly";
    else
        EXPECT_LT (worst, 1.0e-3f);

    // Frequency from the first and last rising zero crossing.
    const float* left = output.getReadPointer (0);
    double firstCrossing = -1.0, lastCrossing = -1.0;
    int crossings = 0;
    for (int i = 1; i < output.getNumSamples(); ++i)
        if (left[i - 1] < 0.0f && left[i] >= 0.0f)
        {
            const double at = (double) (i - 1) + (double) left[i - 1] / (double) (left[i - 1] - left[i]);
            if (crossings++ == 0)
                firstCrossing = at;
            lastCrossing = at;
        }
    ASSERT_GT (crossings, 100);
    const double measuredHz = (double) (crossings - 1) * row.deviceRateHz / (lastCrossing - firstCrossing);
    EXPECT_NEAR (measuredHz, toneHz, toneHz * 0.001);
}

INSTANTIATE_TEST_SUITE_P (Rates, ReadAheadRates,
                          testing::Values (RateCase { "from44k1To48k", 44100.0, 48000.0, 0 },
                                           RateCase { "from44k1To48kMidFile", 44100.0, 48000.0, 12345 },
                                           RateCase { "from96kTo44k1", 96000.0, 44100.0, 777 },
                                           RateCase { "equalRatesCopy", 48000.0, 48000.0, 999 }),
                          test::rowName);

//==============================================================================
TEST_F (ReadAheadOnItsThread, StarvationIsCountedNotWaitedFor)
{
    // The read-ahead thread is stuck in its first render.
    ramp.gate.arm();
    thread.start();
    ASSERT_TRUE (ramp.gate.waitUntilInside());

    constexpr int starvedBlocks = 20;
    const auto start = Clock::now();
    for (int block = 0; block < starvedBlocks; ++block)
        EXPECT_TRUE (isSilent (audio.pullBlock()));
    const auto took = Clock::now() - start;
    EXPECT_LT (took, std::chrono::milliseconds (100)) << "the audio side waited for the read-ahead";
    EXPECT_EQ (source.getStarvationCount(), (uint64_t) starvedBlocks);

    // Once the read-ahead runs again it catches up with the cursor, which
    // never stopped, and the next block plays from where the clock is.
    ramp.gate.release();
    ASSERT_TRUE (source.waitUntilPrimed (4 * blockSamples, ReadAheadSource::maxPrimeWaitMs));
    const auto cursor = source.getNextReadPosition();
    EXPECT_EQ (cursor, (int64_t) starvedBlocks * blockSamples);
    EXPECT_TRUE (holdsRamp (audio.pullBlock(), cursor, 1.0f));
    EXPECT_EQ (source.getStarvationCount(), (uint64_t) starvedBlocks);
}

TEST_F (ReadAheadOnItsThread, PrimeWaitReturnsWhenFilledOrTimesOut)
{
    thread.start();

    // Filled: the whole want is there, and plays without a miss.
    source.retarget (1000);
    source.requestCursor (1000);
    ASSERT_TRUE (source.waitUntilPrimed (ReadAheadSource::maxPrimeWantSamples, ReadAheadSource::maxPrimeWaitMs));
    for (int block = 0; block < ReadAheadSource::maxPrimeWantSamples / blockSamples; ++block)
        ASSERT_TRUE (holdsRamp (audio.pullBlock(), 1000 + block * blockSamples, 1.0f)) << "block " << block;
    EXPECT_EQ (source.getStarvationCount(), 0u);

    // A read-ahead that cannot render: the wait ends at its time-out, and
    // never later than the cap however long the caller offers.
    ramp.gate.arm();
    source.retarget (50000);
    ASSERT_TRUE (ramp.gate.waitUntilInside());
    auto start = Clock::now();
    EXPECT_FALSE (source.waitUntilPrimed (ReadAheadSource::maxPrimeWantSamples, 40));
    auto took = Clock::now() - start;
    EXPECT_GE (took, std::chrono::milliseconds (40));
    EXPECT_LT (took, std::chrono::milliseconds (40 + 1000));

    start = Clock::now();
    EXPECT_FALSE (source.waitUntilPrimed (ReadAheadSource::maxPrimeWantSamples, 60000));
    took = Clock::now() - start;
    EXPECT_GE (took, std::chrono::milliseconds (ReadAheadSource::maxPrimeWaitMs));
    EXPECT_LT (took, std::chrono::milliseconds (ReadAheadSource::maxPrimeWaitMs + 1000));
    ramp.gate.release();
}

TEST_F (ReadAheadOnItsThread, PrimeWaitCountsTheSourcesEndAsFilled)
{
    RampSource shortRamp;
    shortRamp.totalLength = 3000;
    ReadAheadSource shortSource (shortRamp, 2, rateHz, rateHz, clock.get());
    scheduler.addSource (shortSource);
    thread.start();

    shortSource.retarget (0);
    EXPECT_TRUE (shortSource.waitUntilPrimed (ReadAheadSource::maxPrimeWantSamples, ReadAheadSource::maxPrimeWaitMs));
    scheduler.removeSource (shortSource);
    thread.stop();
}

TEST_F (ReadAheadOnItsThread, AudioSideNeitherLocksNorAllocates)
{
    EXPECT_TRUE (test::AudioThreadLocks::countsAProbeLock()) << "a count of zero below would prove nothing";

    ramp.parameters = &unity;
    thread.start();
    ASSERT_TRUE (source.waitUntilPrimed (ReadAheadSource::maxPrimeWantSamples, ReadAheadSource::maxPrimeWaitMs));

    // The audio thread plays at about a device's pace while the message
    // thread retargets, moves the cursor, changes the gain and primes, and
    // the read-ahead thread fills: every path of the audio side runs.
    constexpr int blocks = 600;
    std::atomic<bool> audioDone { false };
    long allocations = 0, frees = 0, locks = 0;
    std::thread audioThread ([&] {
        test::AudioThreadAllocations::watch (juce::Thread::getCurrentThreadId());
        test::AudioThreadLocks::watch (juce::Thread::getCurrentThreadId());
        for (int block = 0; block < blocks; ++block)
        {
            audio.pullBlock();
            std::this_thread::sleep_for (std::chrono::microseconds (500));
        }
        allocations = test::AudioThreadAllocations::allocations();
        frees = test::AudioThreadAllocations::frees();
        locks = test::AudioThreadLocks::locks();
        test::AudioThreadAllocations::stopWatching();
        test::AudioThreadLocks::stopWatching();
        audioDone = true;
    });

    const auto giveUp = Clock::now() + testDeadline;
    for (int edit = 0; ! audioDone.load() && Clock::now() < giveUp; ++edit)
    {
        ramp.parameters = edit % 2 == 0 ? &half : &unity;
        // Every other retarget keeps a little of what was buffered.
        source.retarget (clock.positionSamples.load() + blockSamples, edit % 2 == 0 ? 2 * blockSamples : 0);
        if (edit % 3 == 0)
            source.requestCursorAtClock();
        source.setGain (edit % 2 == 0 ? 0.5f : 1.0f);
        source.waitUntilPrimed (blockSamples * 4, 20);

        // Let a few blocks play before the next edit discards them again.
        const auto until = source.getNextReadPosition() + 4 * blockSamples;
        while (! audioDone.load() && source.getNextReadPosition() < until && Clock::now() < giveUp)
            std::this_thread::yield();
    }
    audioThread.join();

    EXPECT_LT (source.getStarvationCount(), (uint64_t) blocks) << "no block played audio: the copy path never ran";
    if (test::AudioThreadAllocations::isAvailable())
    {
        EXPECT_EQ (allocations, 0);
        EXPECT_EQ (frees, 0);
    }
    if (test::AudioThreadLocks::isAvailable())
    {
        EXPECT_EQ (locks, 0);
    }
}

TEST_F (ReadAheadOnItsThread, ParkedBuffersGoToAnotherSourceOnlyOnceNoBlockReadsThem)
{
    // Two sources park and resume in turn while the audio thread plays both,
    // so each takes the buffers the other gave back: a block that read a ring
    // after it went to the other source would play the other's ramp (a
    // quarter of the level) or the other's position.
    ramp.parameters = &unity;
    RampSource otherRamp;
    otherRamp.parameters = &quarter;
    ReadAheadSource other { otherRamp, 2, rateHz, rateHz, clock.get() };
    juce::AudioBuffer<float> otherBlock (2, blockSamples);
    scheduler.addSource (other);
    thread.start();

    constexpr int blocks = 1500;
    std::atomic<bool> audioDone { false };
    int wrongSamples = 0;
    std::thread audioThread ([&] {
        for (int block = 0; block < blocks; ++block)
        {
            const auto position = clock.positionSamples.load();
            // The other source is played as the graph plays it: a block it
            // reports silent is passed over, and its cursor must still follow.
            if (! other.renderUnlessSilent (juce::AudioSourceChannelInfo (&otherBlock, 0, blockSamples)))
                otherBlock.clear();
            const auto& played = audio.pullBlock();
            for (int i = 0; i < blockSamples; ++i)
            {
                const float mine = played.getSample (0, i), theirs = otherBlock.getSample (0, i);
                if (mine != 0.0f && mine != RampSource::valueAt (position + i, 0, 1.0f))
                    ++wrongSamples;
                if (theirs != 0.0f && theirs != RampSource::valueAt (position + i, 0, 0.25f))
                    ++wrongSamples;
            }
            std::this_thread::sleep_for (std::chrono::microseconds (300));
        }
        audioDone = true;
    });

    const auto giveUp = Clock::now() + testDeadline;
    for (int edit = 0; ! audioDone.load() && Clock::now() < giveUp; ++edit)
    {
        auto& parking = edit % 2 == 0 ? source : other;
        auto& resuming = edit % 2 == 0 ? other : source;
        parking.park (clock.positionSamples.load());
        resuming.retarget (clock.positionSamples.load(), edit % 3 == 0 ? 2 * blockSamples : 0);
        resuming.requestCursorAtClock();
        std::this_thread::sleep_for (std::chrono::microseconds (edit % 5 == 0 ? 50 : 900));
    }
    audioThread.join();
    scheduler.removeSource (other);
    thread.stop();

    EXPECT_EQ (wrongSamples, 0);
}

TEST_F (ReadAheadOnItsThread, KeptAudioIsNeverOverwrittenWhilePlaying)
{
    // Retargets that keep a little, one after another as a dragged tempo
    // slider makes them, while the audio thread plays and the read-ahead
    // fills: every sample played is the ramp at its own position, at the
    // gain of one generation or another, or silence on a miss; a fill that
    // wrote where a block still read would show another position's value.
    ramp.parameters = &unity;
    thread.start();
    ASSERT_TRUE (source.waitUntilPrimed (ReadAheadSource::maxPrimeWantSamples, ReadAheadSource::maxPrimeWaitMs));

    constexpr int blocks = 1500;
    std::atomic<bool> audioDone { false };
    int wrongSamples = 0, playedBlocks = 0;
    std::thread audioThread ([&] {
        for (int block = 0; block < blocks; ++block)
        {
            const auto position = clock.positionSamples.load();
            const auto& played = audio.pullBlock();
            bool sounded = false;
            for (int i = 0; i < blockSamples; ++i)
            {
                const float value = played.getSample (0, i);
                sounded = sounded || value != 0.0f;
                if (value != 0.0f && value != RampSource::valueAt (position + i, 0, 1.0f)
                    && value != RampSource::valueAt (position + i, 0, 0.5f))
                    ++wrongSamples;
            }
            playedBlocks += sounded ? 1 : 0;
            std::this_thread::sleep_for (std::chrono::microseconds (300));
        }
        audioDone = true;
    });

    const auto giveUp = Clock::now() + testDeadline;
    for (int edit = 0; ! audioDone.load() && Clock::now() < giveUp; ++edit)
    {
        ramp.parameters = edit % 2 == 0 ? &half : &unity;
        source.retarget (clock.positionSamples.load(), 2 * blockSamples);
        source.requestCursorAtClock();
        std::this_thread::sleep_for (std::chrono::microseconds (edit % 5 == 0 ? 50 : 700));
    }
    audioThread.join();

    EXPECT_EQ (wrongSamples, 0);
    EXPECT_GT (playedBlocks, blocks / 2) << "the kept audio hardly ever played";
}

} // namespace quorvalen
