// A pattern baked to files: the take's name and number, its WAV, and the
// source and notation kept beside it.
#include "core/OwnedTemporaries.h"
#include "engine/scratch/ScratchLanes.h"
#include "scratch/ScratchBake.h"
#include "support/AudioFixtures.h"
#include "support/FileSizeLimit.h"
#include "support/ParamNames.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvalen
{
namespace
{
// At this rate the 4410 frames that constant() gives by default last a tenth of a second.
constexpr double rateHz = 44100.0;

// googletest builds a new fixture for each test, so every test starts in its own empty folder and
// its first take gets 001.
class ScratchTakes : public testing::Test
{
protected:
    ~ScratchTakes() override { folder.deleteRecursively(); }

    // One letter of text is enough where only the name counts: numbering goes by what the folder
    // holds, not by whether it is audio. A failed write ends this helper but not the test that
    // called it.
    void touch (const char* name) { ASSERT_TRUE (folder.getChildFile (name).replaceWithText ("x")); }

    /** A signal no other writer's take can pass for. */
    static juce::AudioBuffer<float> constant (float value, int channels = 2, int frames = 4410)
    {
        juce::AudioBuffer<float> buffer (channels, frames);
        // Each channel gets its own multiple of the level, so 0.25 gives 0.25 on the first and 0.5
        // on the second, and swapped or duplicated channels show up in the samples read back.
        for (int c = 0; c < channels; ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), value * (float) (c + 1), frames);
        return buffer;
    }

    /** Names in the folder, hidden ones (temporaries) included. */
    juce::StringArray entries() const
    {
        juce::StringArray names;
        // The flags leave out ignoreHiddenFiles, so a leftover dot file is listed too. The search
        // does not go into subfolders.
        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories))
            names.add (entry.getFile().getFileName());
        // A directory is listed in no fixed order; sorting lets a test compare the whole list at
        // once.
        names.sort (false);
        return names;
    }

    juce::File folder = test::makeTemporaryFolder ("quorvalen-scratch-takes-");
};

TEST_F (ScratchTakes, NumberFromOneAndFillTheFirstGap)
{
    EXPECT_EQ (nextScratchTakeFile (folder, "Loop").getFileName(), "Loop-take-001.wav");
    touch ("Loop-take-001.wav");
    touch ("Loop-take-002.wav");
    // Another sample's 003 must not count for Loop: numbers run per name, so the next Loop take is
    // still 003.
    touch ("Other-take-003.wav");
    EXPECT_EQ (nextScratchTakeFile (folder, "Loop").getFileName(), "Loop-take-003.wav");
    touch ("Loop-take-003.wav");
    ASSERT_TRUE (folder.getChildFile ("Loop-take-002.wav").deleteFile());
    EXPECT_EQ (nextScratchTakeFile (folder, "Loop").getFileName(), "Loop-take-002.wav") << "a deleted take is reused before 004";
}

TEST_F (ScratchTakes, PassOverAFolderOrALinkAtATakeName)
{
    ASSERT_TRUE (folder.getChildFile ("Loop-take-001.wav").createDirectory().wasOk());
    // The link points at nothing, so a check that follows links would find no file and call 002
    // free. The name is taken all the same, and the next take has to be 003.
    ASSERT_EQ (::symlink ("/nonexistent-target", folder.getChildFile ("Loop-take-002.wav").getFullPathName().toRawUTF8()), 0);
    EXPECT_EQ (nextScratchTakeFile (folder, "Loop").getFileName(), "Loop-take-003.wav");
}

TEST_F (ScratchTakes, CountPast999WithMoreDigitsAndPast9999WithAUniqueName)
{
    // Padding to three digits only widens short numbers: 7 becomes 007, while 1000 stays as it is.
    // Every number up to 9999 is then taken.
    for (int n = 1; n <= 9999; ++n)
        touch (("Loop-take-" + juce::String (n).paddedLeft ('0', 3) + ".wav").toRawUTF8());
    // A gap above 999 shows that the search for the first free number goes on into four digits.
    ASSERT_TRUE (folder.getChildFile ("Loop-take-1000.wav").deleteFile());
    EXPECT_EQ (nextScratchTakeFile (folder, "Loop").getFileName(), "Loop-take-1000.wav");
    touch ("Loop-take-1000.wav");

    const auto past = nextScratchTakeFile (folder, "Loop").getFileName();
    // With no number left, eight characters stand in its place: 10 for the prefix, 8 for the
    // unique part and 4 for the extension make 22.
    ASSERT_EQ (past.length(), juce::String ("Loop-take-12345678.wav").length()) << past;
    EXPECT_TRUE (past.startsWith ("Loop-take-"));
    // The prefix "Loop-take-" fills positions 0 to 9, so the unique part is at 10 to 17; substring
    // leaves out its end index.
    EXPECT_TRUE (past.substring (10, 18).containsOnly ("0123456789abcdef")) << past;
}

TEST_F (ScratchTakes, AreWrittenAs24BitWavOfTheBuffer)
{
    juce::String error;
    const auto take = writeScratchTake (constant (0.25f), rateHz, folder, "Loop", error);

    ASSERT_EQ (take.getFileName(), "Loop-take-001.wav") << error;
    unsigned int bits = 0;
    const auto read = test::readAudioFile (take, &bits);
    EXPECT_EQ (bits, 24u);
    ASSERT_EQ (read.getNumChannels(), 2);
    ASSERT_EQ (read.getNumSamples(), 4410);
    // The last frame of one channel and the first of the other are read, so a cut tail shows as
    // well as a wrong channel.
    EXPECT_NEAR (read.getSample (0, 4409), 0.25f, 1.0e-6f);
    EXPECT_NEAR (read.getSample (1, 0), 0.5f, 1.0e-6f);
    EXPECT_EQ (entries(), juce::StringArray ("Loop-take-001.wav")) << "no temporary is left";
}

// Each writer's takes hold its own level: two bakes sharing a number would
// leave fewer files, or one writer's audio under another's take.
TEST_F (ScratchTakes, WrittenAtOnceNeverShareANumber)
{
    constexpr int writers = 6, takesEach = 4;
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized after: each thread appends only to its own
    // inner vector, so no lock is needed.
    std::vector<std::vector<juce::File>> written (writers);
    std::atomic<int> ready { 0 };
    for (int w = 0; w < writers; ++w)
        threads.emplace_back ([&, w]
        {
            // Levels run from 0.01 to 0.06, one per writer, so the level in a file tells whose
            // audio it holds.
            const auto audio = constant (0.01f * (float) (w + 1), 1);
            ++ready;
            // Every writer waits here until all six have their audio ready, so that their first
            // writes compete for the same number instead of running one after the other.
            while (ready.load() < writers)
                std::this_thread::yield();
            for (int t = 0; t < takesEach; ++t)
            {
                juce::String error;
                written[(size_t) w].push_back (writeScratchTake (audio, rateHz, folder, "Loop", error));
                EXPECT_TRUE (error.isEmpty()) << error;
            }
        });
    // The results are read only after every join, when no thread can still be appending to them.
    for (auto& thread : threads)
        thread.join();

    std::set<juce::String> names;
    for (int w = 0; w < writers; ++w)
        for (const auto& take : written[(size_t) w])
        {
            // A set keeps a repeated name once, so two writers that were given the same file make
            // the count fall below 24.
            names.insert (take.getFileName());
            const auto read = test::readAudioFile (take);
            ASSERT_EQ (read.getNumSamples(), 4410) << take.getFileName();
            // The tolerance is a thousandth of the 0.01 between two writers' levels, so another
            // writer's audio cannot pass.
            EXPECT_NEAR (read.getSample (0, 100), 0.01f * (float) (w + 1), 1.0e-5f) << take.getFileName();
        }
    EXPECT_EQ (names.size(), (size_t) (writers * takesEach));
    EXPECT_EQ (entries().size(), writers * takesEach) << "no temporary is left";
    // Six writers with four takes each fill 001 to 024 when no number is skipped.
    EXPECT_EQ (names.count ("Loop-take-024.wav"), 1u);
}

TEST_F (ScratchTakes, NeverReplaceAFileThatIsThere)
{
    const auto target = folder.getChildFile ("source.wav");
    ASSERT_TRUE (target.replaceWithText ("the first bake's"));

    juce::String error;
    EXPECT_FALSE (writeBakedScratchWav (constant (0.5f), rateHz, target, error));
    EXPECT_EQ (error, "Could not create scratch file");
    EXPECT_EQ (target.loadFileAsString(), "the first bake's");
    EXPECT_EQ (entries(), juce::StringArray ("source.wav")) << "no temporary is left";
}

struct WriteFailure
{
    const char* name;
    int channels, frames;
    double rateHz;
    // Puts the target folder beneath a plain file, where no directory can be created.
    bool folderUnderAFile;
    const char* error;
};

class ScratchWavRefusal : public testing::TestWithParam<WriteFailure>
{
};

TEST_P (ScratchWavRefusal, NamesTheReasonAndLeavesNothing)
{
    const test::ScopedTemporaryFolder scope ("quorvalen-scratch-refusal-");
    const auto& row = GetParam();
    ASSERT_TRUE (scope.folder.getChildFile ("file").replaceWithText ("x"));
    // Neither "new" nor "sub" exists yet, so a refusal that came after the folder was made would
    // leave "new" behind for the last check to find.
    const auto folder = row.folderUnderAFile ? scope.folder.getChildFile ("file").getChildFile ("sub")
                                             : scope.folder.getChildFile ("new").getChildFile ("sub");

    juce::String error;
    EXPECT_FALSE (writeBakedScratchWav (juce::AudioBuffer<float> (row.channels, row.frames), row.rateHz,
                                        folder.getChildFile ("a.wav"), error));
    EXPECT_EQ (error, row.error);
    // The same input goes through the numbered writer, which tells failure by returning an empty
    // File and must pass on the same reason.
    EXPECT_EQ (writeScratchTake (juce::AudioBuffer<float> (row.channels, row.frames), row.rateHz, folder, "a", error),
               juce::File());
    EXPECT_EQ (error, row.error);
    EXPECT_FALSE (scope.folder.getChildFile ("new").exists()) << "nothing is made for nothing to write";
}

// The first three rows each lack one thing audio needs, frames, channels or a rate, and share one
// message. The last has all three, so it gets as far as making the folder.
INSTANTIATE_TEST_SUITE_P (
    Cases, ScratchWavRefusal,
    testing::Values (WriteFailure { "NoFrames", 2, 0, rateHz, false, "Baked scratch has no audio" },
                     WriteFailure { "NoChannels", 0, 100, rateHz, false, "Baked scratch has no audio" },
                     WriteFailure { "NoRate", 2, 100, 0.0, false, "Baked scratch has no audio" },
                     WriteFailure { "FolderUnderAFile", 2, 100, rateHz, true, "Could not create scratch folder" }),
    test::rowName);

// A disk that fills while the take is written, in its audio or at the
// header the writer completes last: the bake fails, and leaves nothing.
class ScratchTakeOnAFullDisk : public ScratchTakes
{
};

TEST_F (ScratchTakeOnAFullDisk, IsAnErrorAndLeavesNoFile)
{
    juce::String error;
    const auto whole = writeScratchTake (constant (0.25f), rateHz, folder, "Whole", error);
    ASSERT_NE (whole, juce::File()) << error;
    // The limits below are derived from the size of a take that was written whole, so they stay
    // right if the header's length changes. The file is then deleted, because the folder has to be
    // empty after each failure.
    const auto size = whole.getSize();
    ASSERT_TRUE (whole.deleteFile());

    // From a write stopped near its start, through one stopped halfway, to one that lacks a single
    // byte at the end.
    for (const auto limit : { (juce::int64) 100, size / 2, size - 1 })
    {
        SCOPED_TRACE (limit);
        // Cleared so that the message checked below comes from this round and not from the one
        // before.
        error.clear();
        {
            // The limit is held only inside this block, so the checks that follow run without it.
            const test::FileSizeLimit full ((rlim_t) limit);
            EXPECT_EQ (writeScratchTake (constant (0.25f), rateHz, folder, "Loop", error), juce::File());
        }
        EXPECT_EQ (error, "Could not write scratch audio");
        EXPECT_TRUE (entries().isEmpty()) << entries().joinIntoString (", ");
    }
}

//==============================================================================
class ScratchBakeFiles : public ScratchTakes
{
protected:
    ScratchBakeInput bakeOf (const char* sampleName)
    {
        ScratchBakeInput input;
        input.pattern.id = "p1";
        input.pattern.name = "Pattern";
        input.pattern.durationUs = 1000000;
        input.pattern.cropEndUs = 1000000;
        // One second of record in one second of time is normal speed forward, with the crossfader
        // at 0 throughout, so the pattern renders a full second of sound.
        input.pattern.platter = { { 0, 0.0, true }, { 1000000, secondsToTurns (1.0), true } };
        input.pattern.crossfader = { { 0, 0.0 }, { 1000000, 0.0 } };
        // The carriage returns show whether the text reaches the file with its line endings as
        // given.
        input.notationText = "{\r\n  \"id\": \"p1\"\r\n}";
        // Two seconds of source, twice what the pattern plays, so a test can tell the whole source
        // from the part that was heard.
        auto source = std::make_shared<juce::AudioBuffer<float>> (constant (0.3f, 2, 2 * (int) rateHz));
        input.source = source;
        input.sampleRateHz = rateHz;
        input.folder = folder.getChildFile ("p1");
        input.sampleName = sampleName;
        return input;
    }

    /** Peaks that are always there, as long as the take is. */
    StoredPeaksMaker peaksOfTheTake = [] (const juce::File& take) -> std::optional<StoredPeaks>
    {
        // Asked before the take is on disk, this gives no peaks and the bake fails, so a
        // successful bake proves that the take was written first.
        if (! take.existsAsFile())
            return std::nullopt;
        return StoredPeaks { "/cache/" + take.getFileName(), 500, 2, 500.0 };
    };
};

TEST_F (ScratchBakeFiles, WriteTheTakeTheSourceAndTheNotation)
{
    // The outer spaces are trimmed and the colon and question mark each become an underscore; the
    // cleaned name is used for both the item and the file.
    const auto bake = bakeScratchSample (bakeOf ("  My:Scratch?  "), peaksOfTheTake);

    ASSERT_TRUE (bake.ok) << bake.error;
    EXPECT_EQ (bake.name, "My_Scratch_");
    EXPECT_EQ (bake.takeFile, folder.getChildFile ("p1").getChildFile ("My_Scratch_-take-001.wav"));
    EXPECT_EQ (bake.channelCount, 2);
    EXPECT_EQ (bake.sampleRateHz, rateHz);
    EXPECT_DOUBLE_EQ (bake.durationMs, 1000.0);
    ASSERT_TRUE (bake.peaks.has_value());
    EXPECT_EQ (bake.peaks->cachePath, "/cache/My_Scratch_-take-001.wav");

    EXPECT_EQ (bake.sourceFile, folder.getChildFile ("p1").getChildFile ("source.wav"));
    unsigned int bits = 0;
    const auto source = test::readAudioFile (bake.sourceFile, &bits);
    EXPECT_EQ (bits, 24u);
    // All 88200 frames are kept, not just the second the pattern played.
    EXPECT_EQ (source.getNumSamples(), 2 * (int) rateHz);
    EXPECT_EQ (folder.getChildFile ("p1").getChildFile ("notation.json").loadFileAsString(), "{\r\n  \"id\": \"p1\"\r\n}");
}

TEST_F (ScratchBakeFiles, KeepTheFirstSourceAndTheLatestNotation)
{
    auto first = bakeOf ("Loop");
    ASSERT_TRUE (bakeScratchSample (first, peaksOfTheTake).ok);
    const auto sourceFile = folder.getChildFile ("p1").getChildFile ("source.wav");
    juce::MemoryBlock firstSource, laterSource;
    ASSERT_TRUE (sourceFile.loadFileAsData (firstSource));

    auto second = bakeOf ("Loop");
    // Level, channel count and length all differ from the first source, so a replaced source.wav
    // could not hold the same bytes.
    second.source = std::make_shared<juce::AudioBuffer<float>> (constant (0.1f, 1, 100));
    second.notationText = "{}";
    const auto bake = bakeScratchSample (second, peaksOfTheTake);

    ASSERT_TRUE (bake.ok) << bake.error;
    EXPECT_EQ (bake.takeFile.getFileName(), "Loop-take-002.wav");
    ASSERT_TRUE (sourceFile.loadFileAsData (laterSource));
    EXPECT_TRUE (laterSource == firstSource) << "source.wav is written once and never replaced";
    EXPECT_EQ (folder.getChildFile ("p1").getChildFile ("notation.json").loadFileAsString(), "{}");
}

TEST_F (ScratchBakeFiles, WithoutPeaksFailButKeepTheTake)
{
    // Peaks come after the take is written, so their failure fails the bake but does not take the
    // finished audio away.
    const auto bake = bakeScratchSample (bakeOf ("Loop"), [] (const juce::File&) { return std::optional<StoredPeaks>(); });

    EXPECT_FALSE (bake.ok);
    EXPECT_EQ (bake.error, "Could not create scratch peaks");
    EXPECT_TRUE (bake.takeFile.existsAsFile());
}

TEST_F (ScratchBakeFiles, OfAPatternThatRendersNothingWriteNothing)
{
    auto input = bakeOf ("Loop");
    // An empty crop leaves nothing to render, although the platter still has a second of movement.
    input.pattern.cropEndUs = input.pattern.cropStartUs;

    const auto bake = bakeScratchSample (input, peaksOfTheTake);

    EXPECT_FALSE (bake.ok);
    EXPECT_EQ (bake.error, "Scratch pattern produced no audio");
    // The bake has to give up before it creates its folder, or an empty one would stay behind.
    EXPECT_FALSE (input.folder.exists());
}

TEST_F (ScratchBakeFiles, WhoseSourceCannotBeWrittenStillSucceed)
{
    const auto sourceFile = folder.getChildFile ("p1").getChildFile ("source.wav");
    // A directory of that name keeps the source from being written. Unlike missing peaks, this
    // does not fail the bake.
    ASSERT_TRUE (sourceFile.createDirectory().wasOk());  // something that is no file holds the name

    const auto bake = bakeScratchSample (bakeOf ("Loop"), peaksOfTheTake);

    EXPECT_TRUE (bake.ok) << bake.error;
    EXPECT_EQ (bake.sourceFile, sourceFile) << "the item still names it; opening it falls back to the described audio";
    EXPECT_TRUE (sourceFile.isDirectory());
}

} // namespace
} // namespace quorvalen
