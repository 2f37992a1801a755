// Which file a library file is read from, and how a decoded copy comes to be
// recorded on the item that owns the file.
#include "core/ThreadJoins.h"
#include "library/DecodePrefetch.h"
#include "library/DecodedAudioCache.h"
#include "library/PlaybackFile.h"
#include "project/ProjectIds.h"
#include "project/ProjectState.h"
#include "support/AudioFixtures.h"
#include "support/ParamNames.h"
#include "support/PoolBlocker.h"
#include "support/TemporaryFolder.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <memory>

namespace quorvalen
{
namespace
{
// Builds a library in which the file on disk, the decoded copy in the cache and the path recorded
// on the item can be set up independently, so a test can make them agree or disagree.
class PlaybackFileWorld : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (folder.createDirectory()); }
    void TearDown() override
    {
        // This has to come before any member is destroyed. Members of a derived fixture, such as
        // the format manager in DecodePrefetch, go before the pool in this base class, so the
        // pool's own destruction would be too late for jobs that still use them.
        pool.removeAllJobs (true, 5000);
        folder.deleteRecursively();
    }

    // The content is plain text whatever the extension says, so a test that succeeds with such a
    // file does not depend on decoding it.
    juce::File makeFile (const char* name, const char* content = "bytes")
    {
        const auto file = folder.getChildFile (name);
        EXPECT_TRUE (file.replaceWithText (content));
        return file;
    }

    /** An entry in the cache as a finished decode leaves it. */
    juce::File makeCopyOf (const juce::File& source)
    {
        // The cache path changes with the source's modification time, so this is the copy of the
        // source as it is now. A later change to the source leaves the file behind as a stale
        // copy.
        const auto copy = cache.cachePathFor (source);
        EXPECT_TRUE (copy.replaceWithText ("decoded"));
        return copy;
    }

    // The audio properties are fixed values and are not read from the file, which may not even
    // exist. A failed ASSERT in here leaves this helper only; the calling test goes on.
    void addItem (ProjectState& into, const char* itemId, const juce::File& file, const juce::String& playbackPath = {},
                  const char* kind = "source")
    {
        LibraryItemRecord record;
        record.itemId = itemId;
        record.filePath = file.getFullPathName();
        record.fileName = file.getFileName();
        record.durationMs = 1000.0;
        record.sampleRateHz = 44100;
        record.channelCount = 2;
        record.playbackFilePath = playbackPath;
        record.kind = kind;
        record.sourceInMs = 0.0;
        record.sourceDurationMs = 0.0;
        ASSERT_TRUE (into.upsertLibraryItem (record));
    }

    /** What the requests find: a saved project with nothing to undo. */
    static void settle (ProjectState& settled)
    {
        // Adding items is itself an edit. Clearing its traces first means that a dirty flag or an
        // undo step seen later must come from the call under test.
        settled.markClean();
        settled.clearUndoHistory();
    }

    // Declared first and so destroyed last: JUCE's message system outlives the project, the cache
    // and the pool.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    juce::File folder = test::makeTemporaryFolder ("quorvalen-playback-file-");
    DecodedAudioCache cache { folder.getChildFile ("decoded") };
    ProjectState project;
    // Declared last, so it is destroyed before the project and the cache that its jobs work with.
    // Its single thread lets one blocker hold up whatever is queued after it.
    JoiningThreadPool pool { 1 };
};

// Each value names one combination of source, copy and recorded path; the switch in the test below
// builds it around the item "i1".
enum class World
{
    copyNotYetRecorded,
    staleCopyRecorded,
    recordedWavElsewhere,
    recordedWavMissing,
    recordedNotWav,
    noCopyNothingRecorded,
    ownedOnlyByASavedClip,
    itemPathDiffersInCase,
    emptyPath,
    missingSource,
};

// The possible answers in order of preference; thePathAsGiven is the fallback when neither a
// current copy nor a usable recorded WAV exists.
enum class Expect
{
    theCopy,
    theRecordedFile,
    thePathAsGiven,
};

struct ResolveCase
{
    const char* name;
    World world;
    Expect expect;
    bool recordsTheCopy;  // the owning item names the copy afterwards
};

class ResolvePlaybackFile : public PlaybackFileWorld, public testing::WithParamInterface<ResolveCase> {};

TEST_P (ResolvePlaybackFile, PrefersTheCurrentCopyThenARecordedWavThenTheFile)
{
    const auto& c = GetParam();
    const auto song = makeFile ("song.mp3");
    const auto take = makeFile ("take.WAV");
    const auto flac = makeFile ("take.flac");
    // Both are adjusted by the cases below. path is what gets resolved, and recorded is what the
    // item holds beforehand; it stays empty where nothing was recorded.
    juce::String path = song.getFullPathName();
    juce::String recorded;

    switch (c.world)
    {
        case World::copyNotYetRecorded:
            makeCopyOf (song);
            addItem (project, "i1", song);
            break;
        case World::staleCopyRecorded:
        {
            // The copy of the song as it was; then the song is changed (re-tagged, re-encoded).
            recorded = makeCopyOf (song).getFullPathName();
            addItem (project, "i1", song, recorded);
            ASSERT_TRUE (song.setLastModificationTime (song.getLastModificationTime() + juce::RelativeTime::seconds (5)));
            // Guards the case itself: if the changed time did not lead to a new cache path, the
            // old copy would still be current and the test would prove nothing. The old copy still
            // exists on disk, yet it must not be chosen.
            ASSERT_NE (cache.cachePathFor (song).getFullPathName(), recorded);
            break;
        }
        case World::recordedWavElsewhere:
            // take.WAV contains only text and is still expected to be used, so a recorded path is
            // judged by its extension, in either letter case, and by the file being there.
            recorded = take.getFullPathName();
            addItem (project, "i1", song, recorded);
            break;
        case World::recordedWavMissing:
            recorded = folder.getChildFile ("gone.wav").getFullPathName();
            addItem (project, "i1", song, recorded);
            break;
        case World::recordedNotWav:
            // This file exists, so what rules it out is that it is not a WAV; the case before
            // covers a WAV name with no file behind it.
            recorded = flac.getFullPathName();
            addItem (project, "i1", song, recorded);
            break;
        case World::noCopyNothingRecorded: addItem (project, "i1", song); break;
        case World::ownedOnlyByASavedClip:
            // The copy belongs to the file and is used whatever items there are. Only the
            // recording depends on an owner, and an item of kind "clip" is not one.
            makeCopyOf (song);
            addItem (project, "i1", song, {}, "clip");
            break;
        case World::itemPathDiffersInCase:
        {
            // The item names Song.mp3 while song.mp3 is resolved. The paths are compared with
            // their letter case, so the copy is found but not recorded on this item.
            const auto upper = makeFile ("Song.mp3");
            makeCopyOf (song);
            addItem (project, "i1", upper);
            break;
        }
        case World::emptyPath:
            addItem (project, "i1", song);
            // The item and its file are in order here; the empty path alone must come back empty
            // and leave the item untouched.
            path = {};
            break;
        case World::missingSource:
            path = folder.getChildFile ("gone.mp3").getFullPathName();
            addItem (project, "i1", juce::File (path));
            break;
    }
    settle (project);

    const auto resolved = resolvePlaybackFile (path, project, cache);

    switch (c.expect)
    {
        case Expect::theCopy: EXPECT_EQ (resolved, cache.cachePathFor (song).getFullPathName()); break;
        case Expect::theRecordedFile: EXPECT_EQ (resolved, recorded); break;
        case Expect::thePathAsGiven: EXPECT_EQ (resolved, path); break;
    }
    // Where no recording is expected, the item must keep exactly what it had: a stale or missing
    // path is neither cleared nor replaced, and an empty one stays empty.
    EXPECT_EQ (project.getLibraryItemPlaybackFilePath ("i1"), c.recordsTheCopy ? resolved : recorded);
    EXPECT_FALSE (project.isDirty()) << "a decoded copy is not an edit";
    EXPECT_FALSE (project.canUndo());
}

// One row expects a recording: the copy is current, a source item owns the file under the same
// path, and nothing is recorded yet.
INSTANTIATE_TEST_SUITE_P (
    Worlds, ResolvePlaybackFile,
    testing::Values (ResolveCase { "CopyNotYetRecorded", World::copyNotYetRecorded, Expect::theCopy, true },
                     ResolveCase { "StaleCopyRecordedBeforeTheSourceChanged", World::staleCopyRecorded,
                                   Expect::thePathAsGiven, false },
                     ResolveCase { "RecordedUpperCaseWavOutsideTheCache", World::recordedWavElsewhere,
                                   Expect::theRecordedFile, false },
                     ResolveCase { "RecordedWavMissing", World::recordedWavMissing, Expect::thePathAsGiven, false },
                     ResolveCase { "RecordedFileNotWav", World::recordedNotWav, Expect::thePathAsGiven, false },
                     ResolveCase { "NoCopyNothingRecorded", World::noCopyNothingRecorded, Expect::thePathAsGiven, false },
                     ResolveCase { "OwnedOnlyByASavedClip", World::ownedOnlyByASavedClip, Expect::theCopy, false },
                     ResolveCase { "ItemPathDiffersInLetterCase", World::itemPathDiffersInCase, Expect::theCopy, false },
                     ResolveCase { "EmptyPath", World::emptyPath, Expect::thePathAsGiven, false },
                     ResolveCase { "MissingSource", World::missingSource, Expect::thePathAsGiven, false }),
    test::rowName);

class DecodePrefetch : public PlaybackFileWorld
{
protected:
    void SetUp() override
    {
        // The base creates the folder, which must exist before the FLAC file can be opened for
        // writing.
        PlaybackFileWorld::SetUp();
        formats.registerBasicFormats();

        // FLAC goes through the built-in reader, so no external decoder is needed.
        juce::AudioBuffer<float> tone (2, 4410);
        for (int i = 0; i < tone.getNumSamples(); ++i)
            for (int channel = 0; channel < 2; ++channel)
                tone.setSample (channel, i, 0.25f * std::sin (0.02f * (float) i * (float) (channel + 1)));
        juce::FlacAudioFormat flacFormat;
        // The writer owns the stream once it has been created. Both go at the end of SetUp, which
        // finishes and closes the file before a test reads it.
        std::unique_ptr<juce::AudioFormatWriter> writer (
            flacFormat.createWriterFor (new juce::FileOutputStream (source), 44100.0, 2, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (tone, 0, tone.getNumSamples()));
    }

    /** Runs the message loop until the condition holds or five seconds pass. */
    template <typename Condition>
    bool pumpUntil (Condition&& condition)
    {
        // A decode reports back through the message loop, so this thread has to dispatch messages;
        // sleeping would leave the result undelivered. The condition is tested once more after the
        // loop, so a result that arrives with the last slice still counts.
        const auto deadline = juce::Time::getMillisecondCounter() + 5000;
        while (! condition() && juce::Time::getMillisecondCounter() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        return condition();
    }

    juce::AudioFormatManager formats;
    // This sets the path only; SetUp writes the file. The folder it builds on is a base class
    // member and is therefore already initialised.
    juce::File source = folder.getChildFile ("loop.flac");
};

TEST_F (DecodePrefetch, RecordsTheDecodedCopyOnTheOwningItem)
{
    // A saved clip of the same file comes first in the library; the source item owns the file.
    addItem (project, "savedClip", source, {}, "clip");
    // The order matters: a search that stopped at the first item with this path would record the
    // copy on the saved clip, which the check below on "savedClip" would show.
    addItem (project, "owner", source);
    settle (project);

    prefetchDecodedAudio (source.getFullPathName(), formats, project, pool, cache);

    const auto copy = cache.cachePathFor (source);
    ASSERT_TRUE (pumpUntil ([&] { return project.getLibraryItemPlaybackFilePath ("owner").isNotEmpty(); }));
    EXPECT_EQ (project.getLibraryItemPlaybackFilePath ("owner"), copy.getFullPathName());
    EXPECT_TRUE (copy.existsAsFile());
    EXPECT_TRUE (project.getLibraryItemPlaybackFilePath ("savedClip").isEmpty());
    EXPECT_FALSE (project.isDirty());
    EXPECT_FALSE (project.canUndo());

    // With the copy in place nothing more is queued; nor for a missing file.
    prefetchDecodedAudio (source.getFullPathName(), formats, project, pool, cache);
    prefetchDecodedAudio (folder.getChildFile ("gone.flac").getFullPathName(), formats, project, pool, cache);
    prefetchDecodedAudio ({}, formats, project, pool, cache);
    EXPECT_EQ (pool.getNumJobs(), 0);
}

TEST_F (DecodePrefetch, QueuesNoJobForAWavReadAsItIs)
{
    // The pool's one thread is held, so every job queued stays counted.
    juce::WaitableEvent release;
    pool.addJob (new test::PoolBlocker (release), true);
    const auto wav = folder.getChildFile ("loop.wav");
    test::writeWav (wav, juce::AudioBuffer<float> (2, 4410), 44100.0, 16);

    prefetchDecodedAudio (wav.getFullPathName(), formats, project, pool, cache);
    // The blocker is the one job counted. Each later count rises by one for a file that needs
    // decoding: two after the FLAC, three after the disguised one.
    EXPECT_EQ (pool.getNumJobs(), 1) << "a job was queued for a WAV";
    prefetchDecodedAudio (source.getFullPathName(), formats, project, pool, cache);
    EXPECT_EQ (pool.getNumJobs(), 2) << "a FLAC still gets its copy";

    // The name alone does not make a WAV: FLAC under ".wav" goes to the decoder.
    const auto disguised = folder.getChildFile ("disguised.wav");
    ASSERT_TRUE (source.copyFileTo (disguised));
    prefetchDecodedAudio (disguised.getFullPathName(), formats, project, pool, cache);
    EXPECT_EQ (pool.getNumJobs(), 3) << "a file named .wav that the reader does not play was skipped";
    // Frees the pool's thread, so the blocker can end and TearDown need not wait for it.
    release.signal();
}

TEST_F (DecodePrefetch, ACopyFinishedAfterTheProjectWentIsDropped)
{
    auto doomed = std::make_unique<ProjectState>();
    addItem (*doomed, "owner", source);

    prefetchDecodedAudio (source.getFullPathName(), formats, *doomed, pool, cache);
    const auto deadline = juce::Time::getMillisecondCounter() + 5000;
    // Sleeps on purpose instead of calling pumpUntil: the job finishes while its completion stays
    // undelivered, so the project can be destroyed between the two.
    while (pool.getNumJobs() > 0 && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (2);
    ASSERT_EQ (pool.getNumJobs(), 0);

    // The document outlives its project here, so a completion that reached the
    // project through a dangling pointer would leave its write in it (or trip
    // the sanitizer on the way).
    const auto document = doomed->getTree();
    doomed.reset();

    // The completion is queued on the message loop already; let it run.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    const auto item = document.getChildWithName (ProjectIds::LIBRARY).getChildWithProperty (ProjectIds::id, "owner");
    // Needed for the next check to mean anything: an invalid tree has no properties either, so a
    // failed lookup would pass unnoticed.
    ASSERT_TRUE (item.isValid());
    EXPECT_FALSE (item.hasProperty (ProjectIds::playbackFilePath));
    EXPECT_TRUE (cache.cachePathFor (source).existsAsFile()) << "the copy stays for the next reader";
}

} // namespace
} // namespace quorvalen
