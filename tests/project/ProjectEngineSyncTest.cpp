// The document handed to the engine whole (a rebuild) or clip by clip (after
// an undo that changed only clips), heard in offline renders: what the engine
// plays afterwards is what the document says, whichever road it took.
#include "project/ProjectEngineSync.h"

#include "project/EngineSyncWorld.h"
#include "engine/WarpStretcher.h"
#include "project/ProjectFile.h"
#include "support/PoolBlocker.h"
#include "support/TestLog.h"

#include <atomic>
#include <chrono>

namespace quorvalen
{
namespace
{
using test::EngineSyncWorld;
using test::maxAbs;
using test::maxDifference;

//==============================================================================
using ProjectRebuild = EngineSyncWorld;

TEST_F (ProjectRebuild, OfAProjectWithoutClipsPushesTheSettingsAndLogsNoClipLines)
{
    test::TestLog log;
    ASSERT_TRUE (log.isOurs());
    ASSERT_TRUE (project.addTrack ("t", 0));
    ASSERT_TRUE (project.setMixGlueAmount (0.7f));
    project.setSafetyLimiterEnabled (true);
    engine.setMixGlueAmount (0.0f, ParameterChange::immediate);
    engine.setSafetyLimiterEnabled (false, ParameterChange::immediate);

    rebuildEngineFromProject (services);

    EXPECT_NEAR (engine.getMixGlueTarget(), 0.7f, 1e-6f);
    EXPECT_TRUE (engine.isSafetyLimiterTargetEnabled());
    EXPECT_EQ (log.count ({ "pre-opened" }), 0);
    EXPECT_EQ (log.count ({ "rebuilt " }), 0);
}

TEST_F (ProjectRebuild, SkipsAClipWithoutSourceAndCountsItInTheSummary)
{
    test::TestLog log;
    ASSERT_TRUE (log.isOurs());
    ASSERT_TRUE (project.addTrack ("t", 0));
    addItem ("a", noiseFile ("a", 1));
    ASSERT_TRUE (project.addClip ("t", "c1", "a", 0, 300, 0, 0));
    ASSERT_TRUE (project.addClip ("t", "c2", "a", 400, 300, 0, 0));
    ASSERT_TRUE (project.addClip ("t", "c3", "gone", 800, 300, 0, 0));

    rebuildEngineFromProject (services);

    EXPECT_TRUE (clipPlayer.hasClip ("c1"));
    EXPECT_TRUE (clipPlayer.hasClip ("c2"));
    EXPECT_FALSE (clipPlayer.hasClip ("c3"));
    EXPECT_TRUE (project.findClip ("c3").isValid()) << "the document keeps the clip";
    EXPECT_EQ (log.count ({ "skip clipId=c3 libraryItemId=gone (no resolvable source)" }), 1);
    EXPECT_EQ (log.count ({ "rebuilt 2 clip(s); 1 failed" }), 1);
    EXPECT_EQ (log.count ({ "pre-opened 2 clip reader(s)" }), 1);
}

TEST_F (ProjectRebuild, DoesNotWaitLongForAPoolBusyWithAnotherJob)
{
    buildArrangement();
    const auto reference = renderFromStart (arrangementSamples);

    // The only pool thread is taken: no reader can be pre-opened until the
    // rebuild has given up on them and opened them one by one.
    juce::WaitableEvent release;
    pool.addJob (new test::PoolBlocker (release), true);
    for (const auto& clipId : collectClipIds (project))
        clipPlayer.removeClip (clipId);

    const auto start = std::chrono::steady_clock::now();
    rebuildEngineFromProject (services);
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();
    EXPECT_LT (tookMs, readerPreopenWaitMs + 2000);
    EXPECT_EQ (clipPlayer.getNumClips(), 3u);

    // The late jobs now run against a rebuild that is over; the warped clip's
    // stretcher is among them.
    release.signal();
    EXPECT_LT (maxDifference (renderFromStart (arrangementSamples), reference), 1e-6f);
    waitForPool();
}

TEST_F (ProjectRebuild, BuildsTheWarpStretchersOnThePoolWithoutHoldingTheMessageThread)
{
    constexpr int warpedClips = 12;
    project.setBpm (100.0);
    addItem ("a", noiseFile ("a", 1), 120.0);
    for (int i = 0; i < warpedClips; ++i)
    {
        const auto trackId = "t" + juce::String (i), clipId = "c" + juce::String (i);
        ASSERT_TRUE (project.addTrack (trackId, i));
        ASSERT_TRUE (project.addClip (trackId, clipId, "a", 30.0 * i, 400, 0, 0));
        ASSERT_TRUE (project.setClipWarp (clipId, true, juce::String ("rhythmic"), {}, false, {}, {}, {}));
    }

    // What building them one after the other on this thread would cost.
    const auto buildStart = std::chrono::steady_clock::now();
    ASSERT_NE (makeWarpStretcher (2, rateHz, 1024, WarpMode::rhythmic, 1.25, 0.0, 0.0), nullptr);
    const auto serialMs = warpedClips * std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - buildStart).count();

    const auto start = std::chrono::steady_clock::now();
    rebuildEngineFromProject (services);
    const auto tookMs = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
    EXPECT_LT (tookMs, serialMs / 2.0) << "the rebuild built the stretchers itself (one takes " << serialMs / warpedClips << " ms)";

    ASSERT_TRUE (settleWarpBuilds());
    EXPECT_TRUE (clipPlayer.awaitWarpBuilds (0)) << "a clip still waits for its stretcher";
    for (int i = 0; i < warpedClips; ++i)
        EXPECT_EQ (clipPlayer.getClipWarpMode ("c" + juce::String (i)), "rhythmic");
    // The last clip ends where its 400 ms, stretched to 480, end.
    EXPECT_NEAR (audibleLengthMs (renderFromStart (arrangementSamples)), 30.0 * (warpedClips - 1) + 480.0, 15.0);
}

//==============================================================================
// The files of a rebuild, examined on the pool.

/** WAV, counting the readers made on the message thread. */
class MessageThreadReaderCount : public juce::WavAudioFormat
{
public:
    juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails) override
    {
        if (juce::MessageManager::getInstance()->isThisTheMessageThread())
            ++onMessageThread;
        return juce::WavAudioFormat::createReaderFor (stream, deleteStreamIfOpeningFails);
    }

    std::atomic<int> onMessageThread { 0 };
};

class RebuildOfManyFiles : public EngineSyncWorld
{
protected:
    static constexpr int fileCount = 40;  // more than a rebuild adds within its call
    static constexpr double clipSpacingMs = 20.0, clipLengthMs = 10.0;

    void SetUp() override
    {
        EngineSyncWorld::SetUp();
        // Ahead of the engine's own WAV format, so every WAV reader is counted.
        auto& formats = engine.getFormatManager();
        formats.clearFormats();
        readers = new MessageThreadReaderCount();
        formats.registerFormat (readers, true);
        formats.registerFormat (new juce::FlacAudioFormat(), false);
    }

    /** Runs the message loop until the rebuild is over. */
    static bool finishRebuild()
    {
        const auto deadline = juce::Time::getMillisecondCounter() + 30000;
        while (isEngineRebuildInProgress() && juce::Time::getMillisecondCounter() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        return ! isEngineRebuildInProgress();
    }

    MessageThreadReaderCount* readers = nullptr;  // owned by the format manager
};

TEST_F (RebuildOfManyFiles, ReadsNoHeaderOnTheMessageThreadAndPlaysEveryClip)
{
    test::TestLog log;
    ASSERT_TRUE (log.isOurs());
    ASSERT_TRUE (project.addTrack ("t", 0));
    for (int i = 0; i < fileCount; ++i)
    {
        const auto n = juce::String (i);
        addItem ("i" + n, noiseFile ("n" + n, i + 1));
        ASSERT_TRUE (project.addClip ("t", "c" + n, "i" + n, clipSpacingMs * i, clipLengthMs, 0, 0));
    }
    // A clip whose file is gone fails as it always did, once for its file.
    addItem ("lost", sources.getChildFile ("lost.wav"));
    ASSERT_TRUE (project.addClip ("t", "cLost", "lost", 900, 50, 0, 0));
    project.clearUndoHistory();

    // The pool's one thread held: every file waits there for its header,
    // while the message loop goes on with the rebuild's slices.
    juce::WaitableEvent release;
    pool.addJob (new test::PoolBlocker (release), true);
    rebuildEngineFromProject (services);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
    EXPECT_EQ (readers->onMessageThread.load(), 0) << "the message thread opened files while the pool was busy";
    release.signal();
    ASSERT_TRUE (finishRebuild());

    EXPECT_EQ (clipPlayer.getNumClips(), (size_t) fileCount);
    EXPECT_EQ (log.count ({ "addClip failed clipId=cLost", "file does not exist", "lost.wav" }), 1);
    EXPECT_EQ (log.count ({ "rebuilt " + juce::String (fileCount) + " clip(s); 1 failed", "1 file(s) cannot be opened" }), 1);

    const auto take = renderFromStart (arrangementSamples);
    const auto samplesAt = [] (double ms) { return (int) (ms * rateHz / 1000.0); };
    for (int i = 0; i < fileCount; ++i)
        EXPECT_GT (take.getMagnitude (0, samplesAt (clipSpacingMs * i + 2.0), samplesAt (clipLengthMs - 4.0)), 0.01f)
            << "clip c" << i << " is silent";
}

// Where a file plays from (itself, its decoded copy, a WAV its item names)
// takes a few looks at the disk per file: the pool takes them, and the
// message thread, which adds the clips between requests, takes none.
TEST_F (RebuildOfManyFiles, LooksForThePlaybackFilesOnThePoolNotOnTheMessageThread)
{
    ASSERT_TRUE (project.addTrack ("t", 0));
    for (int i = 0; i < fileCount; ++i)
    {
        const auto n = juce::String (i);
        addItem ("i" + n, noiseFile ("n" + n, i + 1));
        ASSERT_TRUE (project.addClip ("t", "c" + n, "i" + n, clipSpacingMs * i, clipLengthMs, 0, 0));
    }
    std::atomic<int> lookedHere { 0 }, lookedOnPool { 0 };
    const auto lookHere = services.playbackFileFor;
    const auto lookOnPool = services.probePlaybackFile;
    services.playbackFileFor = [&] (const juce::String& path)
    {
        ++lookedHere;
        return lookHere (path);
    };
    services.probePlaybackFile = [&] (const juce::String& path, const juce::String& recorded)
    {
        ++lookedOnPool;
        return lookOnPool (path, recorded);
    };

    rebuildEngineFromProject (services);
    const bool finished = finishRebuild();
    waitForPool();
    services.playbackFileFor = lookHere;
    services.probePlaybackFile = lookOnPool;

    ASSERT_TRUE (finished);
    EXPECT_EQ (clipPlayer.getNumClips(), (size_t) fileCount);
    EXPECT_EQ (lookedHere.load(), 0) << "the message thread looked for playback files";
    EXPECT_EQ (lookedOnPool.load(), fileCount);
}

// Whether a file wants a decoded copy opens it a second time: asked beside
// each header read, it would keep the pool from the headers the last clips
// wait for. Every file is still asked once, after the last header.
TEST_F (RebuildOfManyFiles, AsksForDecodedCopiesOnlyOnceEveryHeaderIsRead)
{
    ASSERT_TRUE (project.addTrack ("t", 0));
    for (int i = 0; i < fileCount; ++i)
    {
        const auto n = juce::String (i);
        addItem ("i" + n, noiseFile ("n" + n, i + 1));
        ASSERT_TRUE (project.addClip ("t", "c" + n, "i" + n, clipSpacingMs * i, clipLengthMs, 0, 0));
    }
    std::atomic<int> probed { 0 }, asked { 0 }, probedBeforeFirstAsk { -1 };
    const auto probe = services.probePlaybackFile;
    const auto ask = services.needsDecodedCopy;
    services.probePlaybackFile = [&] (const juce::String& path, const juce::String& recorded)
    {
        auto found = probe (path, recorded);
        ++probed;
        return found;
    };
    services.needsDecodedCopy = [&] (const juce::String& path)
    {
        int none = -1;
        probedBeforeFirstAsk.compare_exchange_strong (none, probed.load());
        ++asked;
        return ask (path);
    };

    rebuildEngineFromProject (services);
    const bool finished = finishRebuild();
    const auto deadline = juce::Time::getMillisecondCounter() + 30000;
    while (asked.load() < fileCount && juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    waitForPool();
    services.probePlaybackFile = probe;
    services.needsDecodedCopy = ask;

    ASSERT_TRUE (finished);
    EXPECT_EQ (clipPlayer.getNumClips(), (size_t) fileCount);
    EXPECT_EQ (asked.load(), fileCount) << "a file was not asked whether it wants a decoded copy";
    EXPECT_EQ (probedBeforeFirstAsk.load(), fileCount) << "a decoded copy was asked for before every header was read";
}

TEST_F (RebuildOfManyFiles, StillHasADecodedCopyMadeForAFileThatIsNoWavAndNoneForAWav)
{
    juce::AudioBuffer<float> tone (2, 4800);
    for (int i = 0; i < tone.getNumSamples(); ++i)
        for (int channel = 0; channel < 2; ++channel)
            tone.setSample (channel, i, 0.25f * std::sin (0.02f * (float) i * (float) (channel + 1)));
    const auto flacFile = sources.getChildFile ("tone.flac");
    {
        juce::FlacAudioFormat flac;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            flac.createWriterFor (new juce::FileOutputStream (flacFile), rateHz, 2, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (tone, 0, tone.getNumSamples()));
    }
    ASSERT_TRUE (project.addTrack ("t", 0));
    addItem ("flac", flacFile);
    addItem ("plain", noiseFile ("plain", 1));
    ASSERT_TRUE (project.addClip ("t", "c1", "flac", 0, 50, 0, 0));
    ASSERT_TRUE (project.addClip ("t", "c2", "plain", 100, 50, 0, 0));
    project.clearUndoHistory();

    rebuildEngineFromProject (services);
    ASSERT_TRUE (finishRebuild());
    const auto copy = decodedCache.cachePathFor (flacFile);
    const auto deadline = juce::Time::getMillisecondCounter() + 30000;
    while (project.getLibraryItemPlaybackFilePath ("flac").isEmpty() && juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    waitForPool();

    EXPECT_EQ (project.getLibraryItemPlaybackFilePath ("flac"), copy.getFullPathName());
    EXPECT_TRUE (copy.existsAsFile());
    EXPECT_TRUE (project.getLibraryItemPlaybackFilePath ("plain").isEmpty());
    EXPECT_FALSE (decodedCache.cachePathFor (sources.getChildFile ("plain.wav")).existsAsFile()) << "a WAV got a copy";
}

//==============================================================================
// One clip's settings against what its engine clip holds.

struct ClipSettingCase
{
    const char* name;
    std::function<void (ClipPlayer&, const juce::String& clipId)> switchOnInEngine;
};

class ClipSettingsSwitchedOff : public EngineSyncWorld, public testing::WithParamInterface<ClipSettingCase>
{
};

TEST_P (ClipSettingsSwitchedOff, InTheDocumentComeOffInTheEngine)
{
    ASSERT_TRUE (project.addTrack ("t", 0));
    addItem ("a", noiseFile ("a", 1));
    ASSERT_TRUE (project.addClip ("t", "c", "a", 100, 600, 50, 0));
    rebuildEngineFromProject (services);
    const auto plain = renderFromStart (arrangementSamples);

    GetParam().switchOnInEngine (clipPlayer, "c");
    ASSERT_TRUE (settleWarpBuilds());
    ASSERT_GT (maxDifference (renderFromStart (arrangementSamples), plain), 0.01f) << "the setting is not heard";

    syncClipToEngine (clipPlayer, project, project.findClip ("c"));
    ASSERT_TRUE (settleWarpBuilds());
    EXPECT_LT (maxDifference (renderFromStart (arrangementSamples), plain), 1e-6f);
}

INSTANTIATE_TEST_SUITE_P (Cases, ClipSettingsSwitchedOff, testing::Values (
    // The engine's default stop length is not 0: a brake that is off must be sent as 0 seconds.
    ClipSettingCase { "Brake", [] (ClipPlayer& c, const juce::String& id) { c.setClipBrake (id, c.getBrakeDefaultSeconds(), c.getBrakeDefaultCurve()); } },
    ClipSettingCase { "Backspin", [] (ClipPlayer& c, const juce::String& id)
                      { c.setClipBackspin (id, c.getBackspinDefaultSeconds(), c.getBackspinDefaultSpeed(), c.getBackspinDefaultCurve()); } },
    ClipSettingCase { "Reverse", [] (ClipPlayer& c, const juce::String& id) { c.setClipReversed (id, true); } },
    ClipSettingCase { "Envelope", [] (ClipPlayer& c, const juce::String& id) { c.setClipEnvelope (id, test::halfGainEnvelope()); } },
    ClipSettingCase { "Warp", [] (ClipPlayer& c, const juce::String& id) { c.setClipWarp (id, true, "rhythmic", 0.8, 0.0, 0.0); } },
    ClipSettingCase { "Fades", [] (ClipPlayer& c, const juce::String& id) { c.setClipTransitionFades (id, true, 100, 400, false, 0, 0, 1, 1); } }),
    test::rowName);

struct WarpRatioCase
{
    const char* name;
    double itemBpm;  // 0: the item has no tempo
    double expectedLengthMs;
};

class WarpedClipWithoutOwnRatio : public EngineSyncWorld, public testing::WithParamInterface<WarpRatioCase>
{
};

TEST_P (WarpedClipWithoutOwnRatio, PlaysAtTheProjectTempoOverTheItemTempo)
{
    ASSERT_TRUE (project.addTrack ("t", 0));
    addItem ("a", noiseFile ("a", 1), GetParam().itemBpm);
    ASSERT_TRUE (project.addClip ("t", "c", "a", 0, 400, 0, 0));
    ASSERT_TRUE (project.setClipWarp ("c", true, juce::String ("rhythmic"), {}, false, {}, {}, {}));
    ASSERT_FALSE (project.findClip ("c").hasProperty ("tempoRatio"));
    rebuildEngineFromProject (services);

    // A 400 ms region at 100 bpm from a 120 bpm item is stretched to 480 ms.
    EXPECT_NEAR (audibleLengthMs (renderFromStart (arrangementSamples)), GetParam().expectedLengthMs, 15.0);
}

INSTANTIATE_TEST_SUITE_P (Cases, WarpedClipWithoutOwnRatio, testing::Values (
    WarpRatioCase { "ItemAt120", 120.0, 480.0 },
    WarpRatioCase { "ItemWithoutTempo", 0.0, 400.0 }),
    test::rowName);

//==============================================================================
TEST_F (ProjectRebuild, OfALoadedFilePlaysAsTheEngineThatSavedIt)
{
    buildArrangement();
    ASSERT_TRUE (project.setTrackPan ("t2", -0.6f));
    ASSERT_TRUE (project.setClipEnvelopePoints ("c2", test::halfGainEnvelope()));
    ASSERT_TRUE (project.setClipReversed ("c3", true));
    for (const auto& clipId : collectClipIds (project))
        clipPlayer.removeClip (clipId);
    rebuildEngineFromProject (services);
    const auto saved = renderFromStart (arrangementSamples);

    const auto file = folder.getChildFile ("saved").getChildFile ("song.qvp");
    ASSERT_TRUE (saveProjectFile (file, project).wasOk());

    test::EngineSyncWorld::Loaded other (file);
    ASSERT_TRUE (other.loaded);
    rebuildEngineFromProject (other.owners.services);
    const auto loaded = other.renderFromStart (arrangementSamples);

    EXPECT_GT (maxAbs (saved), 0.05f);
    EXPECT_LT (maxDifference (loaded, saved), 1e-6f);
}

TEST_F (ProjectRebuild, OfAFileThatGivesTwoClipsOneIdPlaysBothAndARemoveKeepsEngineAndDocumentInStep)
{
    // c1 (item a) and c2 (item b) on one track, c3 on the other; the file
    // then names c2 "c1" as well.
    buildArrangement();
    const auto saved = renderFromStart (arrangementSamples);
    const auto file = folder.getChildFile ("saved").getChildFile ("song.qvp");
    ASSERT_TRUE (saveProjectFile (file, project).wasOk());
    const auto text = file.loadFileAsString();
    ASSERT_EQ (text.indexOf ("\"c2\""), text.lastIndexOf ("\"c2\""));
    ASSERT_TRUE (file.replaceWithText (text.replace ("\"c2\"", "\"c1\"")));

    for (const auto& clipId : collectClipIds (project))
        clipPlayer.removeClip (clipId);
    ASSERT_TRUE (loadProjectFile (file, project).ok);
    rebuildEngineFromProject (services);

    // Each clip plays its own file where it lies.
    const auto clipIds = collectClipIds (project);
    ASSERT_EQ (clipIds.size(), 3);
    EXPECT_EQ (clipIds[0], "c1");
    EXPECT_EQ (clipPlayer.getNumClips(), 3u);
    EXPECT_LT (maxDifference (renderFromStart (arrangementSamples), saved), 1e-6f);

    // The request removes the clip that kept the id, in both.
    dispatch ("CLIP_REMOVE", test::jsonObject ({ { "clipId", "c1" } }));
    const auto left = collectClipIds (project);
    ASSERT_EQ (left.size(), 2);
    EXPECT_EQ (clipPlayer.getNumClips(), 2u);
    for (const auto& clipId : left)
        EXPECT_TRUE (clipPlayer.hasClip (clipId)) << clipId;
    EXPECT_FALSE (clipPlayer.hasClip ("c1"));
}

TEST_F (ProjectRebuild, PluginStateCaptureKeepsAStoredStateThePluginDoesNotReplace)
{
    ASSERT_TRUE (project.addTrack ("t", 0));
    PluginSlotSpec slot;
    slot.slotId = "s";
    slot.identifier = "vst3:example";
    slot.state = "c3RvcmVk";
    ASSERT_TRUE (project.addPluginSlot ("t", slot));
    project.markClean();

    capturePluginStates (services);

    ASSERT_EQ (project.getPluginSlots ("t").size(), 1u);
    EXPECT_EQ (project.getPluginSlots ("t")[0].state, "c3RvcmVk");
    EXPECT_FALSE (project.isDirty());

    // Beside it a plugin that does give its state: that one is taken.
    slot.slotId = "given";
    ASSERT_TRUE (project.addPluginSlot ("t", slot));
    const juce::MemoryBlock current ("now", 3);
    capturePluginStates (project, [&] (const juce::String& trackId, const juce::String& slotId)
                         { return trackId == "t" && slotId == "given" ? current : juce::MemoryBlock(); });

    const auto slots = project.getPluginSlots ("t");
    ASSERT_EQ (slots.size(), 2u);
    EXPECT_EQ (slots[0].state, "c3RvcmVk");
    EXPECT_EQ (slots[1].slotId, "given");
    EXPECT_EQ (slots[1].state, current.toBase64Encoding());
}

} // namespace
} // namespace quorvalen
