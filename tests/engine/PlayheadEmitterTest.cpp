// The telemetry tick, called directly: the engine's output chain pulled
// offline with the preview on it, a clock the test steps, and every broadcast
// recorded.
#include "support/BackgroundWork.h"
#include "BusGraphTestSources.h"
#include "engine/AudioEngine.h"
#include "engine/PlayheadEmitter.h"
#include "engine/preview/PreviewPlayer.h"
#include "support/Json.h"
#include "support/AudioFixtures.h"
#include "support/ParamNames.h"
#include "support/RecordingReplies.h"
#include "support/TemporaryFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include <optional>

namespace quorvalen
{
namespace
{
// One block of 480 samples is 10 ms at this rate, which is the unit behind the positions and times
// expected below.
constexpr double rateHz = 48000.0;
constexpr int blockSamples = 480;
constexpr double tickMs = 1000.0 / 60.0;

/** The payloads of one type, in the order sent. */
std::vector<juce::var> payloadsOf (const std::vector<test::Sent>& sent, const juce::String& type)
{
    std::vector<juce::var> payloads;
    for (const auto& message : sent)
        if (message.type == type)
            payloads.push_back (message.payload);
    return payloads;
}

// Keeps order and repeats, so comparing the list checks which messages went out, how many and in
// what sequence.
juce::StringArray typesOf (const std::vector<test::Sent>& sent)
{
    juce::StringArray types;
    for (const auto& message : sent)
        types.add (message.type);
    return types;
}

using test::keysOf;

class EmitterRig : public testing::Test
{
protected:
    EmitterRig()
    {
        // The members are already built when this body runs. The graph comes first, then the
        // output chain at the test's rate, and from sendTo on the emitter's messages land in
        // replies.
        engine.initialiseGraph();
        engine.getOutputSource().prepareToPlay (blockSamples, rateHz);
        emitter.sendTo (replies);
    }

    ~EmitterRig() override
    {
        // Runs before the members are destroyed: the preview lets go of its file and its place in
        // the engine while the engine still works, then the engine shuts down, and the folder goes
        // last, when nothing reads from it.
        preview.unload();
        engine.shutdown();
        folder.deleteRecursively();
    }

    /** Steps the clock by `advanceMs`, ticks, and returns what the tick sent. */
    std::vector<test::Sent> tick (double advanceMs = tickMs)
    {
        // The clock moves before the tick, so the emitter sees the new time. The default step is
        // one sixtieth of a second.
        nowMs += advanceMs;
        emitter.tick();
        return replies.take();
    }

    /** A track whose one source plays `level` on both channels. */
    void addTrack (const juce::String& trackId, const float& level)
    {
        // The level is captured by reference, so a test changes what the track plays by writing to
        // its own variable. That variable must stay alive for as long as blocks are rendered; a
        // literal must not be passed.
        sources.push_back (std::make_unique<test::TestSource> ([&level] (int64_t, int) { return level; }));
        engine.getGraph().addClipSource (trackId, trackId + "-clip", sources.back().get());
    }

    void renderBlock()
    {
        // Audio moves only when this is called. A tick without a block before it finds no new
        // peaks, which several tests rely on.
        block.clear();
        engine.getOutputSource().getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSamples));
    }

    void setTransport (bool playing, int64_t positionSamples)
    {
        // Writes the clock and the running flag directly, so the test chooses any position without
        // a device. With the flag set, each rendered block moves the clock on from here.
        engine.getMasterClock().samplePosition = positionSamples;
        engine.getPlaybackActivity().transportRunning = playing;
    }

    juce::File writeSilence (int numSamples)
    {
        // Silence is enough because the tests look at the position and the end; it also keeps
        // level messages out of the lists they compare.
        juce::AudioBuffer<float> signal (2, numSamples);
        signal.clear();
        const auto file = folder.getChildFile ("preview.wav");
        test::writeWav (file, signal, rateHz);
        return file;
    }

    // First member, so JUCE is up before the others are built and goes down after them.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    juce::File folder = test::makeTemporaryFolder ("quorvalen-emitter-");
    std::vector<std::unique_ptr<test::TestSource>> sources;  // outlive the graph that points at them
    AudioEngine engine;
    // Holds on to parts of the engine and calls back into it for readers, so it is declared after
    // the engine and destroyed before it.
    PreviewPlayer preview { engine.getOutputMixer(), engine.getReadAheadScheduler(), engine.getPlaybackActivity(),
                            [this] (const juce::File& file) { return engine.createReaderFor (file); } };
    test::RecordingReplies replies;
    double nowMs = 100000.0;
    // Reads the time through the lambda on each tick, so no test depends on real time passing.
    PlayheadEmitter emitter { engine, preview, [this] { return nowMs; } };
    juce::AudioBuffer<float> block { 2, blockSamples };
};

//==============================================================================
TEST_F (EmitterRig, FirstTickSendsThePlayheadAndTheIdlePreview)
{
    // Nothing has been reported yet, so both positions go out although both are 0 and stopped. The
    // generation is 0 while no preview has been loaded.
    const auto sent = tick();

    ASSERT_EQ (typesOf (sent), (juce::StringArray { "PLAYHEAD_UPDATE", "PREVIEW_POSITION" }));
    EXPECT_EQ (keysOf (sent[0].payload), (std::vector<std::string> { "positionMs", "isPlaying" }));
    EXPECT_EQ ((double) sent[0].payload["positionMs"], 0.0);
    EXPECT_FALSE ((bool) sent[0].payload["isPlaying"]);
    EXPECT_EQ (keysOf (sent[1].payload), (std::vector<std::string> { "positionMs", "isPlaying", "generation" }));
    EXPECT_EQ ((double) sent[1].payload["positionMs"], 0.0);
    EXPECT_FALSE ((bool) sent[1].payload["isPlaying"]);
    EXPECT_EQ ((juce::int64) sent[1].payload["generation"], 0);

    EXPECT_TRUE (tick().empty()) << "nothing changed, nothing sounds";
}

TEST_F (EmitterRig, PlayheadRepeatsWhileStoppedOnlyEverySecondAndHidesTheLatencyWhilePlaying)
{
    // A plugin chain that reports 100 ms; no device, so no output latency.
    engine.getGraph().setInsertChainFactory ([] { return std::make_unique<test::DelayingChain> (4800, 1.0f); });
    // The chain is created by the factory, which has to be set first; the empty callback is there
    // just to bring it into being. 4800 samples at 48 kHz are the 100 ms.
    engine.getGraph().withPluginChain ("t1", [] (InsertChain&) {});
    ASSERT_DOUBLE_EQ (engine.getPluginLatencyMs(), 100.0);
    ASSERT_DOUBLE_EQ (engine.getOutputLatencyMs(), 0.0);

    struct Step
    {
        const char* name;
        bool playing;
        int64_t positionSamples;
        double advanceMs;
        std::optional<double> expectedPositionMs;  // none: no update
    };
    // The rows build on each other, since each tick changes what was last sent. The first update
    // goes out at 10 ms; the next two ticks are 10 and 990 ms after it and stay quiet, and the
    // fourth is exactly 1000 ms after it and repeats. For the playing rows 96000 samples are 2000
    // ms, less 100 gives 1900, and 2400 samples are 50 ms, which would give -50 and is held at 0.
    const Step steps[] = {
        { "the first tick always sends", false, 0, 10.0, 0.0 },
        { "stopped and unmoved: quiet", false, 0, 10.0, std::nullopt },
        { "quiet until a second has passed", false, 0, 980.0, std::nullopt },
        { "repeated a second after the last", false, 0, 10.0, 0.0 },
        { "quiet again after the repeat", false, 0, 10.0, std::nullopt },
        { "a stopped seek sends at once", false, 48000, 10.0, 1000.0 },
        { "playing: position less the latency", true, 96000, 10.0, 1900.0 },
        { "playing: every tick, moved or not", true, 96000, 10.0, 1900.0 },
        { "the stop tick: the clock's own position", false, 96000, 10.0, 2000.0 },
        { "a latency beyond the position gives 0", true, 2400, 10.0, 0.0 },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.name);
        // No block is rendered in this test, so the clock stays at the position set here even in
        // the playing rows.
        setTransport (step.playing, step.positionSamples);
        // Other messages, such as the preview position on the first tick, are filtered out.
        const auto updates = payloadsOf (tick (step.advanceMs), "PLAYHEAD_UPDATE");

        if (! step.expectedPositionMs.has_value())
        {
            EXPECT_TRUE (updates.empty());
            continue;
        }
        ASSERT_EQ (updates.size(), 1u);
        EXPECT_DOUBLE_EQ ((double) updates[0]["positionMs"], *step.expectedPositionMs);
        EXPECT_EQ ((bool) updates[0]["isPlaying"], step.playing);
    }
}

TEST_F (EmitterRig, LevelsStopOneMessageAfterFallingQuietCarryingWhatWasTaken)
{
    float level = 0.0f;
    addTrack ("t1", level);
    setTransport (true, 0);
    // Takes the messages that go out on a first tick, so the steps start from a quiet state.
    tick();

    struct Step
    {
        const char* name;
        std::optional<float> renderedLevel;  // none: no block rendered before the tick
        bool expectSent;
        float expectedPeak;
    };
    // Both message types follow the same run: they are sent while there is sound, then once more
    // with whatever peak the tick took, then no longer. The trailing peak is 4.0e-6 when a quiet
    // block was rendered and 0 when none was, because a tick takes the peaks and leaves nothing
    // for the next one.
    const Step steps[] = {
        { "sound is sent", 0.5f, true, 0.5f },
        { "the first quiet block is sent as taken", 4.0e-6f, true, 4.0e-6f },
        { "then nothing more", 1.0e-6f, false, 0.0f },
        { "nor while nothing renders", std::nullopt, false, 0.0f },
        { "sound again", 0.25f, true, 0.25f },
        { "nothing rendered: the trailing message carries zeros", std::nullopt, true, 0.0f },
        { "and ends the run", std::nullopt, false, 0.0f },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.name);
        if (step.renderedLevel.has_value())
        {
            // Set before rendering, since the source reads this variable while the block is
            // pulled.
            level = *step.renderedLevel;
            renderBlock();
        }
        const auto sent = tick();
        const auto master = payloadsOf (sent, "MASTER_LEVEL");
        const auto tracks = payloadsOf (sent, "TRACK_LEVELS");

        // ASSERT, because the payloads are indexed below.
        ASSERT_EQ (master.size(), step.expectSent ? 1u : 0u);
        ASSERT_EQ (tracks.size(), step.expectSent ? 1u : 0u);
        if (! step.expectSent)
            continue;

        EXPECT_EQ (keysOf (master[0]), (std::vector<std::string> { "peakL", "peakR" }));
        // The tolerance is a thousandth of the expected peak. For an expected 0 it is 0 as well,
        // so the trailing zeros must be exact.
        EXPECT_NEAR ((double) master[0]["peakL"], step.expectedPeak, step.expectedPeak * 1.0e-3);
        EXPECT_NEAR ((double) master[0]["peakR"], step.expectedPeak, step.expectedPeak * 1.0e-3);

        const auto* list = tracks[0]["tracks"].getArray();
        ASSERT_NE (list, nullptr);
        ASSERT_EQ (list->size(), 1);
        EXPECT_EQ (keysOf (list->getReference (0)), (std::vector<std::string> { "id", "peakL", "peakR" }));
        EXPECT_EQ (list->getReference (0)["id"].toString(), "t1");
        EXPECT_NEAR ((double) list->getReference (0)["peakL"], step.expectedPeak, step.expectedPeak * 1.0e-3);
        EXPECT_NEAR ((double) list->getReference (0)["peakR"], step.expectedPeak, step.expectedPeak * 1.0e-3);
    }
}

TEST_F (EmitterRig, TrackLevelsAreNeverSentWithoutTracks)
{
    float level = 0.5f;
    addTrack ("t1", level);
    setTransport (true, 0);
    renderBlock();
    // Shows that a run of track levels is under way; without the removal the next quiet block
    // would bring one more message.
    ASSERT_EQ (payloadsOf (tick(), "TRACK_LEVELS").size(), 1u);

    // The last track goes while its meter still shows sound: no empty list follows.
    engine.getGraph().removeClipSource ("t1-clip", sources.back().get(), false);
    renderBlock();
    const auto sent = tick();
    // The closing message is dropped for the tracks, while the master, which does not depend on
    // them, still sends its own.
    EXPECT_EQ (payloadsOf (sent, "TRACK_LEVELS").size(), 0u);
    EXPECT_EQ (payloadsOf (sent, "MASTER_LEVEL").size(), 1u) << "the master still falls quiet";
    EXPECT_EQ (payloadsOf (tick(), "TRACK_LEVELS").size(), 0u);
}

TEST_F (EmitterRig, PerfLinesOnlyWhilePlayingAndOnlyForTracksThatExist)
{
    // The log is shared within the process, so lines can only be counted when this test owns it.
    test::TestLog log;
    if (! log.isOurs())
        GTEST_SKIP() << "the log belongs to another test in this process";

    // 100 ticks 10 ms apart make a second: levels every 250 ms, audio statistics once.
    const auto runSecond = [this] {
        for (int i = 0; i < 100; ++i)
        {
            renderBlock();
            tick (10.0);
        }
    };

    float level = 0.5f;
    addTrack ("t1", level);
    setTransport (true, 0);
    runSecond();
    // The counts add up over the whole test: 4 lines for each second at one per 250 ms, so 4 stays
    // 4 when a phase writes none and becomes 8 after another playing second.
    EXPECT_EQ (log.count ({ "perf.master", "playing=1 peakL=0.50000 peakR=0.50000 posMs=" }), 4);
    EXPECT_EQ (log.count ({ "perf.tracks", "playing=1 posMs=", " [t1 L=0.50000 R=0.50000]" }), 4);
    // The budget of 10.000 ms is the length of one block, 480 samples at 48 kHz.
    EXPECT_EQ (log.count ({ "perf.audio", "cb#", " playing=1 pos=", " budgetMs=10.000 budgetPct=" }), 1);

    setTransport (false, 0);
    runSecond();
    EXPECT_EQ (log.count ({ "perf.master" }), 4) << "no level lines while stopped";
    EXPECT_EQ (log.count ({ "perf.tracks" }), 4);
    // Audio statistics go on while stopped, unlike the level lines, and carry the stopped state.
    EXPECT_EQ (log.count ({ "perf.audio", " playing=0 " }), 1);

    // The track goes but playback resumes, so the third second tells a missing track from a
    // stopped transport.
    engine.getGraph().removeClipSource ("t1-clip", sources.back().get(), false);
    setTransport (true, 0);
    runSecond();
    EXPECT_EQ (log.count ({ "perf.master" }), 8);
    EXPECT_EQ (log.count ({ "perf.tracks" }), 4) << "no track, no track line";
}

//==============================================================================
struct PreviewEndCase
{
    const char* name;
    bool loop;
};

// The rig already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class EmitterPreviewEnd : public EmitterRig, public testing::WithParamInterface<PreviewEndCase>
{
};

TEST_P (EmitterPreviewEnd, ReportsThePositionAndEndsAPreviewWithoutLoopOnce)
{
    const auto& c = GetParam();
    const int lengthSamples = 10 * blockSamples;  // 100 ms
    // Loading alone does not start playback; the test seeks first and calls play later.
    ASSERT_TRUE (preview.load (writeSilence (lengthSamples), 0.0, 0.0, nullptr));
    const auto generation = (juce::int64) preview.getGeneration();
    if (c.loop)
        preview.setLoop ({ 0.0, 1000.0, true });  // past the end: wrapped when the stream ends
    // Sends what a first tick has to send. All further ticks of this test fall within a second of
    // it, so no repeated playhead update turns up in the exact lists below.
    tick();

    preview.seek (50.0);
    auto positions = payloadsOf (tick(), "PREVIEW_POSITION");
    ASSERT_EQ (positions.size(), 1u) << "a paused seek is reported once";
    EXPECT_DOUBLE_EQ ((double) positions[0]["positionMs"], 50.0);
    EXPECT_FALSE ((bool) positions[0]["isPlaying"]);
    EXPECT_EQ ((juce::int64) positions[0]["generation"], generation);
    EXPECT_TRUE (payloadsOf (tick(), "PREVIEW_POSITION").empty());

    preview.play();
    for (int i = 0; i < 2; ++i)
    {
        // The file is read in the background. Without this wait a block could be pulled before its
        // samples are there, and the position would depend on timing.
        ASSERT_TRUE (preview.waitUntilPrimed (test::backgroundWorkWaitMs));
        renderBlock();
    }
    positions = payloadsOf (tick(), "PREVIEW_POSITION");
    ASSERT_EQ (positions.size(), 1u);
    // Two blocks of 10 ms from the seek at 50 ms.
    EXPECT_DOUBLE_EQ ((double) positions[0]["positionMs"], 70.0);
    EXPECT_TRUE ((bool) positions[0]["isPlaying"]);
    // No block was rendered since the last tick, so this update repeats an unchanged position.
    EXPECT_EQ (payloadsOf (tick(), "PREVIEW_POSITION").size(), 1u) << "sent every tick while playing";

    // The last 30 ms of the file are still to play. The end is noticed while rendering, and
    // nothing reacts to it before the tick below.
    while (! preview.hasStreamFinished())
    {
        ASSERT_TRUE (preview.waitUntilPrimed (test::backgroundWorkWaitMs));
        renderBlock();
    }
    const auto atEnd = tick();

    if (c.loop)
    {
        // The tick wraps it before reporting: never shown stopped or past its loop.
        ASSERT_EQ (typesOf (atEnd), (juce::StringArray { "PREVIEW_POSITION" }));
        // The loop end at 1000 ms lies beyond the 100 ms file, so the position does not reach it;
        // the finished stream is what sends it back to 0, with the generation unchanged.
        EXPECT_DOUBLE_EQ ((double) atEnd[0].payload["positionMs"], 0.0);
        EXPECT_TRUE ((bool) atEnd[0].payload["isPlaying"]);
        EXPECT_EQ ((juce::int64) atEnd[0].payload["generation"], generation);
        EXPECT_TRUE (preview.isPlaying());
        EXPECT_FALSE (preview.hasStreamFinished());
        return;
    }

    // The end is announced before the new state, and no position goes out on this tick. The
    // preview stays loaded, so it can be played again.
    ASSERT_EQ (typesOf (atEnd), (juce::StringArray { "PREVIEW_ENDED", "PREVIEW_STATE" }));
    EXPECT_EQ (keysOf (atEnd[0].payload), (std::vector<std::string> { "generation" }));
    EXPECT_EQ ((juce::int64) atEnd[0].payload["generation"], generation);
    EXPECT_EQ (keysOf (atEnd[1].payload), (std::vector<std::string> { "isPlaying", "isLoaded", "durationMs", "generation" }));
    EXPECT_FALSE ((bool) atEnd[1].payload["isPlaying"]);
    EXPECT_TRUE ((bool) atEnd[1].payload["isLoaded"]);
    EXPECT_DOUBLE_EQ ((double) atEnd[1].payload["durationMs"], 100.0);
    EXPECT_EQ ((juce::int64) atEnd[1].payload["generation"], generation);

    EXPECT_TRUE (preview.isLoaded());
    EXPECT_FALSE (preview.isPlaying());
    EXPECT_DOUBLE_EQ (preview.getPositionMs(), 0.0);
    // The jump back to 0 on the last tick is not reported afterwards as a move.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE (tick().empty()) << "stopped at the start: nothing more until it moves";
}

INSTANTIATE_TEST_SUITE_P (Loops, EmitterPreviewEnd,
                          testing::Values (PreviewEndCase { "loopOff", false }, PreviewEndCase { "loopOn", true }),
                          test::rowName);

//==============================================================================
/** Keeps a copy of each tick it is told of. */
struct TickLog : PlayheadEmitter::Listener
{
    // Copies of the values, so a later tick cannot change what an earlier one showed.
    struct Seen
    {
        bool playing;
        double positionMs;
        float masterPeakLeft, masterPeakRight;
        std::vector<TrackLevel> trackLevels;
    };

    void playheadTicked (const PlayheadEmitter::Tick& tick) override
    {
        seen.push_back ({ tick.playing, tick.positionMs, tick.masterPeakLeft, tick.masterPeakRight, tick.trackLevels });
    }

    std::vector<Seen> seen;
};

TEST_F (EmitterRig, ListenersHearEveryTickWithWhatItReported)
{
    float level = 0.5f;
    addTrack ("t1", level);
    TickLog log;
    emitter.addListener (&log);

    tick();
    // Nothing has changed since the first tick, so no message is due, yet the listener must have
    // been called a second time.
    EXPECT_TRUE (tick().empty()) << "a tick that sends nothing";
    ASSERT_EQ (log.seen.size(), 2u) << "is heard all the same";
    EXPECT_FALSE (log.seen[1].playing);

    setTransport (true, (int64_t) rateHz);  // one second in
    // Gives the meters sound and, with the transport running, also moves the clock. The position
    // is therefore compared with the message of the same tick and not with a fixed number.
    renderBlock();
    const auto sent = tick();
    ASSERT_EQ (log.seen.size(), 3u);
    const auto& playing = log.seen.back();
    EXPECT_TRUE (playing.playing);
    const auto playheads = payloadsOf (sent, "PLAYHEAD_UPDATE");
    ASSERT_EQ (playheads.size(), 1u);
    EXPECT_DOUBLE_EQ (playing.positionMs, (double) playheads[0]["positionMs"]) << "the position the frontend was told";
    EXPECT_GT (playing.masterPeakLeft, PlayheadEmitter::activityThreshold);
    EXPECT_GT (playing.masterPeakRight, PlayheadEmitter::activityThreshold);
    ASSERT_EQ (playing.trackLevels.size(), 1u);
    EXPECT_EQ (playing.trackLevels[0].trackId, "t1");
    EXPECT_FLOAT_EQ (playing.trackLevels[0].peakL, 0.5f);

    // The emitter holds a pointer to the log and outlives it, so the log has to be removed before
    // the test ends.
    emitter.removeListener (&log);
    tick();
    EXPECT_EQ (log.seen.size(), 3u) << "a removed listener hears no more";
}

TEST_F (EmitterRig, TicksBeforeADestinationSendNothingButStillTakeThePeaks)
{
    // A second emitter on the same engine, without sendTo. The rig's own emitter is not ticked
    // here, because it would take the same peaks.
    PlayheadEmitter unsent { engine, preview, [this] { return nowMs; } };
    TickLog log;
    unsent.addListener (&log);
    float level = 0.5f;
    addTrack ("t1", level);
    setTransport (true, 0);
    renderBlock();

    unsent.tick();
    EXPECT_TRUE (replies.take().empty());
    ASSERT_EQ (log.seen.size(), 1u);
    // The peak reaches the listener although no message was sent.
    EXPECT_FLOAT_EQ (log.seen[0].trackLevels.at (0).peakL, 0.5f);
}

} // namespace
} // namespace quorvalen

//==============================================================================
namespace quorvalen
{
namespace
{
/** A scratch session as the emitter sees it: a snapshot the test sets and
    playback ends the test raises. */
class FakeScratchSession : public ScratchSessionLink
{
public:
    /** A finished recording is in one snapshot only, as the session hands it out once. */
    std::optional<ScratchSessionSnapshot> getSessionSnapshot() override
    {
        // Copied before the recording is cleared from the stored snapshot: this caller gets the
        // payload and the next one an empty var. The other fields stay, so the state itself can be
        // read again and again. With no session set, the result is empty.
        auto taken = snapshot;
        if (snapshot)
            snapshot->recordedPatternPayload = juce::var();
        return taken;
    }
    // Reads and clears the flag in one step, so an end raised by the test is reported to a single
    // poll.
    bool pollPlaybackEnd() override { return std::exchange (ended, false); }
    void reset() override { snapshot.reset(); }

    std::optional<ScratchSessionSnapshot> snapshot;
    bool ended = false;
};

ScratchSessionSnapshot sessionAt (const juce::String& status, bool replaying)
{
    ScratchSessionSnapshot snapshot;
    snapshot.status = status;
    // The same for each snapshot built here, so two of them with equal arguments differ in nothing
    // the emitter could take for a change.
    snapshot.crossfader = 0.5;
    snapshot.replaying = replaying;
    snapshot.statePayload = test::jsonObject ({ { "status", status } });
    return snapshot;
}
} // namespace

class EmitterScratchRig : public EmitterRig
{
protected:
    // The deck gets a plain pointer to a member of this class. The destructor takes it back before
    // that member is destroyed, while the engine in the base class still exists.
    EmitterScratchRig() { engine.getScratchDeck().setSession (&session); }
    ~EmitterScratchRig() override { engine.getScratchDeck().setSession (nullptr); }

    int scratchStatesIn (int ticks)
    {
        // Steps the clock by the default tick each time and counts across all of them, so a test
        // can check a rate without knowing which tick carries the message.
        int count = 0;
        for (int i = 0; i < ticks; ++i)
            count += (int) payloadsOf (tick(), "SCRATCH_SESSION_STATE").size();
        return count;
    }

    FakeScratchSession session;
};

TEST_F (EmitterScratchRig, SendsTheSessionStateAtHalfRateWhileItMovesAndOnceWhenItSettles)
{
    EXPECT_EQ (scratchStatesIn (6), 0) << "no session, no state";

    session.snapshot = sessionAt ("playing", false);
    // Every second tick of the six, although the snapshot itself does not change between them.
    EXPECT_EQ (scratchStatesIn (6), 3);

    session.snapshot = sessionAt ("ready", false);
    EXPECT_EQ (scratchStatesIn (6), 1) << "the change to a still status goes out once";
}

TEST_F (EmitterScratchRig, AnnouncesTheEndOfAReplayOnThatTickThoughStatusAndCrossfaderStay)
{
    session.snapshot = sessionAt ("ready", false);
    // Uses up the message for the new status, so what follows can only come from the end of the
    // replay.
    scratchStatesIn (4);

    // The end arrives on a tick the half rate would skip.
    session.ended = true;
    const auto sent = payloadsOf (tick(), "SCRATCH_SESSION_STATE");
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (sent[0]["status"].toString(), "ready");
    // The poll has cleared the flag, so the end brings no second message.
    EXPECT_EQ (scratchStatesIn (4), 0);
}

TEST_F (EmitterScratchRig, AnnouncesAFinishedRecordingBeforeTheStateOnceThoughNothingElseChanged)
{
    session.snapshot = sessionAt ("ready", false);
    scratchStatesIn (4);

    // Added to the stored snapshot after its status has gone out, so the recording is the only
    // thing that is new.
    session.snapshot->recordedPatternPayload = test::jsonObject ({ { "sessionId", "s1" } });
    std::vector<test::Sent> sent;
    // Two ticks, because at half rate the session may be looked at on either of them.
    for (int i = 0; i < 2; ++i)
        for (auto& message : tick())
            sent.push_back (std::move (message));
    // Reduced to the scratch messages, in order, so that other telemetry on the same ticks does
    // not matter. The joined text then checks order and number together.
    juce::StringArray scratchTypes;
    for (const auto& type : typesOf (sent))
        if (type.startsWith ("SCRATCH"))
            scratchTypes.add (type);
    EXPECT_EQ (scratchTypes.joinIntoString (","), "SCRATCH_PATTERN_RECORDED,SCRATCH_SESSION_STATE");
    EXPECT_EQ (scratchStatesIn (4), 0);
}

} // namespace quorvalen
