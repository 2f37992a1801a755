// The scratch source on rendered blocks: motor, hand velocity and its hold,
// seeks, the end of the record, a device restart, pattern replay, the gesture
// ring, and what a source without audio does.
#include "engine/scratch/ScratchAudioSource.h"
#include "engine/scratch/ScratchTestBuffers.h"

#include <gtest/gtest.h>
#include <cmath>

namespace quorvalen
{
namespace
{
constexpr double outputRateHz = 48000.0;
constexpr int blockSamples = 256;

struct ScratchRig
{
    // The output rate is set before the buffer goes in with its own rate, so each test starts from
    // a prepared source that has a record but no motor, hand or seek.
    explicit ScratchRig (std::shared_ptr<juce::AudioBuffer<float>> buffer, double sourceRateHz = outputRateHz)
    {
        source.prepareToPlay (blockSamples, outputRateHz);
        source.setBuffer (std::move (buffer), sourceRateHz);
    }

    juce::AudioBuffer<float> pull (int totalSamples, int block = blockSamples)
    {
        return test::pullBlocks ([this] (float* const* channels, int numChannels, int n)
                                 { source.renderBlock (channels, numChannels, n, 0); },
                                 totalSamples, block);
    }

    // Worked out from the turns rather than from positionUs, which counts whole microseconds and
    // would be too coarse for a tolerance of 1.0e-9 s.
    double positionSeconds() const { return turnsToSeconds (source.getState().platterTurns); }

    ScratchAudioSource source;
};

// Rounds instead of truncating, so a product that lands just under a whole number does not lose a
// sample: 0.05 s gives 2400.
int samplesOf (double seconds) { return (int) std::lround (seconds * outputRateHz); }
} // namespace

//==============================================================================
struct SpeedCase
{
    // Becomes the last part of the generated test's name, so it has to be unique and made of
    // letters, digits or underscores only.
    const char* name;
    double sourceRateHz;
    double handSpeed;  // 0: the motor alone
    double expectedSpeed;
};

class ScratchSourceSpeed : public testing::TestWithParam<SpeedCase> {};

/** After the glide, the record moves `speed` seconds of audio per second, and
    a turn is 1.8 s of it, whatever the buffer's rate. */
TEST_P (ScratchSourceSpeed, MovesTheRecordAtTheSpeedAsked)
{
    const auto& c = GetParam();
    // Forty seconds of audio with the start in the middle leaves room both ways: the fastest cases
    // cover 8 x 2 s = 16 s, so the record stays between 4 s and 36 s and never meets an end.
    ScratchRig rig (test::constantBuffer (2, (int) (c.sourceRateHz * 40), 0.5f), c.sourceRateHz);
    rig.source.seekUs (20'000'000);
    if (c.handSpeed == 0.0)
        rig.source.setPlaying (true);
    else
    {
        rig.source.setTouched (true);
        // The hold of 10 s outlasts the 2 s pulled below. A shorter one would run out during the
        // measurement and let the platter slow down.
        rig.source.setPlatterVelocity (c.handSpeed, 10.0);
    }
    // With the touched time constant of 13 ms, 0.2 s is about 15 of them. What is left of a glide
    // to speed 8 is 8 x e^-15, about 2.4e-6, which is under the tolerance of 1.0e-5.
    rig.pull (samplesOf (0.2));  // the glide settles within 15 time constants
    const auto before = rig.positionSeconds();
    rig.pull (samplesOf (1.8));
    EXPECT_NEAR ((rig.positionSeconds() - before) / 1.8, c.expectedSpeed, 1.0e-5);
    EXPECT_NEAR (rig.source.getState().playbackRate, c.expectedSpeed, 1.0e-5);
    // At speed -3 the record runs back 5.4 s in these 1.8 s, which is -3 turns, so the change in
    // turns can be compared with the speed directly.
    EXPECT_NEAR (rig.source.getState().platterTurns - secondsToTurns (before), c.expectedSpeed, 1.0e-5)
        << "1.8 s of normal speed is one turn";
}

INSTANTIATE_TEST_SUITE_P (Speeds, ScratchSourceSpeed,
                          testing::Values (SpeedCase { "motorAtTheDeviceRate", 48000.0, 0.0, 1.0 },
                                           SpeedCase { "motorOn44k1Source", 44100.0, 0.0, 1.0 },
                                           SpeedCase { "motorOn96kSource", 96000.0, 0.0, 1.0 },
                                           SpeedCase { "handForwardsTwice", 48000.0, 2.0, 2.0 },
                                           SpeedCase { "handBackwards", 44100.0, -3.0, -3.0 },
                                           SpeedCase { "handAtFullSpeed", 96000.0, 8.0, 8.0 },
                                           SpeedCase { "handBeyondFullSpeedClamps", 48000.0, 12.0, 8.0 },
                                           SpeedCase { "handBeyondFullReverseClamps", 48000.0, -30.0, -8.0 }),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST (ScratchSource, AHeldVelocityDrivesItsHoldThenTheTouchedPlatterComesToRestAndFallsSilent)
{
    ScratchRig rig (test::constantBuffer (2, 480000, 0.5f));
    rig.source.setRealism (VinylRealism::off);  // its surface noise sounds under a resting hand
    rig.source.seekUs (5'000'000);
    rig.source.setTouched (true);
    rig.source.setPlatterVelocity (2.0, 0.05);
    // The tenth block starts at sample 2304, still inside the hold, so all 2560 samples are driven
    // by the hand. An eleventh would start at 2560, past it.
    const auto held = rig.pull (10 * blockSamples);  // the blocks that start before 0.05 s (2400 samples)
    // 2560 samples are 53 ms, about four time constants, so the glide still lacks about 2 x e^-4.1
    // = 0.03. The tolerance has to allow for that.
    EXPECT_NEAR (rig.source.getState().playbackRate, 2.0, 0.05);
    EXPECT_GT (held.getSample (0, held.getNumSamples() - 1), 0.49f);

    // Past the hold the touched time constant (13 ms) brings it to rest: after 0.2 s
    // the rate is far under the gate.
    const auto after = rig.pull (samplesOf (0.2));
    EXPECT_LT (std::abs (rig.source.getState().playbackRate), 0.01);
    // Compared with exactly zero: a platter that merely crawls would still read the constant 0.5
    // from the record, so only a fully closed gate passes.
    EXPECT_EQ (after.getMagnitude (after.getNumSamples() - blockSamples, blockSamples), 0.0f);
}

TEST (ScratchSource, TheMotorStopsAtTheLastSampleFadesAndRaisesEndedEveryBlock)
{
    ScratchRig rig (test::constantBuffer (2, 4800, 0.5f));
    rig.source.setPlaying (true);
    // The record lasts 4800 samples, so 1344 more are left for the motor's run-up and for the fade
    // after the last sample.
    const auto take = rig.pull (6144);
    // The position rests on the last sample's index, 4799, not on the length 4800: 4799 / 48000 s
    // is 99979.17 us, cut to 99979.
    EXPECT_EQ (rig.source.getState().positionUs, (juce::int64) (4799 * 1'000'000.0 / outputRateHz));
    EXPECT_EQ (rig.source.getState().playbackRate, 0.0);
    EXPECT_TRUE (rig.source.takeEndedFlag());
    EXPECT_GT (take.getMagnitude (0, 4096), 0.4f);
    EXPECT_EQ (take.getSample (0, 6143), 0.0f) << "the edge fade closes the sound";
    // The flag was already taken above, so this further block is what the second check asks about.
    rig.pull (blockSamples);
    EXPECT_TRUE (rig.source.takeEndedFlag()) << "raised again while it stays at the end";
}

TEST (ScratchSource, ASeekStopsThePlatterAtTheNewPositionAtTheNextBlock)
{
    ScratchRig rig (test::constantBuffer (2, 480000, 0.5f));
    rig.source.setPlaying (true);
    rig.pull (4096);
    // The platter is still turning when the seek arrives. Had it kept its speed, the next block
    // would carry it up to 5.3 ms past 3 s, far outside the tolerance below.
    rig.source.setPlaying (false);
    rig.source.seekUs (3'000'000);
    rig.pull (blockSamples);
    EXPECT_NEAR (rig.positionSeconds(), 3.0, 1.0e-9);
    EXPECT_EQ (rig.source.getState().playbackRate, 0.0);
}

TEST (ScratchSource, PullingBackPastTheStartHoldsAtZeroAndFallsSilent)
{
    ScratchRig rig (test::constantBuffer (2, 48000, 0.5f));
    rig.source.setRealism (VinylRealism::off);
    // Only 480 samples lie before this point. At speed -8 they are used up in 60 output samples
    // once the glide is done, so the start is reached early in the take.
    rig.source.seekUs (10'000);
    rig.source.setTouched (true);
    // The hold of 1 s is longer than the 171 ms pulled, so the hand is still pulling back when the
    // last block is checked for silence.
    rig.source.setPlatterVelocity (-8.0, 1.0);
    const auto take = rig.pull (8192);
    EXPECT_EQ (rig.source.getState().positionUs, 0);
    EXPECT_EQ (take.getMagnitude (8192 - blockSamples, blockSamples), 0.0f);
}

TEST (ScratchSource, ADeviceRestartKeepsTheRecordWhereItIs)
{
    ScratchRig rig (test::constantBuffer (2, 480000, 0.5f));
    rig.source.seekUs (2'000'000);
    rig.source.setPlaying (true);
    rig.pull (samplesOf (0.5));
    const auto before = rig.source.getState().positionUs;
    // Half a second from 2 s should reach nearly 2.5 s, less the motor's run-up. Without this
    // check a record that never moved would pass the comparison after the restart.
    ASSERT_GT (before, 2'400'000);

    rig.source.prepareToPlay (512, 44100.0);  // the device came back at another rate
    // A block of a single sample brings the state up to date while hardly moving the record: one
    // sample at 44.1 kHz is about 23 us, inside the tolerance of 30 us.
    rig.pull (1, 1);
    EXPECT_NEAR ((double) rig.source.getState().positionUs, (double) before, 30.0);
}

TEST (ScratchSource, IsSilentWithoutAudioAndAfterStop)
{
    ScratchAudioSource empty;
    empty.prepareToPlay (blockSamples, outputRateHz);
    empty.setPlaying (true);
    juce::AudioBuffer<float> block (2, blockSamples);
    // Only the first channel is filled. The magnitude below is taken over both channels, so the
    // source has to write silence to each of them.
    for (int i = 0; i < blockSamples; ++i)
        block.setSample (0, i, 1.0f);
    empty.renderBlock (block.getArrayOfWritePointers(), 2, blockSamples, 0);
    EXPECT_EQ (block.getMagnitude (0, blockSamples), 0.0f) << "a live source replaces what it is given";
    EXPECT_EQ (empty.getState().positionUs, 0);
    EXPECT_EQ (empty.getState().playbackRate, 0.0);

    ScratchRig rig (test::constantBuffer (2, 48000, 0.5f));
    rig.source.setPlaying (true);
    EXPECT_GT (rig.pull (4096).getMagnitude (0, 4096), 0.4f);
    rig.source.stop();
    // The motor is switched on again after the stop, so the silence below cannot be put down to a
    // motor that is off.
    rig.source.setPlaying (true);
    EXPECT_EQ (rig.pull (4096).getMagnitude (0, 4096), 0.0f);
    EXPECT_EQ (rig.source.getState().playbackRate, 0.0);
    EXPECT_NE (rig.source.getBuffer(), nullptr) << "the buffer stays installed";
}

//==============================================================================
TEST (ScratchSourceReplay, PlaysThePatternsVelocityAndEndsWithTheMotorOff)
{
    // 0 to 2 turns over 2 s, cropped to [0.5 s, 1.5 s]: one turn per second.
    const auto snapshot = makePatternReplaySnapshot ({ 500'000, 1'500'000, 0.0, 1 },
                                                     { { 0, 0.0, true }, { 2'000'000, 2.0, true } },
                                                     { { 0, 0.0 } });
    ScratchRig rig (test::constantBuffer (2, 48000 * 8, 0.5f));
    // The motor runs before the replay starts, so silence after the replay shows that the replay
    // itself left it off.
    rig.source.setPlaying (true);
    rig.source.startReplay (snapshot);
    // Read before any block is pulled: startReplay already puts the platter at the crop's start,
    // 0.5 s into a pattern of one turn per second.
    EXPECT_NEAR (rig.source.getState().platterTurns, 0.5, 1.0e-9);
    rig.pull (samplesOf (0.5));
    // One turn holds 1.8 s of audio, so one turn per second is a playback rate of 1.8.
    EXPECT_NEAR (rig.source.getState().playbackRate, 1.8, 1.0e-9);
    EXPECT_NEAR (rig.source.getState().platterTurns, 1.0, 0.002);
    // Brings the total to 1.05 s, just past the 1 s crop, so the replay ends inside this pull.
    rig.pull (samplesOf (0.55));
    EXPECT_TRUE (rig.source.takeEndedFlag());
    EXPECT_FALSE (rig.source.getState().replaying);
    // Only the second half is checked, which leaves the first 2048 samples for the sound to fade.
    const auto afterwards = rig.pull (4096);
    EXPECT_EQ (afterwards.getMagnitude (2048, 2048), 0.0f) << "the motor is off after a replay";
}

TEST (ScratchSourceReplay, ReportsItsProgressOverTheCroppedLength)
{
    // A 2 s pattern cropped to its middle second: progress counts that second,
    // not the pattern's whole length nor the crop's start.
    const auto snapshot = makePatternReplaySnapshot ({ 500'000, 1'500'000, 0.0, 1 },
                                                     { { 0, 0.0, true }, { 2'000'000, 2.0, true } },
                                                     { { 0, 0.0 } });
    ScratchRig rig (test::constantBuffer (2, 48000 * 8, 0.5f));
    rig.source.startReplay (snapshot);
    EXPECT_EQ (rig.source.getState().replayProgress, 0.0);

    // Progress is taken at the start of each block: one block behind at most.
    const double blockSeconds = (double) blockSamples / outputRateHz;
    rig.pull (samplesOf (0.25));
    // The expected value sits half a block low, with a whole block of tolerance, so readings from
    // about 0.242 to 0.253 pass. Progress counted over the full 2 s pattern would give about 0.125
    // and fail.
    EXPECT_NEAR (rig.source.getState().replayProgress, 0.25 - blockSeconds / 2.0, blockSeconds);
    rig.pull (samplesOf (0.5));
    EXPECT_NEAR (rig.source.getState().replayProgress, 0.75 - blockSeconds / 2.0, blockSeconds);
    rig.pull (samplesOf (0.3));
    EXPECT_TRUE (rig.source.takeEndedFlag());
    EXPECT_EQ (rig.source.getState().replayProgress, 1.0) << "a finished replay stays at its end";

    rig.source.stopReplay();
    EXPECT_EQ (rig.source.getState().replayProgress, 0.0);
    rig.source.startReplay (snapshot);
    rig.pull (samplesOf (0.1));
    // Started again while the previous replay is about a tenth through, with no stopReplay and no
    // block in between, so startReplay alone has to reset the progress.
    rig.source.startReplay (snapshot);
    EXPECT_EQ (rig.source.getState().replayProgress, 0.0) << "a new replay starts from 0";
}

TEST (ScratchSourceReplay, AnEmptyPatternOnlyEndsARunningReplay)
{
    ScratchRig rig (test::constantBuffer (2, 48000, 0.5f));
    rig.source.startReplay (makePatternReplaySnapshot ({ 0, 0, 0.0, 1 }, {}, {}));
    EXPECT_FALSE (rig.source.getState().replaying);
    rig.source.setPlaying (true);
    EXPECT_GT (rig.pull (4096).getMagnitude (2048, 2048), 0.4f) << "the live platter plays on";
}

//==============================================================================
TEST (ScratchSourceCapture, RecordsWhatWasPlayedOncePerBlockOnTheAudioClock)
{
    ScratchRig rig (test::constantBuffer (2, 480000, 0.5f));
    rig.source.seekUs (1'800'000);  // one turn in
    rig.source.setPlaying (true);
    rig.source.beginGestureCapture();
    // Four blocks inside the capture and four after its end: the count below tells apart entries
    // made while capturing from entries made by any block.
    rig.pull (4 * blockSamples);
    rig.source.endGestureCapture();
    rig.pull (4 * blockSamples);

    std::vector<PlatterSample> captured;
    while (auto sample = rig.source.popGestureSample())
        captured.push_back (*sample);
    ASSERT_EQ (captured.size(), 4u) << "nothing after the end of the capture";
    for (size_t i = 0; i < captured.size(); ++i)
    {
        // An entry is stamped with the end of its block, counted from the start of the capture:
        // the first is 256 samples, 5333 us, and the fourth 1024 samples, 21333 us.
        EXPECT_EQ (captured[i].timeUs, (juce::int64) (i + 1) * blockSamples * 1'000'000 / 48000);
        EXPECT_FALSE (captured[i].touched);
    }
    // The platter started at exactly one turn, so a value above it shows that even the first entry
    // holds the position after some movement.
    EXPECT_GT (captured[0].turns, 1.0);
    EXPECT_LT (captured[0].turns, captured[3].turns);
}

TEST (ScratchSourceCapture, HoldsAtMostOneEntryLessThanTheRingAndDropsThePastCaptureOnABegin)
{
    ScratchRig rig (test::constantBuffer (1, 4800, 0.5f));
    rig.source.beginGestureCapture();
    // Blocks of 4 samples make as many blocks as the ring has entries. With one entry per block,
    // the last one finds the ring full.
    rig.pull (ScratchAudioSource::gestureRingCapacity * 4, 4);
    int count = 0;
    while (rig.source.popGestureSample())
        ++count;
    EXPECT_EQ (count, ScratchAudioSource::gestureRingCapacity - 1);

    // The capture is still running, so these ten blocks leave fresh entries in the drained ring
    // for the next begin to drop.
    rig.pull (40, 4);
    rig.source.beginGestureCapture();
    EXPECT_FALSE (rig.source.popGestureSample().has_value()) << "the earlier capture's entries are gone";
    rig.pull (8, 4);
    const auto first = rig.source.popGestureSample();
    ASSERT_TRUE (first.has_value());
    // The first block of the new capture ends after 4 samples, and integer division cuts 83.33 us
    // to 83.
    EXPECT_EQ (first->timeUs, 4 * 1'000'000 / 48000) << "times count from the new capture";
}

//==============================================================================
TEST (ScratchSourceHand, IsReportedAsSoonAsItIsSetNotAtTheNextBlock)
{
    // The state sent in answer to a touch must already say touched: the
    // gesture reaches the audio thread only with its next block.
    ScratchRig rig (test::constantBuffer (2, samplesOf (4.0), 0.5f));
    rig.pull (blockSamples);
    rig.source.setTouched (true);
    // No block is pulled between the call and this check, so the answer has to come from the
    // setter's side. The check after the next pull makes sure the audio side agrees.
    EXPECT_TRUE (rig.source.getState().touched);
    rig.pull (blockSamples);
    EXPECT_TRUE (rig.source.getState().touched);
    rig.source.setTouched (false);
    EXPECT_FALSE (rig.source.getState().touched);
    rig.pull (blockSamples);
    EXPECT_FALSE (rig.source.getState().touched);

    rig.source.setTouched (true);
    rig.source.stop();
    EXPECT_FALSE (rig.source.getState().touched) << "a stopped source has no hand on it";
}

namespace
{
// The sine is laid out at the output rate, so it keeps its pitch only when the record is played at
// that rate and at speed 1. Its RMS is 0.5 / sqrt(2), about 0.354.
std::shared_ptr<juce::AudioBuffer<float>> toneBuffer (double frequencyHz, int numSamples)
{
    auto buffer = std::make_shared<juce::AudioBuffer<float>> (2, numSamples);
    for (int i = 0; i < numSamples; ++i)
        for (int c = 0; c < 2; ++c)
            buffer->setSample (c, i, 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequencyHz * i / outputRateHz));
    return buffer;
}

/** RMS of a record pushed at normal speed by a hand, after the glide, at the realism level. */
double handHeldLevel (double toneHz, VinylRealism realism)
{
    ScratchRig rig (toneBuffer (toneHz, samplesOf (4.0)));
    rig.source.setRealism (realism);
    rig.source.seekUs (1'000'000);
    rig.source.setTouched (true);
    rig.source.setPlatterVelocity (1.0, 10.0);
    rig.pull (samplesOf (0.2));  // the touched glide (13 ms) and the motion gate settle
    // Half a second holds whole cycles of both tones, 7000 at 14 kHz and 100 at 200 Hz, so the RMS
    // does not depend on where the take begins.
    const auto heard = rig.pull (samplesOf (0.5));
    return heard.getRMSLevel (0, 0, heard.getNumSamples());
}
} // namespace

TEST (ScratchSourceRealism, DullsAHandHeldRecordAndLeavesItsLowsAlone)
{
    // At normal speed the high setting's low-pass sits near 6.7 kHz: a
    // 14 kHz tone loses about half its level, a 200 Hz tone passes.
    const auto highOff = handHeldLevel (14000.0, VinylRealism::off);
    const auto highHigh = handHeldLevel (14000.0, VinylRealism::high);
    const auto lowOff = handHeldLevel (200.0, VinylRealism::off);
    const auto lowHigh = handHeldLevel (200.0, VinylRealism::high);
    // An untouched tone would measure about 0.354. A silent source must stop the test here, since
    // the ratios below divide by these levels.
    ASSERT_GT (highOff, 0.3) << "the hand plays the record";
    EXPECT_LT (highHigh / highOff, 0.7);
    // Bounded on both sides, so a setting that made the lows louder would fail as well as one that
    // dulled them.
    EXPECT_GT (lowHigh / lowOff, 0.9);
    EXPECT_LT (lowHigh / lowOff, 1.1);
}

} // namespace quorvalen
