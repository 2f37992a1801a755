// The scratch session over scripted decks: how recordings end and keep what
// the gesture ring held, replays and sessions, the platter's velocity and
// gain laws, and the MIDI hands.

#include "ScriptedScratchDecks.h"

#include "engine/scratch/PatternReplaySnapshot.h"
#include "project/ScratchPattern.h"
#include "support/Json.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <cmath>
#include <thread>

namespace quorvalen
{
namespace
{
using test::handChanges;
using test::ScriptedSessionWorld;

// Counts the points where the platter turns round, from the sign of two neighbouring steps
// multiplied. Turns of 0, 0.3 and 0.1 give 0.3 times -0.2, which is negative and counts once. A
// step of zero gives no reversal, so forward, still, back counts as none, and fewer than three
// points give 0.
int directionReversals (const std::vector<PlatterSample>& lane)
{
    int reversals = 0;
    for (size_t i = 2; i < lane.size(); ++i)
        reversals += (lane[i - 1].turns - lane[i - 2].turns) * (lane[i].turns - lane[i - 1].turns) < 0.0 ? 1 : 0;
    return reversals;
}

TEST (ScratchSessionRecording, ABackingThatRunsOutEndsTheRecordingAsAStopDoes)
{
    // A MIDI performance: the jog wheel adds no recorder samples of its own,
    // so its platter lane is whatever the gesture ring held.
    ScriptedSessionWorld world;
    const auto sessionId = world.openPreparedSession();
    world.installBacking (sessionId, 1.0);
    // Arming doesn't start the recording yet; the first jog does.
    ASSERT_TRUE (world.act (sessionId, ScratchAction::recordArm));

    double clientMs = 1000.0;
    // The first pass has to run whatever the status is, because the recording begins within it.
    // From then on the loop lasts until the session itself leaves the recording state.
    for (int i = 0; i == 0 || world.controller.report()->status == ScratchStatus::recording; ++i)
    {
        // 200 passes of 10 ms are two seconds, twice the backing's length. A recording that
        // doesn't end fails here instead of looping on.
        ASSERT_LT (i, 200) << "the backing never ended the recording";
        clientMs += 10.0;
        // Ten steps forward and ten back turn the platter round every 100 ms, which makes about
        // nine reversals in the one-second backing. Asking for four below leaves room for thinning
        // and for the edges.
        world.controller.applyMidiJog ("dj", 1, i % 20 < 10 ? 0.02 : -0.02, clientMs);
        world.renderForMs (10.0);
    }

    // The state is the one a recordStop leaves: ready, no longer capturing, and with a pattern to
    // take.
    EXPECT_EQ (world.controller.report()->status, ScratchStatus::ready);
    EXPECT_FALSE (world.deck.capturing);
    const auto pattern = world.controller.takeRecordedPattern();
    ASSERT_TRUE (pattern.has_value());
    EXPECT_GE (directionReversals (pattern->platter), 4) << "the jog's back and forth, not one glide";
}

TEST (ScratchSessionRecording, ALongPerformanceKeepsItsTail)
{
    // 1 ms blocks fill the ring's 16383 entries in 16.4 s; the hand stays on
    // the platter throughout, pushing, then pulls back in the last second.
    ScriptedSessionWorld world (1000);
    const auto sessionId = world.openPreparedSession();
    ASSERT_TRUE (world.act (sessionId, ScratchAction::recordArm));

    double clientMs = 1000.0;
    constexpr double performanceMs = 18000.0;
    for (double elapsedMs = 0.0; elapsedMs < performanceMs; elapsedMs += 10.0)
    {
        clientMs += 10.0;
        const bool lastSecond = elapsedMs >= performanceMs - 1000.0;
        // The hand pushes 0.005 turns every 10 ms for 17 seconds, up to 8.5 turns, and then pulls
        // back one turn in the last second. The furthest point thus marks the moment the pull-back
        // starts.
        world.controller.applyMidiJog ("dj", 1, lastSecond ? -0.01 : 0.005, clientMs);
        world.renderForMs (10.0);
    }
    ASSERT_TRUE (world.act (sessionId, ScratchAction::recordStop));

    const auto pattern = world.controller.takeRecordedPattern();
    ASSERT_TRUE (pattern.has_value());
    const auto& lane = pattern->platter;
    const auto peak = std::max_element (lane.begin(), lane.end(),
                                        [] (const auto& a, const auto& b) { return a.turns < b.turns; });
    // The peak belongs at 17 s, after the 16.4 s at which the ring is full. A lane made of the
    // ring's first fill alone could not show it there. The tolerance is two of the 10 ms steps.
    EXPECT_NEAR (static_cast<double> (peak->timeUs), (performanceMs - 1000.0) * 1000.0, 20000.0)
        << "the pull-back begins one second before the end";
}

// Three touch and release rounds, with each release falling inside a block that is already
// rendered. What the ring still says about the hand for that block must not appear in the pattern
// after the release.
TEST (ScratchSessionRecording, AReleaseIsNotFollowedByAStaleTouch)
{
    ScriptedSessionWorld world;
    const auto sessionId = world.openPreparedSession();
    ASSERT_TRUE (world.act (sessionId, ScratchAction::recordStart));
    world.renderForMs (100.0);

    double clientMs = 5000.0;
    for (int take = 0; take < 3; ++take)
    {
        ASSERT_TRUE (world.touch (sessionId, 1, true));
        for (int i = 0; i < 10; ++i)
        {
            clientMs += 10.0;
            ASSERT_TRUE (world.move (sessionId, 1, 0.01, clientMs));
            world.renderForMs (10.0);
        }
        // The release comes 2 ms into a block the device has already
        // rendered under the hand: that block's ring entry is stamped 8 ms
        // after the release.
        world.renderBlockAheadOfTheClock();
        // Puts the release 2 ms into the block; the advance after it makes up the rest, so clock
        // and audio agree again before the next render.
        world.clock.advanceUs (2000);
        ASSERT_TRUE (world.touch (sessionId, 1, false));
        world.clock.advanceUs (world.blockUs - 2000);
        world.renderForMs (200.0);
    }
    ASSERT_TRUE (world.act (sessionId, ScratchAction::recordStop));

    const auto pattern = world.controller.takeRecordedPattern();
    ASSERT_TRUE (pattern.has_value());
    // One stale entry after a release would read as a touch and another release, adding two
    // changes for that round.
    EXPECT_EQ (handChanges (pattern->platter), 6) << "three touches and three releases";
}

TEST (ScratchSessionRecording, TheFrontendsGesturesAndTheRingFormOnePattern)
{
    ScriptedSessionWorld world;
    const auto sessionId = world.openPreparedSession();
    ASSERT_TRUE (world.act (sessionId, ScratchAction::recordStart));
    // A stretch without the hand before and after the moves puts both the touch and the release
    // inside the pattern.
    world.renderForMs (300.0);
    ASSERT_TRUE (world.touch (sessionId, 1, true));
    double clientMs = 1000.0;
    for (int i = 0; i < 60; ++i)
    {
        clientMs += 10.0;
        // The sine changes sign about every 12.6 moves, which makes four reversals in 60 moves.
        // The check below asks for two.
        ASSERT_TRUE (world.move (sessionId, 1, 0.03 * std::sin (i * 0.25), clientMs));
        world.renderForMs (10.0);
    }
    ASSERT_TRUE (world.touch (sessionId, 1, false));
    world.renderForMs (300.0);
    ASSERT_TRUE (world.act (sessionId, ScratchAction::recordStop));

    const auto pattern = world.controller.takeRecordedPattern();
    ASSERT_TRUE (pattern.has_value());
    EXPECT_FALSE (world.controller.takeRecordedPattern().has_value()) << "handed out once";
    const auto& lane = pattern->platter;
    // The spacing rule holds between neighbours with the same hand state. A touch or a release has
    // to keep its own time and may sit closer, and the lane's last point is left out of the check.
    for (size_t i = 1; i + 1 < lane.size(); ++i)
        if (lane[i].touched == lane[i - 1].touched)
            EXPECT_GE (lane[i].timeUs - lane[i - 1].timeUs, ScratchPatternRecorder::minPlatterSpacingUs) << i;
    EXPECT_EQ (handChanges (lane), 2);
    EXPECT_GE (directionReversals (lane), 2);
    EXPECT_LT (lane.size(), 100u) << "thinned: the ring and the moves gave about 120 points";
    EXPECT_EQ (pattern->provenance->sourceClipId, "c1");
}

// Compares what the deck played during the recording with what a replay of the stored pattern
// would play at the same times. The pattern goes through its JSON text first, so recorder, writer,
// parser and replay all have a part in the result.
TEST (ScratchSessionRecording, APerformanceIsStoredAndReplaysWhereTheRecordWent)
{
    // The thinning moves the lane by at most 0.002 turns (3.6 ms of audio);
    // twice that leaves room for a point placed a block off, not for a lost
    // stretch of the performance.
    constexpr double toleranceTurns = 0.004;
    ScriptedSessionWorld world (5000);
    const auto sessionId = world.openPreparedSession();
    ASSERT_TRUE (world.act (sessionId, ScratchAction::recordStart));
    // The audio clock at the start is the pattern's time 0. It is subtracted from the deck's times
    // below to bring both onto one scale.
    const auto startedAtUs = world.deck.audioClockUs;
    world.renderForMs (300.0);
    ASSERT_TRUE (world.touch (sessionId, 1, true));
    double clientMs = 1000.0;
    for (int i = 0; i < 80; ++i)
    {
        clientMs += 10.0;
        ASSERT_TRUE (world.move (sessionId, 1, 0.03 * std::sin (i * 0.2), clientMs));
        world.renderForMs (10.0);
    }
    ASSERT_TRUE (world.touch (sessionId, 1, false));
    world.renderForMs (300.0);
    ASSERT_TRUE (world.act (sessionId, ScratchAction::recordStop));

    const auto recorded = world.controller.takeRecordedPattern();
    ASSERT_TRUE (recorded.has_value());
    const auto stored = juce::JSON::toString (writeScratchPattern (*recorded));
    const auto readBack = parseScratchPattern (juce::JSON::parse (stored));
    ASSERT_TRUE (readBack.has_value()) << stored;
    // Writing the parsed pattern again must give the same text, so nothing is lost or rounded on
    // the way through storage.
    EXPECT_EQ (juce::JSON::toString (writeScratchPattern (*readBack)), stored);

    const auto replay = makePatternReplaySnapshot (*readBack);
    int compared = 0;
    for (const auto& played : world.deck.played)
    {
        const auto timeUs = played.timeUs - startedAtUs;
        // Skips what was played outside the pattern, along with its two edges, where there is no
        // inner point to compare.
        if (timeUs <= 0 || timeUs >= replay->lengthUs())
            continue;
        EXPECT_NEAR (samplePatternAt (*replay, timeUs).turns, played.turns, toleranceTurns) << timeUs << " us";
        ++compared;
    }
    // 300 + 800 + 300 ms in blocks of 5 ms are about 280 positions. The count makes sure the loop
    // really compared the performance and did not skip most of it.
    EXPECT_GT (compared, 250);
}

//==============================================================================
ScratchPattern shortPattern()
{
    // A valid pattern of 0.3 s with the platter moving evenly to 0.1 turns, short enough for a
    // replay to end within a test.
    ScratchPattern pattern;
    pattern.id = "p";
    pattern.name = "P";
    pattern.durationUs = pattern.cropEndUs = 300000;
    pattern.platter = { { 0, 0.0, true }, { 300000, 0.1, true } };
    pattern.crossfader = { { 0, 0.0 }, { 300000, 0.0 } };
    return pattern;
}

TEST (ScratchSessionReplay, TheEndOfAReplayIsAnnouncedUnderAPlayingBacking)
{
    // Neither status nor crossfader changes, and the backing plays on.
    ScriptedSessionWorld world;
    const auto sessionId = world.openPreparedSession();
    // Five seconds of backing far outlast the 0.3 s replay, so the replay is the one thing that
    // ends.
    world.installBacking (sessionId, 5.0);
    ASSERT_TRUE (world.controller.startPatternReplay (shortPattern()));
    ASSERT_TRUE (world.backing.playing);

    bool announced = false;
    // The end is looked for after each block. The bound on the blocks turns an end that is not
    // announced into a failure.
    for (int i = 0; i < 100 && ! announced; ++i)
    {
        world.renderBlockAheadOfTheClock();
        announced = world.controller.pollPlaybackEnd();
    }
    EXPECT_TRUE (announced);
    EXPECT_FALSE (world.controller.isReplaying());
    EXPECT_TRUE (world.backing.playing);
}

TEST (ScratchSessionReplay, ReportsHowFarTheReplayHasCome)
{
    ScriptedSessionWorld world;
    world.openPreparedSession();
    ASSERT_TRUE (world.controller.startPatternReplay (shortPattern()));
    // 150 ms of a 300 ms pattern is half way, and both the report and the payload sent to the
    // frontend must say 0.5.
    world.renderForMs (150.0);
    EXPECT_NEAR (world.controller.report()->replayPositionNormalized, 0.5, 1.0e-9);
    const auto snapshot = world.controller.getSessionSnapshot();
    EXPECT_NEAR ((double) snapshot->statePayload["replayPositionNormalized"], 0.5, 1.0e-9);
}

TEST (ScratchSessionReplay, AReplayEndsWhenItsSessionClosesOrReopens)
{
    // Closing and reopening are two ways to leave the session. Each runs in a world of its own, so
    // the second doesn't start from what the first left behind.
    for (const bool reopen : { false, true })
    {
        ScriptedSessionWorld world;
        const auto sessionId = world.openPreparedSession();
        ASSERT_TRUE (world.controller.startPatternReplay (shortPattern()));
        if (reopen)
            world.openPreparedSession ("c2");
        else
            world.controller.closeSession (sessionId);
        EXPECT_FALSE (world.controller.isReplaying()) << "reopen " << reopen;
        EXPECT_EQ (world.deck.replay, nullptr) << "it would go on over the next session's record";
    }
}

// Goes through the conditions in turn: no session, a session still preparing, and a prepared
// session with an empty window. The accepted replay at the end shows that the window alone caused
// the refusal before it.
TEST (ScratchSessionReplay, IsRefusedWithoutAPreparedSessionOrAWindow)
{
    ScriptedSessionWorld world;
    EXPECT_FALSE (world.controller.startPatternReplay (shortPattern()));
    world.controller.openSession ("c1");
    EXPECT_FALSE (world.controller.startPatternReplay (shortPattern())) << "still preparing";
    world.openPreparedSession();
    auto empty = shortPattern();
    // Start and end of the crop coincide, which leaves a length of zero to replay.
    empty.cropStartUs = empty.cropEndUs = 100000;
    EXPECT_FALSE (world.controller.startPatternReplay (empty));
    EXPECT_TRUE (world.controller.startPatternReplay (shortPattern()));
    EXPECT_FALSE (world.touch (world.controller.report()->sessionId, 1, true)) << "the platter is the pattern's";
}

//==============================================================================
TEST (ScratchSessionControls, WaitForThePreparationAndAReopenClosesTheOldSession)
{
    ScriptedSessionWorld world;
    // An open session has an id at once but takes no controls until its buffer has been handed
    // over.
    const auto first = world.controller.openSession ("c1");
    EXPECT_FALSE (world.touch (first, 1, true)) << "preparing";
    EXPECT_FALSE (world.act (first, ScratchAction::recordStart));
    ASSERT_TRUE (world.controller.completePreparation (first, ScriptedSessionWorld::buffer (2.0), 48000.0));
    ASSERT_TRUE (world.act (first, ScratchAction::recordStart));

    const auto second = world.controller.openSession ("c2");
    EXPECT_NE (first, second);
    EXPECT_EQ (second.length(), 32);
    // Reopening replaces the id, so a control sent for the earlier session can't act on the new
    // one.
    EXPECT_FALSE (world.act (first, ScratchAction::recordStop)) << "the old id no longer matches";
    EXPECT_FALSE (world.controller.takeRecordedPattern().has_value()) << "its recording was cancelled";
    EXPECT_EQ (world.controller.report()->status, ScratchStatus::preparing);
    // The new session is still preparing, so the deck must not go on with the buffer of the old
    // one.
    EXPECT_FALSE (world.deck.enabled);
}

/** Two platter moves; the speed the second one gives the platter. */
struct VelocityRow
{
    const char* name;
    // A first time of 0 means that the move carries no time. A second time of 0 means that no
    // second move is sent.
    double firstClientMs, secondClientMs;
    double deltaTurns;
    double speed;
};

class ScratchPlatterVelocity : public testing::TestWithParam<VelocityRow>
{
};

// Both moves have the same delta, so the speed depends on the gap between their client times. The
// world's clock isn't advanced between them, which shows that the client's times are the ones
// used.
TEST_P (ScratchPlatterVelocity, FollowsTheGapBetweenMoves)
{
    const auto& row = GetParam();
    ScriptedSessionWorld world;
    const auto sessionId = world.openPreparedSession();
    ASSERT_TRUE (world.move (sessionId, 1, row.deltaTurns, row.firstClientMs));
    if (row.secondClientMs > 0.0)
        ASSERT_TRUE (world.move (sessionId, 1, row.deltaTurns, row.secondClientMs));
    EXPECT_NEAR (world.deck.speed, row.speed, 1e-9);
    // The speed holds for 50 ms after a move, whatever the gap was.
    EXPECT_EQ (world.deck.holdLeftUs, 50000);
}

// One turn is 1.8 s of audio. 0.01 turns are then 18 ms, and played in 10 ms they give 1.8.
// Without a time, 1.08 amounts to a gap of 1/60 s. Half a turn is 0.9 s, and over a gap capped at
// 0.25 s it gives 3.6 and not 0.9. A tenth of a turn in 1 ms would be 180, which is cut to 8 in
// either direction.
INSTANTIATE_TEST_SUITE_P (
    Rows, ScratchPlatterVelocity,
    testing::Values (VelocityRow { "TenMsApart", 1000.0, 1010.0, 0.01, 1.8 },
                     VelocityRow { "FirstMoveWithoutATime", 0.0, 0.0, 0.01, 1.08 },
                     VelocityRow { "GapsBeyondAQuarterSecondCountAsOne", 1000.0, 2000.0, 0.5, 3.6 },
                     VelocityRow { "ClampedToEightTimes", 1000.0, 1001.0, 0.1, 8.0 },
                     VelocityRow { "BackwardsClampedToEightTimes", 1000.0, 1001.0, -0.1, -8.0 }),
    test::rowName);

/** The scratch gain after a first touch on a deck and an optional crossfader move. */
struct GainRow
{
    const char* name;
    int deck;
    double crossfader;  // negative: not moved
    float gain;
};

class ScratchGainLaw : public testing::TestWithParam<GainRow>
{
};

// The crossfader is moved before the touch where a row asks for it. A fader the user has set stays
// where it is, while one that was not moved opens fully toward the deck touched first.
TEST_P (ScratchGainLaw, OpensTowardTheDeckThatHoldsThePlatter)
{
    const auto& row = GetParam();
    ScriptedSessionWorld world;
    const auto sessionId = world.openPreparedSession();
    if (row.crossfader >= 0.0)
    {
        auto c = ScriptedSessionWorld::control (sessionId, ScratchAction::crossfader);
        c.crossfader = row.crossfader;
        ASSERT_TRUE (world.controller.applyControl (c));
    }
    ASSERT_TRUE (world.touch (sessionId, row.deck, true));
    EXPECT_NEAR (world.deck.gain, row.gain, 1e-6f);
}

// Full gain is 0.85 for either deck. At 0.3 the crossfader leaves deck one 0.7 of it, or 0.595,
// and deck two 0.3, or 0.255, so deck one is the side at 0 and deck two the side at 1.
INSTANTIATE_TEST_SUITE_P (Rows, ScratchGainLaw,
                          testing::Values (GainRow { "FirstTouchDeckOne", 1, -1.0, 0.85f },
                                           GainRow { "FirstTouchDeckTwo", 2, -1.0, 0.85f },
                                           GainRow { "DeckOneAtThreeTenths", 1, 0.3, 0.7f * 0.85f },
                                           GainRow { "DeckTwoAtThreeTenths", 2, 0.3, 0.3f * 0.85f }),
                          test::rowName);

TEST (ScratchSessionControls, ThePreparedBufferIsReadWhileAPreparationCompletes)
{
    ScriptedSessionWorld world;
    const auto sessionId = world.controller.openSession ("c1");
    std::atomic<bool> done { false };
    std::thread preparing ([&]
                           {
                               // Completes the same session again and again with buffers of 0.01 s
                               // and 0.02 s, which are 480 and 960 samples at 48 kHz. Another
                               // length seen by the reader would mean that it got a half-finished
                               // buffer.
                               for (int i = 0; i < 300; ++i)
                                   world.controller.completePreparation (
                                       sessionId, ScriptedSessionWorld::buffer (i % 2 == 0 ? 0.01 : 0.02), 48000.0);
                               done = true;
                           });
    // At least one read is required, because the other thread may be done before this loop has
    // seen a buffer.
    int reads = 0;
    while (! done || reads == 0)
        if (const auto buffer = world.controller.preparedBuffer())
        {
            EXPECT_TRUE (buffer->getNumSamples() == 480 || buffer->getNumSamples() == 960);
            ++reads;
        }
    // The thread uses `world`, `done` and the id by reference, so it has to end before they go out
    // of scope.
    preparing.join();
}

//==============================================================================
TEST (ScratchSessionMidi, OneHandOnThePlatterAtATime)
{
    ScriptedSessionWorld world;
    const auto sessionId = world.openPreparedSession();

    ASSERT_TRUE (world.touch (sessionId, 1, true));
    EXPECT_FALSE (world.controller.applyMidiJog ("dj", 1, 0.01, 0.0)) << "the frontend holds deck 1";
    ASSERT_TRUE (world.touch (sessionId, 1, false));
    // A jog without a touch before it also takes the platter, and from here on the device is
    // reported as the owner.
    EXPECT_TRUE (world.controller.applyMidiJog ("dj", 1, 0.01, 0.0));
    EXPECT_EQ (world.controller.report()->ownerDeviceIdentifier, juce::String ("dj"));
    // Ownership covers the device and the deck together: even the owner can't move deck 2 while it
    // holds deck 1.
    EXPECT_FALSE (world.controller.applyMidiJog ("dj", 2, 0.01, 0.0)) << "the device holds deck 1";
    EXPECT_FALSE (world.touch (sessionId, 1, true)) << "the frontend cannot take a device's platter";
    // The crossfader follows the same ownership, so a second device is refused and the holder is
    // accepted.
    EXPECT_FALSE (world.controller.applyMidiCrossfader ("other", 0.5, 0.5, false));
    EXPECT_TRUE (world.controller.applyMidiCrossfader ("dj", 0.5, 0.5, false));
}

TEST (ScratchSessionMidi, ReleasingTheJogSeeksToWhereItsMovesAddUp)
{
    ScriptedSessionWorld world;
    world.openPreparedSession();
    // Places the deck at 2 turns before the touch, so the result must contain the starting
    // position as well as the moves.
    world.deck.positionTurns = 2.0;

    ASSERT_TRUE (world.controller.applyMidiJogTouch ("dj", 1, true));
    ASSERT_TRUE (world.controller.applyMidiJog ("dj", 1, 0.25, 0.0));
    ASSERT_TRUE (world.controller.applyMidiJog ("dj", 1, 0.25, 0.0));
    // Another device can't let go of the platter. The release that follows still counts, which
    // shows that the hold was left in place.
    EXPECT_FALSE (world.controller.applyMidiJogTouch ("other", 1, false));
    ASSERT_TRUE (world.controller.applyMidiJogTouch ("dj", 1, false));
    // 2 turns plus twice 0.25 make 2.5, and at 1.8 s a turn that is 4.5 s. No block is rendered
    // between the moves, so the target doesn't depend on playback having caught up.
    EXPECT_EQ (world.deck.lastSeekUs, juce::int64 { 4500000 }) << "2.5 turns";
    EXPECT_FALSE (world.deck.touched);
}

TEST (ScratchSessionMidi, TheDirectionFlipsTheRecordedValueButNotTheGain)
{
    ScriptedSessionWorld world;
    world.openPreparedSession();
    ASSERT_TRUE (world.controller.applyMidiCrossfader ("dj", 0.3, -1.0, false));
    // Kept as the reference for both changes of direction, since the sound must not jump when the
    // setting is switched.
    const auto gain = world.deck.gain;
    ASSERT_TRUE (world.controller.setMidiCrossfaderReversed ("dj", true));
    EXPECT_FLOAT_EQ (world.deck.gain, gain);
    // The call returns whether the setting changed, so setting the same direction again gives
    // false and is not a failure.
    EXPECT_FALSE (world.controller.setMidiCrossfaderReversed ("dj", true)) << "no change";
    ASSERT_TRUE (world.controller.setMidiCrossfaderReversed ("dj", false));
    EXPECT_FLOAT_EQ (world.deck.gain, gain);
}

// The same button does two things: an armed session that isn't recording yet is disarmed, and a
// running recording is ended with its pattern kept.
TEST (ScratchSessionMidi, ThePlayButtonDisarmsOrEndsTheRecording)
{
    ScriptedSessionWorld world;
    const auto sessionId = world.openPreparedSession();
    ASSERT_TRUE (world.act (sessionId, ScratchAction::recordArm));
    ASSERT_TRUE (world.controller.toggleFromMidiPlayPause());
    EXPECT_FALSE (world.controller.report()->armed) << "armed and not recording: disarms";

    ASSERT_TRUE (world.act (sessionId, ScratchAction::recordStart));
    world.renderForMs (50.0);
    ASSERT_TRUE (world.controller.toggleFromMidiPlayPause());
    EXPECT_EQ (world.controller.report()->status, ScratchStatus::ready);
    EXPECT_TRUE (world.controller.takeRecordedPattern().has_value());
}

// Two renders are begun for one session, and the generation number tells their results apart. The
// newer one takes the place of the older as soon as it begins, not when it ends.
TEST (ScratchSessionBacking, OnlyTheLatestPrepareIsTakenWhicheverRenderEndsFirst)
{
    ScriptedSessionWorld world;
    const auto sessionId = world.openPreparedSession();
    const auto older = world.controller.beginBackingPreparation (sessionId);
    const auto newer = world.controller.beginBackingPreparation (sessionId);
    ASSERT_TRUE (older.has_value() && newer.has_value());
    EXPECT_NE (*older, *newer);

    // The older render ends first, with a result and then with a failure:
    // neither is taken, and the backing still waits for the newer one.
    EXPECT_FALSE (world.controller.isBackingGenerationCurrent (sessionId, *older));
    EXPECT_FALSE (world.controller.completeBackingPreparation (sessionId, *older, world.buffer (2.0), 48000.0));
    EXPECT_FALSE (world.controller.failBackingPreparation (sessionId, *older, "Cancelled"));
    EXPECT_EQ (world.controller.report()->backingStatus, BackingStatus::preparing);

    // The refused calls must not have used up the newer generation. Its three seconds show in the
    // reported duration, so the buffer taken is the right one.
    EXPECT_TRUE (world.controller.isBackingGenerationCurrent (sessionId, *newer));
    EXPECT_TRUE (world.controller.completeBackingPreparation (sessionId, *newer, world.buffer (3.0), 48000.0));
    EXPECT_EQ (world.controller.report()->backingStatus, BackingStatus::ready);
    EXPECT_EQ (world.controller.report()->backingDurationUs, 3000000);

    // A generation is never handed out twice, not even to the next session.
    const auto nextSession = world.openPreparedSession ("c2");
    const auto next = world.controller.beginBackingPreparation (nextSession);
    ASSERT_TRUE (next.has_value());
    // The numbers go on rising across sessions. If they began again, a late render from the first
    // session could match a number in the second.
    EXPECT_GT (*next, *newer);
    // Session and generation are checked together, so a current number with the old session's id
    // is still not current.
    EXPECT_FALSE (world.controller.isBackingGenerationCurrent (sessionId, *next));
}

// Being current and being wanted are separate here. After a clear the generation still counts as
// current, so the render isn't told to stop, but its result is refused and the backing stays at
// none.
TEST (ScratchSessionBacking, AClearLeavesTheRenderRunningButRefusesItsResult)
{
    ScriptedSessionWorld world;
    const auto sessionId = world.openPreparedSession();
    const auto generation = world.controller.beginBackingPreparation (sessionId);
    ASSERT_TRUE (generation.has_value());
    ASSERT_TRUE (world.controller.clearBacking (sessionId));

    EXPECT_TRUE (world.controller.isBackingGenerationCurrent (sessionId, *generation));
    EXPECT_FALSE (world.controller.completeBackingPreparation (sessionId, *generation, world.buffer (2.0), 48000.0));
    EXPECT_EQ (world.controller.report()->backingStatus, BackingStatus::none);
}

//==============================================================================
struct RecordingNameCase
{
    const char* name;
    int year, month, day, hours, minutes;  // month 0..11, local time
    const char* expected;
};

class ScratchRecordingName : public testing::TestWithParam<RecordingNameCase> {};

TEST_P (ScratchRecordingName, ReadsAsTheLocalDayAndTwelveHourTime)
{
    const auto& row = GetParam();
    // The seconds are set to 30 and don't appear in the name. The last argument makes the fields
    // local time, as the name is meant to be read.
    const juce::Time localTime (row.year, row.month, row.day, row.hours, row.minutes, 30, 0, true);
    EXPECT_EQ (scratchRecordingName (localTime), juce::String (row.expected));
}

// Hour 0 reads as 12am and hour 12 as 12pm. The day has no leading zero, the minutes always have
// two digits, and the month counts from 0, so 11 is December.
INSTANTIATE_TEST_SUITE_P (
    Times, ScratchRecordingName,
    testing::Values (RecordingNameCase { "Afternoon", 2026, 11, 12, 16, 5, "Scratch 12 Dec 2026 4:05pm" },
                     RecordingNameCase { "JustAfterMidnight", 2027, 0, 1, 0, 7, "Scratch 1 Jan 2027 12:07am" },
                     RecordingNameCase { "Noon", 2026, 5, 30, 12, 0, "Scratch 30 Jun 2026 12:00pm" },
                     RecordingNameCase { "BeforeNoon", 2026, 8, 9, 11, 59, "Scratch 9 Sep 2026 11:59am" }),
    test::rowName);

TEST (ScratchSessionRecording, IsNamedAfterTheTimeItStarted)
{
    ScriptedSessionWorld world;
    const auto sessionId = world.openPreparedSession();
    // Taken just before and just after the start, so the recording's own time lies between the two
    // readings.
    const auto before = scratchRecordingName (juce::Time::getCurrentTime());
    ASSERT_TRUE (world.act (sessionId, ScratchAction::recordStart));
    const auto after = scratchRecordingName (juce::Time::getCurrentTime());
    world.renderForMs (50.0);
    ASSERT_TRUE (world.act (sessionId, ScratchAction::recordStop));
    const auto pattern = world.controller.takeRecordedPattern();
    ASSERT_TRUE (pattern.has_value());
    // A minute may turn between the two readings.
    EXPECT_TRUE (pattern->name == before || pattern->name == after) << pattern->name;
}

TEST (ScratchSessionRecording, AFinishedRecordingTravelsInOneSnapshotOnly)
{
    ScriptedSessionWorld world;
    // A clip id other than the default, so that the provenance checked below has to come from this
    // session.
    const auto sessionId = world.openPreparedSession ("clip-9");
    ASSERT_TRUE (world.act (sessionId, ScratchAction::recordStart));
    EXPECT_TRUE (world.controller.getSessionSnapshot()->recordedPatternPayload.isVoid()) << "still recording";
    world.renderForMs (100.0);
    ASSERT_TRUE (world.act (sessionId, ScratchAction::recordStop));

    // Taking this snapshot also takes the pattern out of the controller. It shares that one
    // handing out with `takeRecordedPattern`, which is why both calls at the end come back empty.
    const auto snapshot = world.controller.getSessionSnapshot();
    const auto& recorded = snapshot->recordedPatternPayload;
    EXPECT_EQ (test::keysOf (recorded), (std::vector<std::string> { "protocolVersion", "sessionId", "pattern" }));
    EXPECT_EQ ((int) recorded["protocolVersion"], 1);
    EXPECT_EQ (recorded["sessionId"].toString(), sessionId);
    const auto pattern = parseScratchPattern (recorded["pattern"]);
    ASSERT_TRUE (pattern.has_value()) << juce::JSON::toString (recorded["pattern"]);
    EXPECT_EQ (pattern->provenance->sourceClipId, "clip-9");

    EXPECT_TRUE (world.controller.getSessionSnapshot()->recordedPatternPayload.isVoid());
    EXPECT_FALSE (world.controller.takeRecordedPattern().has_value()) << "handed out once";
}

//==============================================================================
/** A control the frontend may send that the session refuses in that state. */
struct FrontendRefusal
{
    const char* name;
    // Brings the prepared session into the state in which the control must be refused.
    std::function<void (ScriptedSessionWorld&, const juce::String&)> setUp;
    // Builds the control from the session id, which is not known until the test has opened its
    // session.
    std::function<ScratchControl (const juce::String&)> control;
};

class ScratchSessionFrontendRefusals : public testing::TestWithParam<FrontendRefusal> {};

/** Refused, and nothing the frontend is told of changes. */
TEST_P (ScratchSessionFrontendRefusals, ChangeNothing)
{
    ScriptedSessionWorld world;
    const auto sessionId = world.openPreparedSession();
    // A failed assertion in here leaves the helper only, so the test would go on with whatever
    // state was reached.
    GetParam().setUp (world, sessionId);
    // Taken after the setup, so that the comparison covers the refused control alone.
    const auto before = world.controller.report();
    ASSERT_TRUE (before.has_value());

    EXPECT_FALSE (world.controller.applyControl (GetParam().control (sessionId)));
    const auto after = world.controller.report();
    EXPECT_EQ (after->status, before->status);
    EXPECT_EQ (after->ownerDeck, before->ownerDeck);
    EXPECT_EQ (after->touched, before->touched);
    EXPECT_EQ (after->armed, before->armed);
    EXPECT_EQ (after->crossfader, before->crossfader);
    EXPECT_EQ (after->replaying, before->replaying);
    // The deck is compared with the report from before, which also shows that the session and the
    // deck agree about the hand.
    EXPECT_EQ (world.deck.touched, before->touched);
}

// Fills in the delta and the crossfader whatever the action is. A move of 0.01 turns or a fader at
// 0.7 would change the state if it were taken, so an unchanged report means something.
ScratchControl controlOf (const juce::String& sessionId, ScratchAction action, std::optional<int> deck = std::nullopt,
                          bool touched = false)
{
    auto c = ScriptedSessionWorld::control (sessionId, action);
    c.deck = deck;
    c.touched = touched;
    c.deltaTurns = 0.01;
    c.crossfader = 0.7;
    return c;
}

void holdDeckOne (ScriptedSessionWorld& world, const juce::String& sessionId) { ASSERT_TRUE (world.touch (sessionId, 1, true)); }
void startRecording (ScriptedSessionWorld& world, const juce::String& sessionId)
{
    ASSERT_TRUE (world.act (sessionId, ScratchAction::recordStart));
}
void startReplay (ScriptedSessionWorld& world, const juce::String&)
{
    ASSERT_TRUE (world.controller.startPatternReplay (shortPattern()));
}
// A row that needs no preparation still has to name a function, because the test calls `setUp`
// without checking and an empty std::function throws.
void nothing (ScriptedSessionWorld&, const juce::String&) {}

// The release row sends an untouch for deck 2 while deck 1 is held: if it were taken, the hold on
// deck 1 would be lost. The recording rows make sure that neither a pause nor another arm disturbs
// a running take.
INSTANTIATE_TEST_SUITE_P (
    Controls, ScratchSessionFrontendRefusals,
    testing::Values (
        FrontendRefusal { "touchOnDeckTwoWhileDeckOneIsHeld", holdDeckOne,
                          [] (const juce::String& id) { return controlOf (id, ScratchAction::platterTouch, 2, true); } },
        FrontendRefusal { "moveOnDeckTwoWhileDeckOneIsHeld", holdDeckOne,
                          [] (const juce::String& id) { return controlOf (id, ScratchAction::platterMove, 2); } },
        FrontendRefusal { "releaseFromTheOtherDeck", holdDeckOne,
                          [] (const juce::String& id) { return controlOf (id, ScratchAction::platterTouch, 2, false); } },
        FrontendRefusal { "pauseWhileRecording", startRecording,
                          [] (const juce::String& id) { return controlOf (id, ScratchAction::pause); } },
        FrontendRefusal { "recordArmWhileRecording", startRecording,
                          [] (const juce::String& id) { return controlOf (id, ScratchAction::recordArm); } },
        FrontendRefusal { "crossfaderDuringAReplay", startReplay,
                          [] (const juce::String& id) { return controlOf (id, ScratchAction::crossfader); } },
        FrontendRefusal { "recordDisarmWhenNotArmed", nothing,
                          [] (const juce::String& id) { return controlOf (id, ScratchAction::recordDisarm); } }),
    [] (const testing::TestParamInfo<FrontendRefusal>& info) { return std::string (info.param.name); });

TEST (ScratchSessionRecording, ALoopingBackingEndsARecordingAtItsEnd)
{
    // The loop restarts the backing only while the session plays; a
    // recording ends with the backing, as a stop would end it.
    ScriptedSessionWorld world;
    const auto sessionId = world.openPreparedSession();
    // Half a second is shorter than both renders below, so the backing reaches its end once while
    // playing and once while recording.
    world.installBacking (sessionId, 0.5);
    auto loop = ScriptedSessionWorld::control (sessionId, ScratchAction::backingLoop);
    loop.enabled = true;
    ASSERT_TRUE (world.controller.applyControl (loop));
    ASSERT_TRUE (world.act (sessionId, ScratchAction::play));
    // 700 ms run past the end of the 500 ms backing, and still playing afterwards means that the
    // loop started it again.
    world.renderForMs (700.0);
    EXPECT_EQ (world.controller.report()->status, ScratchStatus::playing) << "the loop played on";

    ASSERT_TRUE (world.act (sessionId, ScratchAction::recordStart));
    // Playback had already moved on into the second round, so the position has to be set back for
    // the recording to cover the backing from its start.
    EXPECT_EQ (world.backing.position, 0) << "a recording starts the backing from its beginning";
    // The loop is still switched on here, and yet the recording ends at the backing's end, 100 ms
    // before this render is over.
    world.renderForMs (600.0);
    EXPECT_EQ (world.controller.report()->status, ScratchStatus::ready);
    EXPECT_FALSE (world.backing.playing);
    const auto pattern = world.controller.takeRecordedPattern();
    ASSERT_TRUE (pattern.has_value());
    // The pattern is as long as the backing, 0.5 s, with 20 ms either way for the block in which
    // the end is noticed.
    EXPECT_NEAR (static_cast<double> (pattern->durationUs), 500000.0, 20000.0);
}

} // namespace
} // namespace quorvalen
