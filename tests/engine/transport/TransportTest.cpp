// The transport over the clip player, pulled offline: the test thread plays
// both the message thread (transport calls, its timer callbacks in step with
// the blocks) and the audio thread (pulling the output), so every fade ends
// on a known block. The ramp file names the timeline position of every
// sample that reaches the output.
#include "support/BackgroundWork.h"
#include "../BusGraphTestSources.h"
#include "../clips/ClipWorld.h"
#include "engine/ReadAheadSource.h"
#include "engine/transport/Transport.h"
#include "support/ParamNames.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <functional>
#include <ostream>
#include <thread>

namespace quorvalen
{
namespace
{
using test::rampValue;

constexpr float tolerance = 1.0e-6f;
constexpr int64_t samplesPerMs = 48;
// Four blocks: a gate fade (240 samples) started before them has ended in the last.
constexpr int fadeSamples = 256;

struct TransportWorld
{
    TransportWorld()
    {
        world.prepare();
        EXPECT_TRUE (world.add ("t1", "c1", world.stereoRamp, 0.0, 0.0, 0.0));
    }

    juce::AudioBuffer<float> render (int samples) { return world.render (samples); }
    int64_t position() const { return world.engine.getMasterClock().samplePosition.load(); }

    /** Pulls until a pending fade-out has reached silence, then runs the fade timer once. */
    void finishFade()
    {
        render (fadeSamples);
        transport.finishTransportFade();
    }

    test::ClipWorld world;
    Transport transport { world.engine.getGraph(), world.engine.getMasterClock(),
                          world.engine.getPlaybackActivity(), world.clips };
};

/** Both channels of the take are the ramp from timeline sample `from` on. */
void expectRampFrom (const juce::AudioBuffer<float>& take, int64_t from)
{
    for (int i = 0; i < take.getNumSamples(); ++i)
    {
        ASSERT_NEAR (take.getSample (0, i), rampValue (from + i), tolerance) << "left at take sample " << i;
        ASSERT_NEAR (take.getSample (1, i), -rampValue (from + i), tolerance) << "right at take sample " << i;
    }
}

void expectSilence (const juce::AudioBuffer<float>& take)
{
    EXPECT_EQ (take.getMagnitude (0, take.getNumSamples()), 0.0f);
}

//==============================================================================
struct StateCase
{
    const char* name;
    std::function<void (TransportWorld&)> steps;  // from stopped at 0, the clip primed
    int64_t position;                             // afterwards
    bool playing;
    Transport::PendingAction pending;
    friend void PrintTo (const StateCase& c, std::ostream* os) { *os << c.name; }
};

class TransportStates : public testing::TestWithParam<StateCase> {};

// After the steps the transport is where the row says, and the clips play
// from exactly there: at once when playing (past the fade-in), or from the
// next play when stopped.
TEST_P (TransportStates, LeavePositionGateAndOutputInStep)
{
    const auto& row = GetParam();
    TransportWorld t;
    row.steps (t);

    EXPECT_EQ (t.position(), row.position);
    EXPECT_EQ (t.transport.isPlaying(), row.playing);
    EXPECT_EQ (t.transport.getPendingAction(), row.pending);

    if (! row.playing)
    {
        expectSilence (t.render (512));
        EXPECT_EQ (t.position(), row.position) << "the clock moved while stopped";
        ASSERT_TRUE (t.transport.play());
    }
    t.render (fadeSamples);
    expectRampFrom (t.render (2048), row.position + fadeSamples);
    EXPECT_EQ (t.world.clips.getClipStarvationCount ("c1"), 0u);
}

using Action = Transport::PendingAction;

INSTANTIATE_TEST_SUITE_P (
    Rows, TransportStates,
    testing::Values (
        StateCase { "playPauses",
                    [] (TransportWorld& t)
                    {
                        ASSERT_TRUE (t.transport.play());
                        t.render (4800);
                        t.transport.pause();
                        EXPECT_EQ (t.transport.getPendingAction(), Action::pause);
                        t.finishFade();
                    },
                    4800 + fadeSamples, false, Action::none },
        StateCase { "pauseDuringFadeThenPlay",
                    [] (TransportWorld& t)
                    {
                        ASSERT_TRUE (t.transport.play());
                        t.render (4800);
                        t.transport.pause();
                        t.render (64);
                        EXPECT_FALSE (t.transport.play()) << "a cancelled fade opens no gate";
                    },
                    4864, true, Action::none },
        StateCase { "stopResetsToZero",
                    [] (TransportWorld& t)
                    {
                        ASSERT_TRUE (t.transport.play());
                        t.render (4800);
                        t.transport.stop();
                        t.finishFade();
                    },
                    0, false, Action::none },
        StateCase { "seekWhilePlayingFadesOnce",
                    [] (TransportWorld& t)
                    {
                        ASSERT_TRUE (t.transport.play());
                        t.render (4800);
                        t.transport.setPositionMs (500.0, true);
                        EXPECT_EQ (t.position(), 4800) << "applied before the fade-out";
                        t.finishFade();
                        t.transport.finishTransportFade();  // a second tick finds nothing to do
                    },
                    500 * samplesPerMs, true, Action::none },
        StateCase { "twoSeeksApplyTheLater",
                    [] (TransportWorld& t)
                    {
                        ASSERT_TRUE (t.transport.play());
                        t.render (4800);
                        t.transport.setPositionMs (300.0, true);
                        t.render (64);
                        t.transport.setPositionMs (500.0, true);
                        t.finishFade();
                    },
                    500 * samplesPerMs, true, Action::none },
        StateCase { "seekDuringPauseFadeAppliedAfter",
                    [] (TransportWorld& t)
                    {
                        ASSERT_TRUE (t.transport.play());
                        t.render (4800);
                        t.transport.pause();
                        t.transport.setPositionMs (500.0, true);
                        EXPECT_TRUE (t.transport.isSeekAfterFadePending());
                        t.finishFade();
                        EXPECT_FALSE (t.transport.isSeekAfterFadePending());
                    },
                    500 * samplesPerMs, false, Action::none },
        StateCase { "playAfterASeekDuringAPauseFadePlaysFromTheSeek",
                    [] (TransportWorld& t)
                    {
                        ASSERT_TRUE (t.transport.play());
                        t.render (4800);
                        t.transport.pause();
                        t.transport.setPositionMs (500.0, true);
                        t.render (64);
                        EXPECT_FALSE (t.transport.play());
                        EXPECT_EQ (t.transport.getPendingAction(), Action::seek);
                        t.finishFade();
                    },
                    500 * samplesPerMs, true, Action::none },
        StateCase { "seekDuringStopFadeAppliedAfter",
                    [] (TransportWorld& t)
                    {
                        ASSERT_TRUE (t.transport.play());
                        t.render (4800);
                        t.transport.stop();
                        t.transport.setPositionMs (500.0, true);
                        t.finishFade();
                    },
                    500 * samplesPerMs, false, Action::none },
        // The requests a frontend sends back to back for "play from here":
        // the stop's fade is still running when the play comes.
        StateCase { "stopSeekPlayPlaysFromTheSeek",
                    [] (TransportWorld& t)
                    {
                        ASSERT_TRUE (t.transport.play());
                        t.render (4800);
                        t.transport.stop();
                        t.transport.setPositionMs (500.0, true);
                        EXPECT_FALSE (t.transport.play());
                        t.finishFade();
                    },
                    500 * samplesPerMs, true, Action::none },
        StateCase { "stopThenPlayDuringItsFadePlaysFromZero",
                    [] (TransportWorld& t)
                    {
                        ASSERT_TRUE (t.transport.play());
                        t.render (4800);
                        t.transport.stop();
                        t.render (64);
                        EXPECT_FALSE (t.transport.play());
                        t.finishFade();
                    },
                    0, true, Action::none },
        StateCase { "seekThenStopDuringAPauseFadeGoesToZero",
                    [] (TransportWorld& t)
                    {
                        ASSERT_TRUE (t.transport.play());
                        t.render (4800);
                        t.transport.pause();
                        t.transport.setPositionMs (500.0, true);
                        t.transport.stop();
                        t.finishFade();
                    },
                    0, false, Action::none },
        StateCase { "pauseDuringAStopFadeEndsStopped",
                    [] (TransportWorld& t)
                    {
                        ASSERT_TRUE (t.transport.play());
                        t.render (4800);
                        t.transport.stop();
                        t.transport.pause();
                        EXPECT_EQ (t.transport.getPendingAction(), Action::stop);
                        t.finishFade();
                    },
                    0, false, Action::none },
        StateCase { "pauseDuringASeekFadeHoldsAtTheSeek",
                    [] (TransportWorld& t)
                    {
                        ASSERT_TRUE (t.transport.play());
                        t.render (4800);
                        t.transport.setPositionMs (500.0, true);
                        t.render (64);
                        t.transport.pause();
                        t.finishFade();
                    },
                    500 * samplesPerMs, false, Action::none },
        StateCase { "seekWhileStoppedIsImmediate",
                    [] (TransportWorld& t)
                    {
                        t.transport.setPositionMs (250.0, true);
                        EXPECT_TRUE (t.world.clips.isSeekSettlePending());
                        t.world.clips.prewarmAfterSeek();  // the settle timer's tick
                    },
                    250 * samplesPerMs, false, Action::none },
        StateCase { "playDuringASeekFadeKeepsTheSeek",
                    [] (TransportWorld& t)
                    {
                        ASSERT_TRUE (t.transport.play());
                        t.render (4800);
                        t.transport.setPositionMs (500.0, true);
                        t.render (64);
                        EXPECT_FALSE (t.transport.play());
                        EXPECT_EQ (t.transport.getPendingAction(), Action::seek);
                        t.finishFade();
                    },
                    500 * samplesPerMs, true, Action::none },
        StateCase { "playWhilePlaying",
                    [] (TransportWorld& t)
                    {
                        test::TestLog log;
                        ASSERT_TRUE (t.transport.play());
                        t.render (4800);
                        EXPECT_TRUE (t.transport.play());
                        if (log.isOurs())
                        {
                            EXPECT_EQ (log.count ({ "play ignored: already playing" }), 1);
                            EXPECT_EQ (log.count ({ "play (tracks=" }), 1) << "the second play primed again";
                        }
                    },
                    4800, true, Action::none }),
    test::rowName);

//==============================================================================
/** Runs the message loop (the transport's timers among it) until the
    condition holds; false after the deadline. */
bool runMessageLoopUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounterHiRes() > deadline)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }
    return true;
}

TEST (TransportPlay, IsDeferredWhenPrimingMissesTheBudget)
{
    juce::WaitableEvent released (true);
    test::ClipWorld world;
    world.prepare();
    Transport transport { world.engine.getGraph(), world.engine.getMasterClock(), world.engine.getPlaybackActivity(),
                          world.clips };
    ASSERT_TRUE (world.clips.addClipWithReader ("t1", "stalled", std::make_unique<test::GatedRampReader> (released),
                                                world.stereoRamp, 0.0, 0.0, 0.0, 1.0f));

    const auto start = juce::Time::getMillisecondCounterHiRes();
    EXPECT_TRUE (transport.play()) << "the start waits for its clip";
    EXPECT_TRUE (transport.isPlaying());
    // The timer gives the start up once the budget is spent, never sooner.
    EXPECT_TRUE (runMessageLoopUntil ([&] { return ! transport.isPlaying(); }, Transport::playPrimeBudgetMs + 5000));
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - start, Transport::playPrimeBudgetMs - 10.0);
    EXPECT_FALSE (world.engine.getPlaybackActivity().transportRunning.load());
    EXPECT_FALSE (world.engine.getMasterClock().startPending.load()) << "the gate was touched";

    released.signal();
    EXPECT_TRUE (transport.play());
    EXPECT_TRUE (runMessageLoopUntil ([&] { return world.engine.getPlaybackActivity().transportRunning.load(); }, 5000))
        << "a later play goes ahead once the clips are ready";
}

/** One clip whose reader blocks until released, on a transport stopped at
    100 ms: what play and seek may not wait for. */
struct SlowClipWorld
{
    SlowClipWorld()
    {
        world.prepare();
        EXPECT_TRUE (world.clips.addClipWithReader ("t1", "slow", std::make_unique<test::GatedRampReader> (released),
                                                    world.stereoRamp, 0.0, 0.0, 0.0, 1.0f));
    }

    /** With play pressed: the gate stays shut until the reader is released,
        then the timer opens it at p0 and the clip plays from there. */
    void expectGateOpensOnceReleasedAlignedAt (int64_t p0)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
        EXPECT_FALSE (gate.load()) << "the gate opened before the clip was primed";
        released.signal();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return gate.load(); }, 5000)) << "the timer never opened the gate";
        EXPECT_EQ (world.engine.getMasterClock().samplePosition.load(), p0);
        world.render (fadeSamples);
        expectRampFrom (world.render (1024), p0 + fadeSamples);
        EXPECT_EQ (world.clips.getClipStarvationCount ("slow"), 0u);
    }

    juce::WaitableEvent released { true };
    test::ClipWorld world;
    Transport transport { world.engine.getGraph(), world.engine.getMasterClock(), world.engine.getPlaybackActivity(),
                          world.clips };
    const std::atomic<bool>& gate = world.engine.getPlaybackActivity().transportRunning;
};

// Play answers at once while a clip cannot be read yet, and the message loop
// goes on meanwhile; the timer opens the gate once the clip is primed, and
// the first block heard plays it from where play was pressed.
TEST (TransportPlay, AnswersAtOnceAndStartsAlignedOnceTheClipsArePrimed)
{
    SlowClipWorld slow;
    slow.transport.setPositionMs (100.0, true);

    const auto start = juce::Time::getMillisecondCounterHiRes();
    EXPECT_TRUE (slow.transport.play());
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 50.0) << "play waited for the read-ahead";
    EXPECT_TRUE (slow.transport.isPlaying());
    slow.expectGateOpensOnceReleasedAlignedAt (100 * samplesPerMs);
}

// A seek while stopped over a clip that cannot be read yet hands the clip to
// the read-ahead and returns: its settle waits for nothing. A play afterwards
// still waits at its gate and starts aligned at the seek's target.
TEST (TransportSeek, WhileStoppedNeverWaitsForASlowClipAndAPlayStartsAligned)
{
    SlowClipWorld slow;

    const auto start = juce::Time::getMillisecondCounterHiRes();
    slow.transport.setPositionMs (100.0, true);
    ASSERT_TRUE (slow.world.clips.isSeekSettlePending());
    slow.world.clips.prewarmAfterSeek();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 50.0) << "the seek settle waited for the read-ahead";

    EXPECT_TRUE (slow.transport.play());
    slow.expectGateOpensOnceReleasedAlignedAt (100 * samplesPerMs);
}

// A clip whose reader stopped answering plays silence once its ring is dry:
// the stop after it says how many clips and blocks starved, and a later stop
// repeats nothing of it.
TEST (TransportStop, ReportsTheReadAheadsThatStarvedSinceTheLastStop)
{
    test::TestLog log;
    if (! log.isOurs())
        GTEST_SKIP() << "the report is seen through the log";
    SlowClipWorld slow;
    ASSERT_TRUE (slow.transport.play());
    slow.expectGateOpensOnceReleasedAlignedAt (0);

    // Pulled as a device would, without waiting for the read-ahead: twice
    // what the ring holds.
    slow.released.reset();
    juce::AudioBuffer<float> block (2, test::ClipWorld::blockSamples);
    for (int pulled = 0; pulled < 2 * ReadAheadSource::readAheadSamples; pulled += block.getNumSamples())
        slow.world.engine.getOutputSource().getNextAudioBlock (juce::AudioSourceChannelInfo (block));
    slow.released.signal();
    ASSERT_GT (slow.world.clips.getClipStarvationCount ("slow"), 0u);

    slow.transport.stop();
    slow.world.render (fadeSamples);
    slow.transport.finishTransportFade();
    ASSERT_FALSE (slow.transport.isPlaying());
    const auto starved = slow.world.clips.getClipStarvationCount ("slow");
    EXPECT_EQ (log.count ({ "WARN", "read-ahead starved: clips=1 blocks=" + std::to_string (starved) }), 1);

    slow.transport.stop();
    EXPECT_EQ (log.count ({ "read-ahead starved" }), 1) << "a stop repeated what the last one reported";
}

// A client may send any position: one past what an int64 of samples holds
// lands at the timeline's far end, never at a negative position, and plays
// silence from there with the clock running forward.
TEST (TransportSeek, FarPastAnyEndStaysOnTheTimeline)
{
    for (const double ms : { 1.0e300, std::numeric_limits<double>::max(), 1.0e17 })
    {
        SCOPED_TRACE (ms);
        TransportWorld t;
        t.transport.setPositionMs (ms, true);
        t.world.clips.prewarmAfterSeek();
        const auto seekedTo = t.position();
        EXPECT_GT (seekedTo, (int64_t) 1.0e15);
        EXPECT_LE (seekedTo, (int64_t) 9.0e15);

        ASSERT_TRUE (t.transport.play());
        expectSilence (t.render (2048));
        EXPECT_EQ (t.position(), seekedTo + 2048);
        EXPECT_GT (t.transport.getPositionMs(), 0.0);
    }
}

//==============================================================================
struct ScrubCase
{
    const char* name;
    bool playing;
    double positionMs, deltaMs;
    bool started;
    int64_t burstStart, burstLength;  // timeline samples
    friend void PrintTo (const ScrubCase& c, std::ostream* os) { *os << c.name; }
};

class TransportScrub : public testing::TestWithParam<ScrubCase> {};

// A burst plays its stretch of the timeline (a backward one block by block
// reversed), with a fade at each end, then silence; the clock stays at the
// scrubbed position, and a play afterwards starts there.
TEST_P (TransportScrub, PlaysItsBurstWhileStopped)
{
    const auto& row = GetParam();
    TransportWorld t;
    if (row.playing)
    {
        ASSERT_TRUE (t.transport.play());
    }

    EXPECT_EQ (t.transport.scrub (row.positionMs, row.deltaMs), row.started);
    if (row.playing)
    {
        EXPECT_TRUE (t.transport.isPlaying());
        return;
    }
    if (! row.started)
    {
        EXPECT_EQ (t.position(), 0);
        expectSilence (t.render (4096));
        return;
    }

    EXPECT_EQ (t.position(), (int64_t) row.positionMs * samplesPerMs);
    const auto take = t.render ((int) row.burstLength + 512);
    const bool backwards = row.deltaMs < 0.0;
    constexpr int edge = MasterClockSource::scrubFadeSamples;
    for (int i = edge; i < row.burstLength - edge; ++i)
    {
        const int blockStart = i - i % test::ClipWorld::blockSamples;
        const int blockLength = (int) std::min<int64_t> (test::ClipWorld::blockSamples, row.burstLength - blockStart);
        const int64_t source = row.burstStart + (backwards ? blockStart + blockLength - 1 - (i - blockStart) : i);
        if (source < edge)
            continue;  // the clip's own de-click ramp at its start
        ASSERT_NEAR (take.getSample (0, i), rampValue (source), tolerance) << "take sample " << i;
    }
    EXPECT_EQ (take.getMagnitude ((int) row.burstLength, 512), 0.0f) << "sound after the burst";
    const auto position = (int64_t) row.positionMs * samplesPerMs;
    EXPECT_EQ (t.position(), position);

    // Play goes on from the clock, not from where the burst left the clips.
    ASSERT_TRUE (t.transport.play());
    t.render (fadeSamples);
    expectRampFrom (t.render (1024), position + fadeSamples);
}

INSTANTIATE_TEST_SUITE_P (
    Rows, TransportScrub,
    testing::Values (ScrubCase { "forwardPlays45ms", false, 100.0, 5.0, true, 100 * samplesPerMs, 45 * samplesPerMs },
                     ScrubCase { "backwardFrom30msPlays30msFromZero", false, 30.0, -5.0, true, 0, 30 * samplesPerMs },
                     ScrubCase { "backwardPlays45msBefore", false, 200.0, -1.0, true, 155 * samplesPerMs,
                                 45 * samplesPerMs },
                     ScrubCase { "deltaZero", false, 100.0, 0.0, false, 0, 0 },
                     ScrubCase { "whilePlaying", true, 100.0, 5.0, false, 0, 0 }),
    test::rowName);

//==============================================================================
// The loop timer ticks between blocks here: the jump comes at the first tick
// that finds the loop end reached, and the clips play on from the loop start
// without a silent sample.
TEST (TransportLoop, WrapsWithoutAGap)
{
    TransportWorld t;
    constexpr int64_t loopStart = 100 * samplesPerMs, loopEnd = 200 * samplesPerMs;  // loopEnd is 150 blocks
    t.transport.setTimelineLoop ({ 100.0, 200.0, true });
    ASSERT_TRUE (t.transport.play());

    juce::AudioBuffer<float> take (2, (int) loopEnd + 4800);
    for (int done = 0; done < take.getNumSamples(); done += test::ClipWorld::blockSamples)
    {
        const auto block = t.render (test::ClipWorld::blockSamples);
        for (int c = 0; c < 2; ++c)
            take.copyFrom (c, done, block, c, 0, block.getNumSamples());
        t.transport.timelineLoopTick();
    }

    constexpr int edge = 32;  // the clip's de-click ramp at timeline 0
    juce::AudioBuffer<float> beforeWrap (take.getArrayOfWritePointers(), 2, edge, (int) loopEnd - edge);
    expectRampFrom (beforeWrap, edge);
    juce::AudioBuffer<float> afterWrap (take.getArrayOfWritePointers(), 2, (int) loopEnd, 4800);
    expectRampFrom (afterWrap, loopStart);

    // Held off while recording: the position runs past the end.
    t.transport.setTimelineLoopSuspended (true);
    t.render (4800);
    t.transport.timelineLoopTick();
    EXPECT_EQ (t.position(), loopStart + 4800);

    // Nor while a fade-out is pending.
    t.transport.setTimelineLoopSuspended (false);
    t.transport.pause();
    t.transport.timelineLoopTick();
    EXPECT_EQ (t.position(), loopStart + 4800);
}

// Live: a device thread pulls the output at a device's pace, the engine's
// read-ahead thread fills the clip, and the test thread is the message thread
// ticking the loop timer every 2 ms. Every block, the ones that cross the
// loop end included, plays the ramp at the position the loop gives it: the
// end, then at once the start, wrap after wrap. A block the read-ahead could
// not fill in time (a busy machine) is silence, never other audio; whether
// blocks starve is a matter of time, which the benchmarks measure. The device
// plays on until the loop start has been heard after a wrap a few times.
TEST (TransportLoop, WrapsLiveAtTheLoopGivenPositions)
{
    TransportWorld t;
    // 200..390 ms: the first wrap falls inside a block, the second between two.
    constexpr int64_t loopStart = 200 * samplesPerMs, loopEnd = 390 * samplesPerMs, loopLength = loopEnd - loopStart;
    constexpr int blockSamples = test::ClipWorld::blockSamples;
    constexpr int minimumBlocks = 72000 / blockSamples;  // 1.5 s: six wraps
    constexpr int soundingBlocksAfterAWrap = 32;
    t.transport.setTimelineLoop ({ 200.0, 390.0, true });
    ASSERT_TRUE (t.transport.play());
    // Primed before the device starts, so its first block is heard.
    ASSERT_TRUE (t.world.clips.primeClipSources (test::backgroundWorkWaitMs));
    ASSERT_TRUE (t.world.engine.getPlaybackActivity().transportRunning.load());

    constexpr int edge = 32;  // the clip's de-click ramp at timeline 0
    std::atomic<bool> done { false };
    int blocks = 0, wrongBlocks = 0, soundingAfterWrap = 0;
    std::thread device ([&] {
        juce::AudioBuffer<float> block (2, blockSamples);
        const auto period = std::chrono::duration<double> (blockSamples / test::clipRateHz);
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds (test::backgroundWorkWaitMs);
        auto next = std::chrono::steady_clock::now();
        for (; (blocks < minimumBlocks || soundingAfterWrap < soundingBlocksAfterAWrap)
               && std::chrono::steady_clock::now() < giveUp;
             ++blocks)
        {
            block.clear();
            t.world.engine.getOutputSource().getNextAudioBlock (juce::AudioSourceChannelInfo (block));
            bool wrong = false, sounding = false;
            for (int i = blocks == 0 ? edge : 0; i < blockSamples && ! wrong; ++i)
            {
                const int64_t played = (int64_t) blocks * blockSamples + i;
                const auto timeline = played < loopEnd ? played : loopStart + (played - loopEnd) % loopLength;
                const auto left = block.getSample (0, i), right = block.getSample (1, i);
                const bool ramp = std::abs (left - rampValue (timeline)) <= tolerance
                                  && std::abs (right + rampValue (timeline)) <= tolerance;
                sounding = sounding || ramp;
                wrong = ! ramp && ! (left == 0.0f && right == 0.0f);
                if (wrong && wrongBlocks == 0)
                    ADD_FAILURE() << "block " << blocks << " sample " << i << " is " << left
                                  << ", the ramp at timeline " << timeline << " is " << rampValue (timeline);
            }
            wrongBlocks += wrong ? 1 : 0;
            if (sounding && (int64_t) blocks * blockSamples >= loopEnd)
                ++soundingAfterWrap;
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (period);
            std::this_thread::sleep_until (next);
        }
        done = true;
    });
    while (! done.load())
    {
        t.transport.timelineLoopTick();
        std::this_thread::sleep_for (std::chrono::milliseconds (Transport::loopPollIntervalMs));
    }
    device.join();

    EXPECT_EQ (wrongBlocks, 0) << "of " << blocks << " blocks";
    EXPECT_GE (soundingAfterWrap, soundingBlocksAfterAWrap) << "the loop start was not heard after a wrap";
    EXPECT_GE (t.position(), loopStart);
    EXPECT_LT (t.position(), loopEnd) << "the position ran on past the loop";
}

//==============================================================================
/** A graph source on its own track that counts the blocks rendered on the test (message) thread. */
class ThreadProbe final : public juce::PositionableAudioSource
{
public:
    void prepareToPlay (int, double) override {}
    void releaseResources() override {}
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        info.clearActiveBufferRegion();
        renders.fetch_add (1);
        if (juce::Thread::getCurrentThreadId() == messageThread)
            rendersOnMessageThread.fetch_add (1);
    }
    void setNextReadPosition (juce::int64) override {}
    juce::int64 getNextReadPosition() const override { return 0; }
    juce::int64 getTotalLength() const override { return std::numeric_limits<int>::max(); }
    bool isLooping() const override { return false; }

    const juce::Thread::ThreadID messageThread = juce::Thread::getCurrentThreadId();
    std::atomic<int> renders { 0 }, rendersOnMessageThread { 0 };
};

// Plugins with latency L fill their delay lines before the first audible
// block: on the audio thread, L samples of the mix rendered and discarded, so
// the first block heard starts at p0 + L and (through the plugin's delay)
// sounds the audio at p0.
constexpr int latency = 1000;

TEST (TransportPlay, LatencyPreRollRunsOnTheAudioThread)
{
    constexpr int64_t p0 = 100 * samplesPerMs;
    ThreadProbe probe;  // outlives the graph that renders it
    TransportWorld t;
    auto& graph = t.world.engine.getGraph();
    graph.setInsertChainFactory ([] { return std::make_unique<test::DelayingChain> (latency, 1.0f); });
    graph.withPluginChain ("t1", [] (InsertChain&) {});
    ASSERT_EQ (graph.getMaximumPluginLatencySamples(), latency);
    graph.addClipSource ("probe", "probe", &probe);
    t.transport.setPositionMs (100.0, true);

    // The device: blocks at about real-time pace until the first one that sounds.
    std::atomic<bool> quit { false };
    std::atomic<int64_t> firstAudiblePosition { -1 };
    std::atomic<int> rendersBeforeAudible { 0 };
    std::atomic<float> firstAudibleSample { 0.0f };
    auto& output = t.world.engine.getOutputSource();
    auto& clock = t.world.engine.getMasterClock();
    std::thread device ([&]
                        {
                            juce::AudioBuffer<float> block (2, test::ClipWorld::blockSamples);
                            while (! quit.load() && firstAudiblePosition.load() < 0)
                            {
                                const auto before = clock.samplePosition.load();
                                block.clear();
                                output.getNextAudioBlock (juce::AudioSourceChannelInfo (block));
                                if (block.getMagnitude (0, 0, block.getNumSamples()) > 0.0f)
                                {
                                    rendersBeforeAudible = probe.renders.load() - 1;
                                    firstAudibleSample = block.getSample (0, 0);
                                    firstAudiblePosition = before;
                                }
                                std::this_thread::sleep_for (std::chrono::milliseconds (1));
                            }
                        });

    const bool played = t.transport.play();
    // The message loop runs the transport's timer, which opens the gate.
    runMessageLoopUntil ([&] { return firstAudiblePosition.load() >= 0; }, test::backgroundWorkWaitMs);
    quit = true;
    device.join();

    ASSERT_TRUE (played);
    EXPECT_EQ (probe.rendersOnMessageThread.load(), 0) << "the pre-roll ran on the message thread";
    EXPECT_EQ (rendersBeforeAudible.load(), (latency + test::ClipWorld::blockSamples - 1) / test::ClipWorld::blockSamples);
    EXPECT_EQ (firstAudiblePosition.load(), p0 + latency);
    EXPECT_NEAR (firstAudibleSample.load(), rampValue (p0), tolerance);
    graph.removeClipSource ("probe", &probe, false);
}

} // namespace
} // namespace quorvalen
