// The document written into a graph of its own for an offline render: it
// must sound as the live engine does for the same document, and building it
// must leave the live engine as it was.
#include "engine/OfflineArrangement.h"

#include "engine/clips/ClipPlayer.h"
#include "plugins/PluginHost.h"
#include "project/EngineSyncWorld.h"
#include "project/ProjectEngineSync.h"
#include "project/ProjectIds.h"
#include "project/ProjectState.h"
#include "project/ScratchPattern.h"
#include "scratch/ScratchSourcePreparation.h"
#include "support/ParamNames.h"
#include "support/BackgroundWork.h"
#include "support/PluginFixtures.h"
#include "support/TemporaryFolder.h"

#include <cmath>
#include <functional>
#include <thread>

namespace quorvalen
{
namespace
{
using test::maxAbs;
using test::maxDifference;

constexpr int takeSamples = (int) test::clipRateHz;  // one second

/** Pulled block by block on a thread of its own, as an offline render
    pulls it, once started. */
juce::AudioBuffer<float> renderStartedOffline (OfflineArrangement& offline, int totalSamples)
{
    juce::AudioBuffer<float> take (2, totalSamples);
    std::thread renderer ([&offline, &take, totalSamples]
    {
        const std::atomic<bool> noStop { false };
        const int blockSamples = offline.getBlockSizeSamples();
        juce::AudioBuffer<float> block (2, blockSamples);
        for (int done = 0; done < totalSamples; done += blockSamples)
        {
            const int n = juce::jmin (blockSamples, totalSamples - done);
            block.clear();
            EXPECT_TRUE (offline.renderNextBlock (juce::AudioSourceChannelInfo (&block, 0, n), noStop)) << "stopped without a stop";
            for (int channel = 0; channel < 2; ++channel)
                take.copyFrom (channel, done, block, channel, 0, n);
        }
    });
    renderer.join();
    return take;
}

/** Started from the timeline start on the message thread, then rendered. */
juce::AudioBuffer<float> renderOfflineFromStart (OfflineArrangement& offline, int totalSamples)
{
    EXPECT_TRUE (offline.startAt (0, test::backgroundWorkWaitMs)) << "a warp stretcher was not built";
    return renderStartedOffline (offline, totalSamples);
}

/** A back-and-forth under the hand, then a pull backwards, the crossfader
    closing half-way: every part of a pattern moves the sound somewhere else.
    It keeps within the first third of a turn, 0.6 s of audio. */
ScratchPattern babyScratch()
{
    ScratchPattern pattern;
    pattern.id = "p1";
    pattern.name = "baby";
    pattern.durationUs = 400'000;
    pattern.cropEndUs = 400'000;
    pattern.platter = { { 0, 0.01, true }, { 80'000, 0.1, true }, { 160'000, 0.05, true }, { 300'000, 0.2, false },
                        { 400'000, 0.12, true } };
    pattern.crossfader = { { 0, 0.0 }, { 200'000, 0.0 }, { 250'000, 0.5 }, { 400'000, 0.5 } };
    return pattern;
}

class OfflineArrangementWorld : public test::EngineSyncWorld
{
protected:
    /** A ramp (the left channel names the file position, the right is its
        negative) and a tone (a different frequency per channel), so a clip
        at the wrong place, on the wrong channel or at the wrong level cannot
        sound the same. */
    void SetUp() override
    {
        EngineSyncWorld::SetUp();
        juce::AudioBuffer<float> tone (2, (int) rateHz);
        for (int i = 0; i < tone.getNumSamples(); ++i)
        {
            tone.setSample (0, i, 0.3f * std::sin (juce::MathConstants<float>::twoPi * 440.0f * (float) i / (float) rateHz));
            tone.setSample (1, i, 0.2f * std::sin (juce::MathConstants<float>::twoPi * 660.0f * (float) i / (float) rateHz));
        }
        addItem ("ramp", test::writeRampFile (sources, 2));
        addItem ("tone", writeSource ("tone.wav", tone));
    }

    /** t1 at half gain, panned left: the ramp from 0 ms, the tone from 500 ms
        (from 100 ms into it). t2 muted: the tone from 100 ms, the ramp from
        300 ms. The limiter, the live output's alone, stays off. */
    void buildDocument()
    {
        project.setSafetyLimiterEnabled (false);
        ASSERT_TRUE (project.addTrack ("t1", 0));
        ASSERT_TRUE (project.addTrack ("t2", 1));
        ASSERT_TRUE (project.addClip ("t1", "r1", "ramp", 0, 450, 0, 0));
        ASSERT_TRUE (project.addClip ("t1", "s1", "tone", 500, 400, 100, 0));
        ASSERT_TRUE (project.addClip ("t2", "s2", "tone", 100, 300, 0, 0));
        ASSERT_TRUE (project.addClip ("t2", "r2", "ramp", 300, 500, 0, 0));
        ASSERT_TRUE (project.setTrackGain ("t1", 0.5f));
        ASSERT_TRUE (project.setTrackPan ("t1", -0.6f));
        ASSERT_TRUE (project.setTrackMuted ("t2", true));
        project.clearUndoHistory();
    }

    std::unique_ptr<OfflineArrangement> buildOffline()
    {
        return buildOfflineArrangement (services, blockSamples, rateHz);
    }
};

TEST_F (OfflineArrangementWorld, SoundsAsTheLiveGraphDoesForTheSameDocument)
{
    buildDocument();
    rebuildEngineFromProject (services);
    const auto live = renderFromStart (takeSamples);

    const auto offline = buildOffline();
    const auto take = renderOfflineFromStart (*offline, takeSamples);

    EXPECT_GT (maxAbs (take), 0.1f) << "the offline graph played nothing";
    EXPECT_LT (maxDifference (take, live), 1.0e-6f);
    EXPECT_EQ (offline->getClips().getNumClips(), 4u);
    EXPECT_FALSE (offline->getClips().isTrackAudible ("t2")) << "the mute did not reach the offline graph";
}

TEST_F (OfflineArrangementWorld, SoundsAsTheLiveGraphDoesWithAWarpedClipAndAnInPoint)
{
    buildArrangement();
    const auto live = render();

    const auto offline = buildOffline();
    const auto take = renderOfflineFromStart (*offline, arrangementSamples);

    EXPECT_GT (maxAbs (take), 0.1f) << "the offline graph played nothing";
    EXPECT_LT (maxDifference (take, live), 1.0e-6f);
    EXPECT_EQ (offline->getClips().getClipWarpMode ("c1"), "rhythmic");
}

TEST_F (OfflineArrangementWorld, SoundsAsTheLiveGraphDoesWithAClipsScratchPattern)
{
    buildDocument();
    ASSERT_TRUE (project.saveScratchPattern (writeScratchPattern (babyScratch())));
    ASSERT_TRUE (project.setClipScratchPatternId ("s1", "p1"));
    project.clearUndoHistory();
    rebuildEngineFromProject (services);
    const auto live = renderFromStart (takeSamples);

    const auto offline = buildOffline();
    const auto take = renderOfflineFromStart (*offline, takeSamples);
    EXPECT_GT (maxAbs (take), 0.1f) << "the offline graph played nothing";
    EXPECT_LT (maxDifference (take, live), 1.0e-6f);

    // Rebuilt again, over the clips the engine holds (the pattern taken off
    // and put back on between two rebuilds) or (as a load and an undo past a
    // structural edit do) after removing them: every clip is built anew, with
    // the pattern as the document holds it then. The first render after a
    // rebuild carries its glides, so the takes compared are settled ones.
    const auto settled = renderFromStart (takeSamples);
    ASSERT_TRUE (project.setClipScratchPatternId ("s1", ""));
    rebuildEngineFromProject (services);
    renderFromStart (takeSamples);
    EXPECT_GT (maxDifference (renderFromStart (takeSamples), settled), 0.05f) << "the rebuild kept a pattern taken off";
    ASSERT_TRUE (project.setClipScratchPatternId ("s1", "p1"));
    rebuildEngineFromProject (services);
    renderFromStart (takeSamples);
    EXPECT_LT (maxDifference (renderFromStart (takeSamples), settled), 1.0e-6f) << "a second rebuild lost the pattern";
    clipPlayer.removeClips (project.getAllClipIds());
    rebuildEngineFromProject (services);
    renderFromStart (takeSamples);
    EXPECT_LT (maxDifference (renderFromStart (takeSamples), settled), 1.0e-6f) << "a clip built anew lost its pattern";

    ASSERT_TRUE (clipPlayer.setClipScratchPattern ("s1", nullptr));
    EXPECT_GT (maxDifference (live, renderFromStart (takeSamples)), 0.05f) << "the pattern changed nothing";
}

TEST_F (OfflineArrangementWorld, RendersTheSameWithItsClipsSpreadOverReadAheadThreadsAsOnOne)
{
    // Each mode on a track of its own, two on the finer engine, beside plain
    // clips, at different places and in-points: the costliest are dealt out
    // first, so the threads fill warped and plain clips side by side.
    project.setBpm (100.0);
    addItem ("a", noiseFile ("a", 1), 120.0);
    addItem ("b", noiseFile ("b", 2));
    addItem ("c", noiseFile ("c", 3), 90.0);
    const char* const modes[] = { "rhythmic", "tonal", "complex", "complex" };
    for (int t = 0; t < 4; ++t)
    {
        const auto trackId = "t" + juce::String (t + 1);
        const auto clipId = "w" + juce::String (t + 1);
        ASSERT_TRUE (project.addTrack (trackId, t));
        ASSERT_TRUE (project.addClip (trackId, clipId, t % 2 == 0 ? "a" : "c", 50.0 * t, 800, 20.0 * t, 0));
        const auto ownRatio = t == 3 ? std::optional<double> (0.8) : std::nullopt;
        ASSERT_TRUE (project.setClipWarp (clipId, true, juce::String (modes[t]), ownRatio, false, {}, {}, {}));
    }
    ASSERT_TRUE (project.addClip ("t1", "p1", "b", 850, 150, 0, 0));
    ASSERT_TRUE (project.addClip ("t4", "p2", "b", 0, 600, 300, 0));
    project.clearUndoHistory();

    const auto one = buildOfflineArrangement (services, blockSamples, rateHz, 1);
    const auto alone = renderOfflineFromStart (*one, arrangementSamples);
    const auto spread = buildOfflineArrangement (services, blockSamples, rateHz, OfflineArrangement::maxReadAheadThreads);
    const auto take = renderOfflineFromStart (*spread, arrangementSamples);

    ASSERT_EQ (one->getNumReadAheadThreads(), 1);
    ASSERT_EQ (spread->getNumReadAheadThreads(), OfflineArrangement::maxReadAheadThreads);
    EXPECT_GT (maxAbs (take), 0.1f) << "the offline graph played nothing";
    EXPECT_EQ (maxDifference (take, alone), 0.0f);
    EXPECT_EQ (spread->getClips().getClipWarpMode ("w3"), "complex");
}

// A render's first block is the first piece of every track that sounds in
// it: a track panned hard left puts nothing on the right channel from its
// first sample, offline (a mixdown, a scratch backing) as live. The ramp's
// right channel is its negative, so a piece panned from anywhere else shows.
TEST_F (OfflineArrangementWorld, AHardLeftTrackSoundsOnTheLeftAloneFromTheFirstSample)
{
    constexpr int samples = 4 * blockSamples;
    project.setSafetyLimiterEnabled (false);
    ASSERT_TRUE (project.addTrack ("t1", 0));
    ASSERT_TRUE (project.addClip ("t1", "r1", "ramp", 0, 450, 0, 0));
    ASSERT_TRUE (project.setTrackPan ("t1", -1.0f));
    project.clearUndoHistory();
    rebuildEngineFromProject (services);
    const auto live = renderFromStart (samples);
    const auto offline = buildOffline();
    const auto rendered = renderOfflineFromStart (*offline, samples);

    for (const auto* take : { &live, &rendered })
    {
        SCOPED_TRACE (take == &live ? "live" : "offline");
        EXPECT_EQ (take->getMagnitude (1, 0, samples), 0.0f) << "the hard-left track reached the right channel";
        EXPECT_GT (take->getMagnitude (0, 0, blockSamples), 0.0f) << "the track's first block was not heard";
        EXPECT_NEAR (take->getSample (0, samples - 1), std::sqrt (2.0f) * test::rampValue (samples - 1), 1.0e-6f);
    }
}

TEST_F (OfflineArrangementWorld, LeavesTheLiveEngineAsItWas)
{
    buildDocument();
    rebuildEngineFromProject (services);
    renderFromStart (takeSamples);  // every glide of the rebuild has reached its target
    const auto liveBefore = renderFromStart (takeSamples);
    const auto callbacksBefore = engine.getMasterClock().getCallbackCount();
    const auto positionBefore = engine.getMasterClock().samplePosition.load();
    const auto retiredBefore = engine.getRetiredObjectCount();

    // The document moves on without the live engine being told.
    ASSERT_TRUE (project.setTrackMuted ("t2", false));
    ASSERT_TRUE (project.setTrackGain ("t1", 1.0f));
    ASSERT_TRUE (project.setTrackPan ("t1", 0.0f));
    {
        const auto offline = buildOffline();
        const auto take = renderOfflineFromStart (*offline, takeSamples);
        EXPECT_GT (maxDifference (take, liveBefore), 0.1f) << "the offline graph did not follow the document";
    }

    EXPECT_EQ (engine.getMasterClock().getCallbackCount(), callbacksBefore) << "a live block was rendered";
    EXPECT_EQ (engine.getMasterClock().samplePosition.load(), positionBefore);
    EXPECT_EQ (engine.getRetiredObjectCount(), retiredBefore) << "the live graph was edited";
    EXPECT_EQ (engine.getAudioCallbackThreadId(), nullptr) << "a device callback ran";
    EXPECT_FALSE (engine.isDeviceReady());
    EXPECT_EQ (clipPlayer.getNumClips(), 4u);
    EXPECT_FALSE (clipPlayer.isTrackAudible ("t2"));
    EXPECT_LT (maxDifference (renderFromStart (takeSamples), liveBefore), 1.0e-6f) << "the live graph changed";
}

/** A clip whose audio is not its file's window as the file holds it. */
struct PreparedPatternCase
{
    const char* name;
    bool reversed;
    std::optional<double> tempoRatio;  // the clip's own; warped when set or pitched
    double semitones;

    bool isWarped() const { return tempoRatio.has_value() || semitones != 0.0; }
    friend void PrintTo (const PreparedPatternCase& row, std::ostream* out) { *out << row.name; }
};

/** The pattern applied to c1, a window of noise (a different noise per
    channel) reversed or warped, on the only track. The scratch cache goes
    beside a project file of the test's own. */
class ClipPatternOverPreparedAudio : public OfflineArrangementWorld, public testing::WithParamInterface<PreparedPatternCase>
{
protected:
    static constexpr double clipInMs = 100.0, clipDurationMs = 600.0;

    void SetUp() override
    {
        OfflineArrangementWorld::SetUp();
        projectPath = folder.getChildFile ("song.qvp").getFullPathName();
        project.setSafetyLimiterEnabled (false);
        addItem ("noise", noiseFile ("noise", 7));
        ASSERT_TRUE (project.saveScratchPattern (writeScratchPattern (babyScratch())));
        ASSERT_TRUE (project.addTrack ("t1", 0));
    }

    void placePatternClip()
    {
        const auto& row = GetParam();
        ASSERT_TRUE (project.addClip ("t1", "c1", "noise", 0, clipDurationMs, clipInMs, 0));
        ASSERT_TRUE (project.setClipReversed ("c1", row.reversed));
        if (row.isWarped())
        {
            ASSERT_TRUE (project.setClipWarp ("c1", true, juce::String ("rhythmic"), row.tempoRatio.value_or (1.0), false,
                                              row.semitones, {}, {}));
        }
        ASSERT_TRUE (project.setClipScratchPatternId ("c1", "p1"));
        project.clearUndoHistory();
    }

    /** In place of c1, a forward, unwarped clip "ref" of what a scratch
        session on c1 plays (prepared here, from c1's settings written out
        by hand), carrying the same pattern: the file read straight is the
        replay the pattern was recorded over. */
    void placeSessionAudioInstead()
    {
        const auto& row = GetParam();
        ScratchPreparationRequest request;
        request.sourceFile = sources.getChildFile ("noise.wav");
        request.inMs = clipInMs;
        request.durationMs = clipDurationMs;
        request.reversed = row.reversed;
        request.warpEnabled = row.isWarped();
        request.tempoRatio = row.tempoRatio.value_or (1.0);
        request.semitones = row.semitones;
        PreparedScratchSource prepared;
        juce::String error;
        const AudioReaderFactory createReader = [this] (const juce::File& file) { return engine.createReaderFor (file); };
        ASSERT_TRUE (prepareScratchSource (request, sources.getChildFile ("reference-cache"), createReader, prepared, error,
                                           {}, {}))
            << error;
        ASSERT_EQ (prepared.sampleRate, rateHz);
        addItem ("session", writeSource ("session.wav", *prepared.buffer));
        ASSERT_TRUE (project.removeClip ("c1"));
        ASSERT_TRUE (project.addClip ("t1", "ref", "session", 0, prepared.buffer->getNumSamples() * 1000.0 / rateHz, 0, 0));
        ASSERT_TRUE (project.setClipScratchPatternId ("ref", "p1"));
        project.clearUndoHistory();
    }
};

TEST_P (ClipPatternOverPreparedAudio, ReplaysOverWhatAScratchSessionOnTheClipPlays)
{
    placePatternClip();
    const auto offline = renderOfflineFromStart (*buildOffline(), takeSamples);
    rebuildEngineFromProject (services);
    const auto live = renderFromStart (takeSamples);

    placeSessionAudioInstead();
    const auto reference = renderOfflineFromStart (*buildOffline(), takeSamples);

    EXPECT_GT (maxAbs (reference), 0.05f) << "the pattern played nothing";
    EXPECT_LT (maxDifference (offline, reference), 1.0e-5f) << "the render replayed other audio than the session's";
    EXPECT_LT (maxDifference (live, reference), 1.0e-5f) << "playback replayed other audio than the session's";
}

INSTANTIATE_TEST_SUITE_P (Cases, ClipPatternOverPreparedAudio,
                          testing::Values (PreparedPatternCase { "reversed", true, std::nullopt, 0.0 },
                                           PreparedPatternCase { "warped", false, 0.8, 0.0 },
                                           PreparedPatternCase { "pitched", false, std::nullopt, 3.0 },
                                           PreparedPatternCase { "reversedAndWarped", true, 1.25, -2.0 }),
                          test::rowName);

// Audio that cannot be made leaves the pattern silent, never the clip's file
// in its place, and a render that must not miss it does not start.
TEST_F (OfflineArrangementWorld, AClipsPatternWhoseAudioCannotBePreparedIsSilent)
{
    // The scratch cache's name is taken by a file: the audio is made but
    // cannot be kept, and a session would fail alike.
    const auto projectFolder = folder.getChildFile ("blocked");
    ASSERT_TRUE (projectFolder.createDirectory());
    ASSERT_TRUE (projectFolder.getChildFile ("scratch-cache").replaceWithText ("not a folder"));
    projectPath = projectFolder.getChildFile ("song.qvp").getFullPathName();
    project.setSafetyLimiterEnabled (false);
    ASSERT_TRUE (project.saveScratchPattern (writeScratchPattern (babyScratch())));
    ASSERT_TRUE (project.addTrack ("t1", 0));
    ASSERT_TRUE (project.addClip ("t1", "c1", "tone", 0, 600, 100, 0));
    ASSERT_TRUE (project.setClipReversed ("c1", true));
    ASSERT_TRUE (project.setClipScratchPatternId ("c1", "p1"));
    project.clearUndoHistory();

    const auto offline = buildOffline();
    EXPECT_FALSE (offline->startAt (0, test::backgroundWorkWaitMs)) << "the render would miss the clip's pattern";
    const auto failures = offline->getClips().getScratchAudioFailures();
    ASSERT_EQ (failures.size(), 1u);
    EXPECT_EQ (failures.front().clipId, "c1");
    EXPECT_TRUE (failures.front().reason.isNotEmpty());
    EXPECT_EQ (maxAbs (renderStartedOffline (*offline, takeSamples)), 0.0f) << "something played in the pattern's place";
}

/** A lane point as the document stores one. */
juce::var lanePoint (double timeMs, double value)
{
    auto* point = new juce::DynamicObject();
    point->setProperty (ProjectIds::timeMs, timeMs);
    point->setProperty (ProjectIds::value, value);
    return juce::var (point);
}

// A render started while the user goes on editing: the arrangement written a
// step at a time over many passes of the message loop is the document as it
// stood at the start, plugin and automation included, sample for sample as
// the build at once wrote it then; the edits made between the steps are not
// heard, however far the build has got when they land.
TEST_F (OfflineArrangementWorld, BuiltInStepsSoundsAsTheDocumentStoodWhenTheBuildBegan)
{
    const auto plugins = test::makeTemporaryFolder ("quorvalen-offline-steps-");
    services.plugins.useCatalogue (test::makeFixtureCatalogue (plugins, { "QuorvalenTestGain" }));
    buildDocument();
    ASSERT_TRUE (project.setTrackMuted ("t2", false));
    ASSERT_TRUE (project.setAutomationLane ("t1", "pan", { lanePoint (0, -0.8), lanePoint (900, 0.8) }));
    PluginSlotSpec slot;
    slot.slotId = "gain";
    slot.identifier = test::pluginFixture ("QuorvalenTestGain").getFullPathName();
    slot.name = "QuorvalenTestGain";
    slot.state = test::gainPluginState (0.25f, rateHz, blockSamples);
    ASSERT_FALSE (slot.state.isEmpty());
    ASSERT_TRUE (project.addPluginSlot ("t2", slot));
    project.clearUndoHistory();

    const auto atOnce = buildOffline();
    ASSERT_EQ (atOnce->getGraph().getBusGraph().getMaximumPluginLatencySamples(), 0);
    const auto reference = renderOfflineFromStart (*atOnce, takeSamples);
    ASSERT_GT (maxAbs (reference), 0.1f) << "the offline graph played nothing";

    // Each edit lands after another step, the last ones once the clips are in.
    const std::function<void()> edits[] = {
        [&] { EXPECT_TRUE (project.setTrackGain ("t1", 1.0f)); },
        [&] { EXPECT_TRUE (project.setTrackMuted ("t2", true)); },
        [&] { EXPECT_TRUE (project.setAutomationLane ("t1", "pan", { lanePoint (0, 0.9), lanePoint (900, -0.9) })); },
        [&] { EXPECT_TRUE (project.removeClip ("r2")); },
        [&] { EXPECT_TRUE (project.removePluginSlot ("t2", "gain")); },
        [&] { EXPECT_TRUE (project.setTrackPan ("t1", 0.6f)); },
    };
    OfflineArrangementBuild build (services, copyDocumentForRender (services), blockSamples, rateHz);
    size_t steps = 0;
    // A deadline already past: one step per call.
    while (! build.writeUntil (0.0))
    {
        if (steps < std::size (edits))
            edits[steps]();
        ++steps;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
        ASSERT_LT (steps, 10000u) << "the build never ended";
    }
    for (; steps < std::size (edits); ++steps)
        edits[steps]();
    const auto stepped = build.takeArrangement();
    ASSERT_NE (stepped, nullptr);
    EXPECT_EQ (build.takeArrangement(), nullptr) << "the arrangement was given twice";
    const auto take = renderOfflineFromStart (*stepped, takeSamples);

    EXPECT_LT (maxDifference (take, reference), 1.0e-6f);
    EXPECT_EQ (stepped->getClips().getNumClips(), 4u);
    const auto edited = renderOfflineFromStart (*buildOffline(), takeSamples);
    EXPECT_GT (maxDifference (edited, reference), 0.05f) << "the edits would not have been heard anyway";
    plugins.deleteRecursively();
}

TEST_F (OfflineArrangementWorld, RendersAManyClipProjectAsTheLiveGraphDoesThoughItBuffersOnlyNearTheBlock)
{
    // Six seconds of clips that differ in every way a clip's read-ahead can:
    // plain, warped, reversed, braked, from a file at another rate, with
    // in-points, overlapping, starting far from and near the render's start,
    // so the render buffers and gives back clips all along. The live graph
    // plays them buffered from the clock on, seconds ahead, as every clip
    // of an offline render once was.
    project.setBpm (100.0);
    project.setSafetyLimiterEnabled (false);
    addItem ("a", noiseFile ("a", 11), 120.0);
    addItem ("b", noiseFile ("b", 12));
    juce::AudioBuffer<float> slower (2, 44100);
    juce::Random random (13);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < slower.getNumSamples(); ++i)
            slower.setSample (c, i, (random.nextFloat() - 0.5f) * 0.4f);
    const auto file44k = sources.getChildFile ("slower.wav");
    test::writeWav (file44k, slower, 44100.0);
    addItem ("c", file44k);
    for (int t = 0; t < 4; ++t)
        ASSERT_TRUE (project.addTrack ("t" + juce::String (t), t));
    for (int k = 0; k < 24; ++k)
    {
        const auto clipId = "k" + juce::String (k);
        const char* const items[] = { "a", "b", "c" };
        ASSERT_TRUE (project.addClip ("t" + juce::String (k % 4), clipId, items[k % 3], 230.0 * k + 7.0 * (k % 5), 300.0 + 40.0 * (k % 4),
                                      25.0 * (k % 6), 0));
        if (k % 5 == 1)
            ASSERT_TRUE (project.setClipWarp (clipId, true, juce::String ("rhythmic"), std::nullopt, false, {}, {}, {}));
        if (k % 7 == 3)
            ASSERT_TRUE (project.setClipReversed (clipId, true));
        if (k % 6 == 4)
            ASSERT_TRUE (project.setClipBrake (clipId, true));
    }
    project.clearUndoHistory();
    constexpr int samples = 6 * (int) rateHz;
    rebuildEngineFromProject (services);
    const auto live = renderFromStart (samples);

    const auto offline = buildOffline();
    const auto take = renderOfflineFromStart (*offline, samples);
    EXPECT_GT (maxAbs (take), 0.1f) << "the offline graph played nothing";
    EXPECT_LT (maxDifference (take, live), 1.0e-6f);
    EXPECT_LT (offline->getClips().getNumBufferedClips(), 12u) << "clips the render has passed still hold buffers";
}

/** One track holding one clip whose reader gives nothing until `released`
    is signalled: a disk as slow as the test wants. */
class LateClipWorld : public OfflineArrangementWorld
{
protected:
    void SetUp() override
    {
        OfflineArrangementWorld::SetUp();
        ASSERT_TRUE (project.addTrack ("t1", 0));
        project.clearUndoHistory();
        offline = buildOffline();
        ASSERT_TRUE (offline->getClips().addClipWithReader ("t1", "late", std::make_unique<test::GatedRampReader> (released),
                                                            sources.getChildFile ("gated.wav"), 0.0, 0.0, 0.0, 1.0f));
        ASSERT_TRUE (offline->startAt (0, test::backgroundWorkWaitMs));
    }

    void TearDown() override
    {
        released.signal();  // a read still waiting ends, so the arrangement can go
        offline.reset();
        OfflineArrangementWorld::TearDown();
    }

    juce::WaitableEvent released { true };
    std::unique_ptr<OfflineArrangement> offline;
    juce::AudioBuffer<float> block { 2, blockSamples };
};

// An offline render has no deadline: a block waits for a clip however late
// its audio comes (here past the longest a block ever waited before it
// rendered without the clip), and holds it, never a silent gap in its place.
TEST_F (LateClipWorld, WaitsForALateClipInsteadOfRenderingAGap)
{
    const std::atomic<bool> noStop { false };
    bool rendered = false;
    juce::AudioBuffer<float> second (2, blockSamples);
    std::thread render ([&]
    {
        rendered = offline->renderNextBlock (juce::AudioSourceChannelInfo (&block, 0, blockSamples), noStop)
                   && offline->renderNextBlock (juce::AudioSourceChannelInfo (&second, 0, blockSamples), noStop);
    });
    std::thread late ([this]
    {
        juce::Thread::sleep (OfflineArrangement::slowReadAheadLogMs + 1000);
        released.signal();
    });
    late.join();
    render.join();

    ASSERT_TRUE (rendered);
    // The new track glides in over the first block, and ends it at full level.
    EXPECT_NEAR (block.getSample (0, blockSamples - 1), test::rampValue (blockSamples - 1), 1.0e-6f) << "a gap where the clip was";
    EXPECT_NEAR (block.getSample (1, blockSamples - 1), -test::rampValue (blockSamples - 1), 1.0e-6f);
    for (int i = 0; i < blockSamples; ++i)
    {
        ASSERT_NEAR (second.getSample (0, i), test::rampValue (blockSamples + i), 1.0e-6f) << "sample " << i;
        ASSERT_NEAR (second.getSample (1, i), -test::rampValue (blockSamples + i), 1.0e-6f) << "sample " << i;
    }
}

// A stop (a cancel, the shut-down) ends the wait for a clip that never comes.
TEST_F (LateClipWorld, AStopEndsTheWaitForAClipThatNeverComes)
{
    const std::atomic<bool> stop { true };
    const auto startedMs = juce::Time::getMillisecondCounterHiRes();
    EXPECT_FALSE (offline->renderNextBlock (juce::AudioSourceChannelInfo (&block, 0, blockSamples), stop));
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - startedMs, OfflineArrangement::slowReadAheadLogMs - 1000.0);
}

} // namespace
} // namespace quorvalen
