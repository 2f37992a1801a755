// Clips share their files: the header is read once per file, and readers
// come from a bounded cache on the read-ahead thread, so a project of more
// clips than the process may open files still plays every clip.
#include "engine/AudioFileCache.h"
#include "engine/clips/ClipWorld.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <string>

namespace quorvalen
{
namespace
{
using test::ClipWorld;
using test::rampValue;

/** Opens readers as the engine does while fewer than `limit` it opened are
    alive, and refuses (null, as an open without a descriptor gives) beyond:
    the process's descriptor limit, counted in readers. Shared with the
    readers it opened, which the clip player's cache may close after the
    test's world is gone. */
struct LimitedOpener
{
    struct Counts
    {
        std::atomic<int> live { 0 }, mostLive { 0 };
    };

    struct CountedReader final : juce::AudioFormatReader
    {
        CountedReader (std::unique_ptr<juce::AudioFormatReader> wrapped, std::shared_ptr<Counts> sharedCounts)
            : juce::AudioFormatReader (nullptr, wrapped->getFormatName()), inner (std::move (wrapped)),
              counts (std::move (sharedCounts))
        {
            sampleRate = inner->sampleRate;
            bitsPerSample = inner->bitsPerSample;
            lengthInSamples = inner->lengthInSamples;
            numChannels = inner->numChannels;
            usesFloatingPointData = inner->usesFloatingPointData;
        }
        ~CountedReader() override { --counts->live; }

        bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                          juce::int64 startSampleInFile, int numSamples) override
        {
            return inner->readSamples (destChannels, numDestChannels, startOffsetInDestBuffer, startSampleInFile, numSamples);
        }

        std::unique_ptr<juce::AudioFormatReader> inner;
        const std::shared_ptr<Counts> counts;
    };

    std::unique_ptr<juce::AudioFormatReader> open (const juce::File& file)
    {
        if (counts->live.load() >= limit)
            return nullptr;
        auto reader = engine.createReaderFor (file);
        if (reader == nullptr)
            return nullptr;
        const int live = ++counts->live;
        counts->mostLive = std::max (counts->mostLive.load(), live);
        return std::make_unique<CountedReader> (std::move (reader), counts);
    }

    AudioEngine& engine;
    const int limit;
    const std::shared_ptr<Counts> counts = std::make_shared<Counts>();
};

/** A clip world with a second clip player that opens files through a LimitedOpener. */
struct LimitedWorld : ClipWorld
{
    explicit LimitedWorld (int readerLimit) : opener (std::make_shared<LimitedOpener> (LimitedOpener { engine, readerLimit }))
    {
        prepare();
    }

    std::shared_ptr<LimitedOpener> opener;
    ClipPlayer limited { engine.getGraph(), engine.getMasterClock(), engine.getPlaybackActivity(),
                         engine.getReadAheadScheduler(), pool, engine.getFormatManager(),
                         [opener = opener] (const juce::File& file) { return opener->open (file); } };
};

TEST (ClipFiles, EveryClipPlaysWhenTheProcessMayOpenFewerFilesThanThereAreClips)
{
    // Clip k sounds the ramp from file sample k x 100 on, in its own slot of
    // the timeline: the level heard in a slot names the clip that played it.
    constexpr int clipCount = 24;
    constexpr int readerLimit = 4;
    constexpr int slotSamples = 2400, clipSamples = 1800;
    LimitedWorld world (readerLimit);
    const auto msOf = [] (int samples) { return samples * 1000.0 / test::clipRateHz; };
    for (int k = 0; k < clipCount; ++k)
    {
        const auto file = k % 2 == 0 ? world.stereoRamp : world.monoRamp;
        juce::String error;
        ASSERT_TRUE (world.limited.addClip ("t" + juce::String (k % 3), "c" + juce::String (k), file, msOf (k * slotSamples),
                                            msOf (k * 100), msOf (clipSamples), 1.0f, &error))
            << "clip " << k << ": " << error;
    }
    EXPECT_LE (world.opener->counts->live.load(), 2) << "a clip that does not play holds no open file";

    world.play();
    const auto take = test::renderOffline (world.engine, world.limited, clipCount * slotSamples, ClipWorld::blockSamples);
    for (int k = 0; k < clipCount; ++k)
    {
        // The middle of the clip, clear of its edge ramps.
        const int at = k * slotSamples + clipSamples / 2;
        EXPECT_NEAR (take.getSample (0, at), rampValue (k * 100 + clipSamples / 2), 1e-4f) << "clip " << k << " is silent";
    }
    EXPECT_LE (world.opener->counts->mostLive.load(), readerLimit);
    EXPECT_EQ (world.limited.getFileCache()->getOpenReaderCount(), world.opener->counts->live.load());
}

TEST (ClipFiles, AFileThatCannotBeOpenedAtPlayTimeIsReportedOnceAndAgainAfterItOpenedOnce)
{
    std::atomic<bool> refuse { false };
    ClipWorld files;
    auto cache = std::make_shared<AudioFileCache> (
        [&] (const juce::File& file) { return refuse.load() ? nullptr : files.engine.createReaderFor (file); }, 1);
    const auto first = cache->prefetchFacts (files.stereoRamp);
    const auto second = cache->prefetchFacts (files.monoRamp);  // closes the first file's reader: one is kept
    ASSERT_NE (first, nullptr);
    ASSERT_NE (second, nullptr);
    EXPECT_EQ (cache->findFacts (files.stereoRamp), first) << "the facts are kept once read";
    EXPECT_EQ (first->numChannels, 2);
    EXPECT_EQ (first->lengthSamples, test::rampSamples);
    EXPECT_EQ (cache->getOpenReaderCount(), 1);

    juce::AudioBuffer<float> block (2, 64);
    refuse = true;
    for (int i = 0; i < 3; ++i)
    {
        block.applyGain (0.0f);
        block.setSample (0, 0, 1.0f);
        EXPECT_FALSE (cache->read (*first, block, 0, 64, 0));
        EXPECT_EQ (block.getMagnitude (0, 64), 0.0f) << "a read without a reader is silent";
    }
    EXPECT_TRUE (cache->read (*second, block, 0, 64, 10)) << "the open reader of the other file still reads";
    EXPECT_NEAR (block.getSample (1, 0), rampValue (10), 1e-4f) << "a mono file fills both sides";
    auto failures = cache->takeOpenFailures();
    ASSERT_EQ (failures.size(), 1u);
    EXPECT_EQ (failures[0].path, files.stereoRamp.getFullPathName());
    EXPECT_TRUE (cache->takeOpenFailures().empty());

    refuse = false;
    EXPECT_TRUE (cache->read (*first, block, 0, 64, 0));
    EXPECT_NEAR (block.getSample (0, 63), rampValue (63), 1e-4f);
    cache->read (*second, block, 0, 64, 0);  // the first file's reader is closed again
    refuse = true;
    EXPECT_FALSE (cache->read (*first, block, 0, 64, 0));
    EXPECT_EQ (cache->takeOpenFailures().size(), 1u) << "a file that failed again after opening is reported again";
}

TEST (ClipFiles, AChangedFileIsReadAnewAndItsClipsFollowTheNewHeader)
{
    ClipWorld world;
    world.prepare();
    const auto cache = world.clips.getFileCache();
    const auto copy = world.folder.getChildFile ("copy.wav");
    ASSERT_TRUE (world.stereoRamp.copyFileTo (copy));
    ASSERT_TRUE (world.add ("t1", "c1", copy, 0.0, 0.0, 0.0));
    const auto before = cache->findFacts (copy);
    ASSERT_NE (before, nullptr);
    EXPECT_EQ (before->numChannels, 2);

    ASSERT_TRUE (copy.deleteFile());
    ASSERT_TRUE (world.monoRamp.copyFileTo (copy));
    EXPECT_EQ (cache->findFacts (copy), nullptr) << "the facts of the old file are not taken for the new one";
    ASSERT_TRUE (world.add ("t1", "c2", copy, 0.0, 0.0, 0.0));
    const auto after = cache->findFacts (copy);
    ASSERT_NE (after, nullptr);
    EXPECT_EQ (after->numChannels, 1);
    EXPECT_NE (after->serial, before->serial);
}

TEST (ClipFiles, ClipsOfAFileThatCannotBeOpenedAreRefusedWithOneWarningForTheFile)
{
    test::TestLog log;
    ASSERT_TRUE (log.isOurs());
    ClipWorld world;
    const auto noise = world.folder.getChildFile ("noise.wav");
    ASSERT_TRUE (noise.replaceWithText ("this is not audio"));
    for (int k = 0; k < 5; ++k)
    {
        EXPECT_FALSE (world.add ("t1", "c" + juce::String (k), noise, 0.0, 0.0, 0.0));
    }
    EXPECT_EQ (log.count ({ "createReaderFor returned null" }), 1);
    EXPECT_EQ (world.clips.getNumClips(), 0u);
}

//==============================================================================
// Buffers only near the playhead.

/** The ramp heard at a timeline sample of the take (rendered from `from`)
    against the file sample the clip plays there. */
void expectRampAt (const juce::AudioBuffer<float>& take, int64_t from, int64_t timelineSample, int64_t fileSample,
                   const char* what)
{
    EXPECT_NEAR (take.getSample (0, (int) (timelineSample - from)), rampValue (fileSample), 1e-4f) << what;
}

constexpr int64_t secondsToSamples (double seconds) { return (int64_t) (seconds * test::clipRateHz); }

TEST (ClipBuffers, AClipFarAheadTakesItsBuffersWhenPlayingNearsItAndGivesThemBackOncePassed)
{
    ClipWorld world;
    world.prepare();
    ASSERT_TRUE (world.add ("t1", "first", world.stereoRamp, 0.0, 0.0, 500.0));
    ASSERT_TRUE (world.add ("t2", "far", world.stereoRamp, 5000.0, 0.0, 500.0));
    EXPECT_EQ (world.clips.getNumBufferedClips(), 1u) << "only the clip near the playhead holds a ring";

    world.play();
    const auto take = world.render ((int) secondsToSamples (5.2));
    expectRampAt (take, 0, 12000, 12000, "the first clip");
    expectRampAt (take, 0, secondsToSamples (5.0) + 3000, 3000, "the far clip, buffered as playing neared it");
    EXPECT_EQ (world.clips.getClipStarvationCount ("far"), 0u);
    EXPECT_EQ (world.clips.getNumBufferedClips(), 1u) << "the first clip, long passed, gave its ring back";
}

TEST (ClipBuffers, ShortClipsOfALongFileHoldBuffersOnlyWhileNearThePlayheadAsPlayingPassesThem)
{
    // A dense arrangement cuts many short clips from a few long files: what
    // holds rings must follow the clips near the playhead, not the length of
    // the file each was cut from, or every clip played keeps its ring.
    constexpr double fileSeconds = 12.0, clipSeconds = 0.1, spacingSeconds = 0.25;
    constexpr int clipCount = 36;
    ClipWorld world;
    world.prepare();
    const auto longFile = world.folder.getChildFile ("long.wav");
    juce::AudioBuffer<float> level (1, (int) secondsToSamples (fileSeconds));
    for (int k = 0; k < level.getNumSamples(); ++k)
        level.setSample (0, k, 0.25f);
    test::writeWav (longFile, level, test::clipRateHz);
    for (int k = 0; k < clipCount; ++k)
        ASSERT_TRUE (world.add ("t" + juce::String (k % 4), "c" + juce::String (k), longFile,
                                k * spacingSeconds * 1000.0, k * spacingSeconds * 1000.0, clipSeconds * 1000.0));

    // The window a clip holds its ring in (2 s ahead of its start to 0.5 s
    // past its end) spans at most 12 clip starts here; the file's length
    // would span them all.
    const auto window = ClipPlayer::lookAheadSeconds + clipSeconds + ClipPlayer::lookBehindSeconds;
    const auto mostNear = (size_t) (window / spacingSeconds) + 2;
    ASSERT_LT (mostNear, (size_t) clipCount);

    world.play();
    const auto pieceSamples = (int) secondsToSamples (spacingSeconds);
    size_t mostBuffered = 0;
    for (int k = 0; k < clipCount; ++k)
    {
        const auto take = world.render (pieceSamples);
        mostBuffered = std::max (mostBuffered, world.clips.getNumBufferedClips());
        const auto middle = (int) secondsToSamples (clipSeconds / 2);
        EXPECT_NEAR (take.getSample (0, middle), 0.25f, 1e-4f) << "clip " << k << " is silent";
        EXPECT_EQ (world.clips.getClipStarvationCount ("c" + juce::String (k)), 0u) << "clip " << k;
    }
    EXPECT_LE (mostBuffered, mostNear) << "clips long passed still hold their rings";
}

TEST (ClipBuffers, ASeekIntoAParkedClipPlaysItFromTheTarget)
{
    ClipWorld world;
    world.prepare();
    ASSERT_TRUE (world.add ("t1", "late", world.monoRamp, 20000.0, 0.0, 0.0));
    EXPECT_EQ (world.clips.getNumBufferedClips(), 0u);

    const auto target = secondsToSamples (20.25);
    world.engine.getMasterClock().samplePosition = target;
    world.clips.positionAll (target);
    EXPECT_EQ (world.clips.getNumBufferedClips(), 1u);
    world.play (target);
    const auto take = world.render (4800);
    expectRampAt (take, target, target + 100, secondsToSamples (0.25) + 100, "the clip seeked into");
}

TEST (ClipBuffers, EachOfManyParkedClipsPlaysFromTheTargetOfASeekIntoIt)
{
    // The read-ahead looks only at sources that may need filling: a parked
    // clip must come back to it with the seek that unparks it, however many
    // others stay parked, and go again with the seek that parks it.
    constexpr int clipCount = 300;
    constexpr double spacingSeconds = 10.0;
    ClipWorld world;
    world.prepare();
    for (int k = 0; k < clipCount; ++k)
        ASSERT_TRUE (world.add ("t" + juce::String (k % 4), "c" + juce::String (k), world.stereoRamp,
                                k * spacingSeconds * 1000.0, 0.0, 500.0));

    for (const int k : { 299, 7, 150, 151, 7 })
    {
        world.engine.getPlaybackActivity().transportRunning = false;
        const auto target = secondsToSamples (k * spacingSeconds + 0.25);
        world.engine.getMasterClock().samplePosition = target;
        world.clips.positionAll (target);
        EXPECT_EQ (world.clips.getNumBufferedClips(), 1u);
        world.play (target);
        const auto take = world.render (4800);
        const auto clip = "clip " + std::to_string (k);
        expectRampAt (take, target, target + 100, secondsToSamples (0.25) + 100, clip.c_str());
        EXPECT_EQ (world.clips.getClipStarvationCount ("c" + juce::String (k)), 0u) << clip;
    }
}

/** CPU seconds of this thread. */
double threadSeconds()
{
    timespec now {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return (double) now.tv_sec + (double) now.tv_nsec * 1.0e-9;
}

/** Seconds this thread took to remove every clip of a world of `count`
    parked clips but the first, which must still play as before. */
double secondsToRemoveAllButOne (int count)
{
    constexpr double spacingSeconds = 10.0;
    ClipWorld world;
    world.prepare();
    juce::StringArray removed;
    for (int k = 0; k < count; ++k)
    {
        EXPECT_TRUE (world.add ("t" + juce::String (k % 8), "c" + juce::String (k), world.stereoRamp,
                                k * spacingSeconds * 1000.0, 0.0, 500.0));
        if (k > 0)
            removed.add ("c" + juce::String (k));
    }
    removed.add ("not-a-clip");

    const auto start = threadSeconds();
    const auto taken = world.clips.removeClips (removed);
    const auto seconds = threadSeconds() - start;
    EXPECT_EQ (taken, removed.size() - 1);
    EXPECT_EQ (world.clips.getNumClips(), 1u);
    EXPECT_TRUE (world.clips.hasClip ("c0"));

    world.clips.positionAll (0);
    world.play (0);
    const auto take = world.render (4800);
    expectRampAt (take, 0, 100, 100, "the clip left");
    return seconds;
}

TEST (ClipRemoval, ManyClipsGoInOneChangeInTimeGrowingWithTheirNumber)
{
    // A project's unload, an undo that rebuilds the engine and a Save As
    // that moves the files take all clips out: one at a time, each removal
    // rebuilt the render from all the others (12 800 clips: seconds).
    constexpr int count = 400;
    const auto smaller = secondsToRemoveAllButOne (count);
    const auto larger = secondsToRemoveAllButOne (4 * count);
    EXPECT_LT (larger / smaller, 8.0) << count << " took " << smaller << " s, " << 4 * count << " took " << larger << " s";
}

TEST (ClipBuffers, AClipAtTheLoopStartIsBufferedBeforeTheClockWrapsToIt)
{
    ClipWorld world;
    world.prepare();
    world.engine.getMasterClock().timelineLoop.set (0.0, 8000.0);
    ASSERT_TRUE (world.add ("t1", "atLoopStart", world.stereoRamp, 0.0, 0.0, 1000.0));

    // Played from 3 s: the clip lies behind, and the loop's end is 5 s away.
    const auto from = secondsToSamples (3.0);
    world.engine.getMasterClock().samplePosition = from;
    world.clips.positionAll (from);
    EXPECT_EQ (world.clips.getNumBufferedClips(), 0u);
    world.play (from);
    const auto take = world.render ((int) secondsToSamples (5.5));
    // The clock wrapped at 8 s: what follows in the take is the loop's start.
    const auto wrappedAt = secondsToSamples (8.0);
    EXPECT_NEAR (take.getSample (0, (int) (wrappedAt - from) + 2000), rampValue (2000), 1e-4f)
        << "the clip plays right after the wrap";
    EXPECT_EQ (world.clips.getClipStarvationCount ("atLoopStart"), 0u);
}

} // namespace
} // namespace quorvalen
