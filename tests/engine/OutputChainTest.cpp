// The output chain rendered offline, sample by sample: metronome, count-in,
// calibration clicks and keep-awake noise, without an audio device.
#include "engine/AudioEngine.h"
#include "engine/CalibrationClickSource.h"
#include "engine/MasterClockSource.h"
#include "engine/MeteringSource.h"
#include "engine/MetronomeClick.h"
#include "engine/OutputMixer.h"
#include "engine/PlaybackActivity.h"

#include <gtest/gtest.h>
#include <atomic>
#include <cmath>
#include <thread>

namespace quorvalen
{
namespace
{
/** Renders `totalSamples` from the source in blocks into one long stereo take. */
juce::AudioBuffer<float> renderTake (juce::AudioSource& source, int blockSamples, int totalSamples,
                                     const std::function<void (int64_t blockStart)>& beforeBlock = {})
{
    // The take is not cleared, because the copies below cover each of its samples exactly once.
    // The source is pulled as a device would pull it, one block after another on the same state.
    juce::AudioBuffer<float> take (2, totalSamples);
    juce::AudioBuffer<float> block (2, blockSamples);

    for (int done = 0; done < totalSamples; done += blockSamples)
    {
        // The hook sees the source as the earlier blocks left it, with exactly blockStart samples
        // rendered so far.
        if (beforeBlock)
            beforeBlock (done);

        // The last block is cut to what is left. For 60000 samples in blocks of 512, 117 full
        // blocks give 59904 and the last one asks for 96.
        const int n = juce::jmin (blockSamples, totalSamples - done);
        // Cleared before each pull, so a source that adds to the buffer does not pile up on the
        // previous block.
        block.clear();
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, n));
        for (int channel = 0; channel < 2; ++channel)
            take.copyFrom (channel, done, block, channel, 0, n);
    }

    return take;
}

/** Silence with `click` (times gain) added at each start. */
juce::AudioBuffer<float> expectedClicks (const std::vector<float>& click, const std::vector<int64_t>& starts,
                                         int totalSamples, float gain = 1.0f)
{
    // A start may be negative: the samples before index 0 are skipped and the rest of the click
    // lands at the front, which describes a block that begins in the middle of a click. Positions
    // stay 64-bit until they are known to lie inside the buffer, and clicks that overlap are
    // summed.
    juce::AudioBuffer<float> expected (2, totalSamples);
    expected.clear();
    for (const auto start : starts)
        for (size_t k = 0; k < click.size() && start + (int64_t) k < totalSamples; ++k)
            if (start + (int64_t) k >= 0)
                for (int channel = 0; channel < 2; ++channel)
                    expected.addSample (channel, (int) (start + (int64_t) k), gain * click[k]);
    return expected;
}

/** The first sample index where the takes differ by more than the tolerance; -1 when none does. */
int firstDifference (const juce::AudioBuffer<float>& actual, const juce::AudioBuffer<float>& expected,
                     float tolerance = 1.0e-7f)
{
    // The length comes from the expected take, so the actual one must hold at least as many
    // samples and two channels. Returning the index instead of a bool lets a failed test show
    // where the takes part.
    for (int i = 0; i < expected.getNumSamples(); ++i)
        for (int channel = 0; channel < 2; ++channel)
            if (std::abs (actual.getSample (channel, i) - expected.getSample (channel, i)) > tolerance)
                return i;
    return -1;
}

/** An engine with its output chain prepared for offline pulls. */
class OfflineEngine : public testing::Test
{
protected:
    // The graph has to exist before the output source is prepared. Tests that set something up
    // ahead of the rate do so before calling this.
    void prepare (int blockSamples, double rateHz)
    {
        engine.initialiseGraph();
        engine.getOutputSource().prepareToPlay (blockSamples, rateHz);
    }

    void TearDown() override { engine.getOutputSource().releaseResources(); }

    // Declared before the engine so that JUCE is up before the engine is built and stays up until
    // it is destroyed.
    juce::ScopedJuceInitialiser_GUI juce;
    AudioEngine engine;
};

//==============================================================================
TEST (MetronomeClick, PlacesEachBeatsClickAndContinuesItAcrossBlocks)
{
    MetronomeClick metronome;
    metronome.build (48000.0);
    metronome.setEnabled (true);
    metronome.setBpm (120.0);  // a beat every 24000 samples
    const auto& click = metronome.getClickSamples();
    // 0.035 s times 48000 samples per second gives 1680.
    ASSERT_EQ (click.size(), 1680u);  // 35 ms

    // A block starting 500 samples after a beat carries the rest of that click;
    // the block that crosses the next beat starts its click at the beat.
    juce::AudioBuffer<float> block (2, 2000);
    // At position 24500 the click starts at -500, so the block opens with click sample 500 and
    // ends the click after 1180 samples. At 47000 the click starts at index 1000, and the first
    // 1000 of its 1680 samples fit.
    for (const auto& [position, beat] : { std::pair<int64_t, int64_t> { 24500, 24000 }, std::pair<int64_t, int64_t> { 47000, 48000 } })
    {
        block.clear();
        metronome.render (block, 0, 2000, position, 48000.0);
        EXPECT_EQ (firstDifference (block, expectedClicks (click, { beat - position }, 2000)), -1) << position;
    }

    // Disabled, or at a tempo that is no tempo: nothing.
    for (const auto& [enabled, bpm] : { std::pair { false, 120.0 }, std::pair { true, 0.0 }, std::pair { true, -60.0 } })
    {
        // Position 0 is itself a beat, so a running metronome would sound in this block. The
        // silence comes from the switch or the tempo, not from a block that happens to lie between
        // beats.
        metronome.setEnabled (enabled);
        metronome.setBpm (bpm);
        block.clear();
        metronome.render (block, 0, 2000, 0, 48000.0);
        EXPECT_EQ (block.getMagnitude (0, 2000), 0.0f) << enabled << " " << bpm;
    }
}

// The chain is wired by hand here: the clock is an input of the mixer, and the metering source
// pulls the mixer and then compares the clock with the block to place clicks.
TEST (MeteringSource, ClicksFollowThePlayingTransportButNotASeek)
{
    juce::ScopedJuceInitialiser_GUI juce;
    PlaybackActivity activity;
    MasterClockSource clock (activity);
    OutputMixer mixer;
    MetronomeClick metronome;
    MeteringSource metering (mixer, activity, clock, metronome);
    mixer.addInput (&clock);

    // The metronome is not built by the test, so the clicks below depend on this call building
    // them for 48 kHz.
    metering.prepareToPlay (512, 48000.0);
    metronome.setEnabled (true);
    metronome.setBpm (120.0);
    activity.transportRunning = true;

    // Long enough for the beats at 0, 24000 and 48000, and short of the one at 72000. It is no
    // multiple of 512, so the clock reads 60000 at the end only if it advances by the samples
    // asked for, not by the prepared block size.
    constexpr int total = 60000;
    auto take = renderTake (metering, 512, total);
    EXPECT_EQ (firstDifference (take, expectedClicks (metronome.getClickSamples(), { 0, 24000, 48000 }, total)), -1);
    EXPECT_EQ (clock.samplePosition.load(), total);

    // A seek between blocks moves the clock by something other than the block:
    // that block gets no clicks, the next one does again.
    clock.samplePosition = 23900;
    juce::AudioBuffer<float> block (2, 512);
    block.clear();
    metering.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, 512));
    EXPECT_GT (block.getMagnitude (0, 512), 0.0f);  // 23900..24411 holds the beat at 24000

    // The block 47900..48411 would hold the beat at 48000, so its silence shows the effect of the
    // stopped transport.
    clock.samplePosition = 47900;
    activity.transportRunning = false;  // the clock does not advance: no clicks
    block.clear();
    metering.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, 512));
    EXPECT_EQ (block.getMagnitude (0, 512), 0.0f);
    metering.releaseResources();
}

//==============================================================================
TEST_F (OfflineEngine, CountInClicksFourBeatsAtOneHundredBpmThenStops)
{
    // Blocks of 10 ms. The whole count-in of 105840 samples is exactly 240 of them, which lets the
    // hook below look at the very block boundary where it ends.
    prepare (441, 44100.0);
    engine.setBpm (100.0);  // a beat every 26460 samples
    engine.setMetronomeEnabled (true);
    engine.startCountIn (4);

    // The request answers at once, before the audio thread has taken it.
    EXPECT_TRUE (engine.isCountInActive());
    EXPECT_DOUBLE_EQ (engine.getCountInRemainingMs(), 2400.0);  // 105840 samples

    // A separate metronome supplies the expected click, so the engine is not compared with its own
    // samples.
    MetronomeClick reference;
    reference.build (44100.0);

    // Runs 4160 samples past the count-in, where a fifth click at 105840 would show up.
    constexpr int total = 110000;
    // Starts at -1 so that a hook that is not reached at 105840 fails the check for 0.
    int64_t remainingAtEnd = -1;
    const auto take = renderTake (engine.getOutputSource(), 441, total,
                                  [&] (int64_t blockStart)
                                  {
                                      // The remaining time is given in ms; 44.1 samples per ms
                                      // turns it back into samples, rounded to drop floating-point
                                      // residue.
                                      if (blockStart == 105840)
                                          remainingAtEnd = (int64_t) std::llround (engine.getCountInRemainingMs() * 44.1);
                                  });

    EXPECT_EQ (firstDifference (take, expectedClicks (reference.getClickSamples(), { 0, 26460, 52920, 79380 }, total)), -1);
    EXPECT_EQ (remainingAtEnd, 0);
    EXPECT_FALSE (engine.isCountInActive());
}

TEST_F (OfflineEngine, CountInCountsDownSilentlyWithTheMetronomeOffAndNeedsARate)
{
    // Before any prepare the rate is 0: no count-in at all.
    engine.initialiseGraph();
    engine.setBpm (100.0);
    engine.startCountIn (4);
    EXPECT_FALSE (engine.isCountInActive());

    // Now that a rate is known the count-in can be timed, and it is requested again.
    engine.getOutputSource().prepareToPlay (441, 44100.0);
    engine.startCountIn (4);
    const auto take = renderTake (engine.getOutputSource(), 441, 44100);
    EXPECT_EQ (take.getMagnitude (0, 44100), 0.0f);
    // Four beats at 100 bpm last 2400 ms and the take used up 1000 ms, so the countdown runs
    // although nothing clicks.
    EXPECT_DOUBLE_EQ (engine.getCountInRemainingMs(), 1400.0);
}

// One thread requests and cancels while another renders, so requests can be picked up at any point
// between the two calls.
TEST_F (OfflineEngine, ACancelIsNeverLostWhileTheAudioThreadCountsDown)
{
    prepare (64, 48000.0);
    engine.setBpm (600.0);  // clicks every 4800 samples, so a lost cancel is audible soon
    engine.setMetronomeEnabled (true);

    std::atomic<bool> keepRendering { true };
    std::atomic<int64_t> blocksRendered { 0 };
    std::atomic<float> lastBlockPeak { 0.0f };
    std::thread audio ([&]
                       {
                           // The thread has its own buffer and shares the atomics and the engine
                           // with the test. It uses them by reference, so it must be joined before
                           // they go out of scope.
                           juce::AudioBuffer<float> block (2, 64);
                           while (keepRendering)
                           {
                               block.clear();
                               engine.getOutputSource().getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, 64));
                               lastBlockPeak = block.getMagnitude (0, 64);
                               ++blocksRendered;
                           }
                       });

    for (int round = 0; round < 2000; ++round)
    {
        // 64 beats at 4800 samples are 307200 samples, or 4800 blocks, so a count-in that survived
        // its cancel would go on clicking well into the wait below.
        engine.startCountIn (64);
        engine.cancelCountIn();
        // EXPECT and not ASSERT: leaving the test here would destroy a thread that has not been
        // joined, which ends the process.
        EXPECT_FALSE (engine.isCountInActive());
    }

    // Once the audio thread has taken the last request, nothing clicks.
    const auto deadline = juce::Time::getMillisecondCounter() + 5000;
    // Each audible block seen restarts the count. The loop ends after 2000 blocks without one,
    // which is 128000 samples or more than 26 beats, or at the deadline of 5 s so that the test
    // cannot hang.
    int64_t quietSince = blocksRendered.load();
    while (blocksRendered.load() < quietSince + 2000 && juce::Time::getMillisecondCounter() < deadline)
        if (lastBlockPeak.load() > 0.0f)
            quietSince = blocksRendered.load();

    // Joined before the last checks, so the block count no longer moves and the engine is used by
    // one thread again.
    keepRendering = false;
    audio.join();
    EXPECT_GE (blocksRendered.load(), quietSince + 2000) << "clicks went on after the cancel";
    EXPECT_EQ (engine.getCountInRemainingMs(), 0.0);
}

//==============================================================================
TEST_F (OfflineEngine, CalibrationPlaysAtMostSixteenClicksAtFullGainAndTimesThem)
{
    prepare (480, 48000.0);
    engine.setSafetyLimiterEnabled (false, ParameterChange::immediate);  // clicks at gain 1 would reach its knee
    engine.startCalibrationClicks (20, 500.0, 2.0f);  // 16 clicks, gain 1, 24000 samples apart
    EXPECT_TRUE (engine.isCalibrationClickRunning());
    EXPECT_EQ (engine.getCalibrationClickCount(), 0);

    // A source of its own, prepared at the same rate, gives the expected click at gain 1.
    CalibrationClickSource reference;
    reference.prepareToPlay (480, 48000.0);
    const auto& click = reference.getClickSamples();
    ASSERT_EQ (click.size(), 1920u);  // 40 ms

    // The countdown runs only between clicks: the first starts after 23999
    // samples, the next ones 1920 + 24000 - 1 samples apart.
    std::vector<int64_t> starts;
    // The starts run 23999, 49918, 75837 and so on up to 412784 for the sixteenth click.
    for (int i = 0; i < 16; ++i)
        starts.push_back (23999 + (int64_t) i * 25919);

    // 30000 samples after the last start leave room for a seventeenth click at 438703, which would
    // fail the comparison.
    const int total = (int) starts.back() + 30000;
    const auto take = renderTake (engine.getOutputSource(), 480, total);
    EXPECT_EQ (firstDifference (take, expectedClicks (click, starts, total)), -1);

    EXPECT_FALSE (engine.isCalibrationClickRunning());
    ASSERT_EQ (engine.getCalibrationClickCount(), 16);
    for (int i = 1; i < 16; ++i)
        EXPECT_GT (engine.getCalibrationClickTime (i), engine.getCalibrationClickTime (i - 1)) << i;
    // The valid indices are 0 to 15. One beyond either end gives 0 instead of reading outside the
    // stored times.
    EXPECT_EQ (engine.getCalibrationClickTime (16), 0);
    EXPECT_EQ (engine.getCalibrationClickTime (-1), 0);
}

TEST_F (OfflineEngine, StoppingCalibrationSilencesTheNextBlock)
{
    // An interval of 10 ms is 480 samples, one block. The click begins on the last sample of the
    // first block and is 1920 long, so after 960 samples 481 of it have played and the stop falls
    // in its middle.
    prepare (480, 48000.0);
    engine.startCalibrationClicks (4, 10.0, 0.5f);
    renderTake (engine.getOutputSource(), 480, 960);  // the first click starts at sample 479
    EXPECT_EQ (engine.getCalibrationClickCount(), 1);

    engine.stopCalibrationClicks();
    EXPECT_FALSE (engine.isCalibrationClickRunning());
    // One second covers both the rest of the cut click and the three clicks still due. The count
    // keeps its value after the stop.
    const auto after = renderTake (engine.getOutputSource(), 480, 48000);
    EXPECT_EQ (after.getMagnitude (0, 48000), 0.0f);
    EXPECT_EQ (engine.getCalibrationClickCount(), 1);
}

// With a rate of 0 the click must match the one built for 48 kHz in length and in each sample, and
// hold no infinity or NaN from a division by the rate.
TEST (CalibrationClickSource, BuildsItsClickFromTheFallbackRateWhenTheRateIsZero)
{
    CalibrationClickSource atZero, atFallback;
    atZero.prepareToPlay (512, 0.0);
    atFallback.prepareToPlay (512, 48000.0);

    EXPECT_EQ (atZero.getSampleRateHz(), 48000.0);
    ASSERT_EQ (atZero.getClickSamples().size(), 1920u);
    EXPECT_EQ (atZero.getClickSamples(), atFallback.getClickSamples());
    for (const float sample : atZero.getClickSamples())
        ASSERT_TRUE (std::isfinite (sample));
}

//==============================================================================
// The noise generator written out independently: two xorshift32 draws per
// sample, their signed difference scaled to -1..1.
struct NoiseReference
{
    // Starts from the same seed as the code under test. The seed must not be 0, since xorshift
    // would then give 0 for ever.
    uint32_t state = PlaybackActivity::noiseSeed;

    static uint32_t next (uint32_t x)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }

    double draw()
    {
        // The second draw continues from the first, and the state moves on by two steps for each
        // sample.
        const uint32_t a = next (state), b = next (a);
        state = b;
        // Converted to double before subtracting, because unsigned values would wrap: 1 - 2 would
        // give 4294967295 instead of -1. Dividing by 2^32 keeps the result strictly between -1 and
        // 1.
        return ((double) a - (double) b) / 4294967296.0;
    }
};

TEST (PlaybackActivity, KeepAwakeNoiseStartsLoudAndSettlesWithoutOffset)
{
    constexpr double rateHz = 48000.0;
    PlaybackActivity activity;
    activity.prepare (rateHz);
    activity.keepAwake = true;
    activity.outputPrepared = true;
    // 0.3 s at 48 kHz, which the first 30 of the 100 blocks below use up.
    ASSERT_EQ (activity.wakeRampLengthSamples, 14400);

    constexpr int total = 48000;
    juce::AudioBuffer<float> take (2, total);
    take.clear();
    for (int start = 0; start < total; start += 480)
        activity.addKeepAwakeNoise (take, start, 480, 0.0f);

    // Each channel of a block starts from the same ramp count; the generator runs on across channels.
    NoiseReference reference;
    for (int i = 0; i < 3; ++i)
    {
        // The ramp adds to a floor of 1/16384: sample 0 has an amplitude of about 0.05, and the
        // added part reaches 0 after 14400 samples. The reference fits channel 0 within the first
        // block, since channel 1 takes the draws after it.
        const double amplitude = 1.0 / 16384.0 + 0.049938966 * (14400 - i) / 14400.0;
        EXPECT_NEAR (take.getSample (0, i), amplitude * reference.draw(), 1.0e-7) << i;
    }

    double sum = 0.0;
    float steadyPeak = 0.0f;
    // Measured from the end of the ramp on, where the amplitude is constant. The peak must stay
    // under the floor yet pass half of it, and the mean must stay under about a sixtieth of it.
    for (int i = 14400; i < total; ++i)
    {
        sum += take.getSample (0, i);
        steadyPeak = juce::jmax (steadyPeak, std::abs (take.getSample (0, i)));
    }
    EXPECT_LE (steadyPeak, 1.0f / 16384.0f);
    EXPECT_GT (steadyPeak, 0.5f / 16384.0f);
    EXPECT_LT (std::abs (sum / (total - 14400)), 1.0e-6) << "the noise carries a DC offset";
    EXPECT_GT (take.getMagnitude (0, 0, 100), 0.04f);  // the wake ramp is loud
}

TEST (PlaybackActivity, KeepAwakeNoiseOnlyFillsQuietOutputThatCouldPlay)
{
    struct Case
    {
        const char* name;
        bool keepAwake, outputPrepared, hasClips, transportRunning;
        float blockPeak;
        bool expectNoise;
    };
    const Case cases[] = {
        { "quiet prepared output", true, true, false, false, 0.0f, true },
        { "a peak of exactly 0.001 is quiet", true, true, false, false, 0.001f, true },
        { "clips alone can play", true, false, true, false, 0.0f, true },
        { "keep-awake off", false, true, true, true, 0.0f, false },
        { "nothing could play", true, false, false, false, 0.0f, false },
        { "signal present", true, true, true, true, 0.0011f, false },
    };

    for (const auto& c : cases)
    {
        // A new object for each row, so neither the generator nor the silence count carries over.
        PlaybackActivity activity;
        activity.prepare (48000.0);
        activity.keepAwake = c.keepAwake;
        activity.outputPrepared = c.outputPrepared;
        activity.hasClips = c.hasClips;
        activity.transportRunning = c.transportRunning;

        juce::AudioBuffer<float> block (2, 256);
        block.clear();
        activity.addKeepAwakeNoise (block, 0, 256, c.blockPeak);
        EXPECT_EQ (block.getMagnitude (0, 256) > 0.0f, c.expectNoise) << c.name;
        // A peak above 0.001 sets 38400 samples, 0.8 s at 48 kHz. Exactly 0.001 is not above it
        // and leaves 0.
        EXPECT_EQ (activity.silenceRemainingSamples, c.blockPeak > 0.001f ? 38400 : 0) << c.name;
    }
}

TEST_F (OfflineEngine, SilentEngineOutputIsExactlyTheKeepAwakeNoise)
{
    engine.setKeepAwake (true);
    prepare (256, 48000.0);

    PlaybackActivity reference;
    reference.prepare (48000.0);
    reference.keepAwake = true;
    reference.outputPrepared = true;

    // The reference uses the engine's block size of 256 on purpose: the draws go through one
    // channel of a block and then the next, so another size would give the channels other values.
    // The tolerance of 0 demands that the rest of the chain leaves the noise untouched.
    juce::AudioBuffer<float> expected (2, 1024);
    expected.clear();
    for (int start = 0; start < 1024; start += 256)
        reference.addKeepAwakeNoise (expected, start, 256, 0.0f);

    EXPECT_EQ (firstDifference (renderTake (engine.getOutputSource(), 256, 1024), expected, 0.0f), -1);
}

//==============================================================================
TEST (OutputMixer, SumsItsInputsAndStopsReadingARemovedOne)
{
    juce::ScopedJuceInitialiser_GUI juce;
    struct Constant : juce::AudioSource
    {
        // Fills the buffer instead of adding to it, and counts its prepare and release calls.
        explicit Constant (float v) : value (v) {}
        void prepareToPlay (int, double) override { ++prepares; }
        void releaseResources() override { ++releases; }
        void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
        {
            for (int channel = 0; channel < info.buffer->getNumChannels(); ++channel)
                juce::FloatVectorOperations::fill (info.buffer->getWritePointer (channel, info.startSample), value, info.numSamples);
        }
        float value;
        int prepares = 0, releases = 0;
    };

    // Declared before the mixer, which is handed plain pointers to them, so they outlive it. The
    // values are exact in binary, which allows the sums to be compared exactly.
    Constant a (0.25f), b (0.5f), late (1.0f);
    OutputMixer mixer;
    mixer.addInput (&a);
    mixer.addInput (&b);
    mixer.prepareToPlay (128, 48000.0);
    // If the second request were accepted, the sum below would be 1.0 and not 0.75.
    EXPECT_FALSE (mixer.addInput (&a));  // already an input

    // Longer than the prepared block: mixed in pieces, no sample left out.
    juce::AudioBuffer<float> block (3, 300);
    mixer.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, 300));
    for (int channel = 0; channel < 3; ++channel)
        EXPECT_EQ (juce::FloatVectorOperations::findMinAndMax (block.getReadPointer (channel), 300),
                   juce::Range<float> (0.75f, 0.75f)) << channel;

    mixer.addInput (&late);  // prepared on the way in, since the mixer is prepared
    EXPECT_EQ (late.prepares, 1);
    mixer.removeInput (&a);
    EXPECT_EQ (a.releases, 1);
    mixer.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, 300));
    // 0.5 from b and 1.0 from late, read at the last sample of the last channel.
    EXPECT_FLOAT_EQ (block.getSample (2, 299), 1.5f);
}

TEST_F (OfflineEngine, MasterSettingsAreClampedAndTheClockReadsZeroBeforeADevice)
{
    EXPECT_EQ (engine.getPositionMs(), 0.0);

    const std::pair<float, float> glueCases[] = { { std::nanf (""), 0.0f }, { 2.0f, 1.0f }, { -0.5f, 0.0f }, { 0.3f, 0.3f } };
    for (const auto& [amount, stored] : glueCases)
    {
        // The target is read and not the gliding value, so the result holds at once without
        // rendering. NaN becomes 0 and values outside 0..1 go to the nearer end.
        engine.setMixGlueAmount (amount, ParameterChange::glide);
        EXPECT_EQ (engine.getMixGlueTarget(), stored) << amount;
    }

    // A master volume above 1 is stored as 1: a prepared chain passes the signal unchanged.
    engine.setMasterVolume (1.5f);
    // Noise in the silent parts would break the comparison with pure clicks.
    engine.setKeepAwake (false);
    prepare (256, 48000.0);
    engine.setSafetyLimiterEnabled (false, ParameterChange::immediate);
    engine.startCalibrationClicks (1, 1.0, 1.0f);  // 48 samples of countdown, then a click
    const auto take = renderTake (engine.getOutputSource(), 256, 2048);
    CalibrationClickSource reference;
    reference.prepareToPlay (256, 48000.0);
    // The countdown of 48 puts the click at index 47, and it ends at 1967, inside the 2048 samples
    // rendered.
    EXPECT_EQ (firstDifference (take, expectedClicks (reference.getClickSamples(), { 47 }, 2048)), -1);
}

} // namespace
} // namespace quorvalen
