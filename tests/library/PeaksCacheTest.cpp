// The ".peaks" file as the frontend reads it, and when the cache must not trust one.
#include "core/Logger.h"
#include "support/TemporaryFolder.h"
#include "library/PeaksCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

namespace quorvalen
{
namespace
{
/** Distinct values everywhere, so a swapped pair, lane or peak shows. */
WaveformPeaks makePeaks (int laneCount, int peakCount, int peaksPerSecond = 500)
{
    WaveformPeaks peaks;
    peaks.laneCount = laneCount;
    peaks.peaksPerSecond = peaksPerSecond;
    // A loaded entry carries this rate back, whereas a rejected one reports 0.0, so the tests can
    // tell the two apart.
    peaks.sampleRateHz = 44100.0;
    // Each peak in a lane is a pair of floats, hence the factor 2. Magnitudes grow with the index
    // and signs alternate: index 0 gives -0.001, index 1 gives 0.002. A peakCount of 0 leaves the
    // values empty.
    for (int i = 0; i < laneCount * peakCount * 2; ++i)
        peaks.values.push_back ((i % 2 == 0 ? -1.0f : 1.0f) * (float) (i + 1) / 1000.0f);
    return peaks;
}

juce::uint32 readWord (const juce::MemoryBlock& bytes, size_t offset)
{
    // The offset counts bytes, so the pointer is cast to char before adding. The four bytes at
    // offset must lie inside the block, so callers check its size first or use a whole entry.
    return juce::ByteOrder::littleEndianInt (static_cast<const char*> (bytes.getData()) + offset);
}

void writeWord (juce::MemoryBlock& bytes, size_t offset, juce::uint32 value)
{
    const auto little = juce::ByteOrder::swapIfBigEndian (value);
    std::memcpy (static_cast<char*> (bytes.getData()) + offset, &little, 4);
}

// GoogleTest builds a new fixture for each test, so every test has its own folder, source file and
// cache, and no entry carries over.
class PeaksCacheFiles : public testing::Test
{
protected:
    void SetUp() override
    {
        // The source must exist before a test stores anything, because its modification time and
        // size are part of the cache key.
        ASSERT_TRUE (folder.createDirectory());
        ASSERT_TRUE (source.replaceWithText ("stands in for an audio file"));
    }
    void TearDown() override { folder.deleteRecursively(); }

    juce::MemoryBlock readCacheFile (int peaksPerSecond = 500)
    {
        juce::MemoryBlock bytes;
        cache.cacheFileFor (source, peaksPerSecond).loadFileAsData (bytes);
        return bytes;
    }

    // Members are initialised in the order of declaration, and both the source and the cache take
    // their paths from the folder, so it has to stay first.
    juce::File folder = test::makeTemporaryFolder ("quorvalen-peakscache-");
    juce::File source = folder.getChildFile ("take.wav");
    PeaksCache cache { folder.getChildFile ("peaks") };
};

TEST_F (PeaksCacheFiles, StoresTheDocumentedLayoutAndReadsItBackUnchanged)
{
    // Both rounds use the same source and rate, so the second replaces the first one's entry. That
    // is why a single file is expected at the end.
    for (const int laneCount : { 1, 3 })
    {
        const auto peaks = makePeaks (laneCount, 7);
        ASSERT_TRUE (cache.store (source, peaks));

        const auto bytes = readCacheFile();
        // A 28-byte header is followed by 8 bytes per peak and lane: 84 bytes for one lane, 196
        // for three. As a fatal check, it also keeps the reads below inside the block.
        ASSERT_EQ (bytes.getSize(), (size_t) (28 + 7 * laneCount * 8)) << laneCount << " lanes";
        EXPECT_EQ (std::memcmp (bytes.getData(), "QVPK", 4), 0);
        EXPECT_EQ (readWord (bytes, 4), 2u);
        EXPECT_EQ (readWord (bytes, 8), 500u);
        EXPECT_EQ (readWord (bytes, 12), 7u);
        EXPECT_EQ (readWord (bytes, 16), (juce::uint32) laneCount);
        // The bits are fetched as a little-endian integer and copied into a float, so nothing is
        // converted and the exact comparison holds.
        const auto firstValue = juce::ByteOrder::littleEndianInt (static_cast<const char*> (bytes.getData()) + 28);
        float first;
        std::memcpy (&first, &firstValue, 4);
        EXPECT_EQ (first, peaks.values[0]);

        const auto loaded = cache.load (source, 500);
        EXPECT_EQ (loaded.values, peaks.values);
        EXPECT_EQ (loaded.laneCount, laneCount);
        EXPECT_EQ (loaded.sampleRateHz, 44100.0);
        EXPECT_EQ (loaded.peaksPerSecond, 500);
    }

    // Only the entry is left: the temporary file was moved into place.
    EXPECT_EQ (cache.getFolder().findChildFiles (juce::File::findFiles, false).size(), 1);
}

TEST_F (PeaksCacheFiles, NamesTheFileByTheKeyHashInHexWithoutLeadingZeros)
{
    const auto key = source.getFullPathName() + "|" + juce::String (source.getLastModificationTime().toMilliseconds())
                     + "|" + juce::String (source.getSize()) + "|500";
    EXPECT_EQ (makePeaksCacheKey (source, 500), key);

    // Sources that do not exist key with time and size 0. Search one whose hash has a
    // zero top nibble, so that padding would show; the name must vary, as the hash
    // barely moves its top bits for a change at the end of the key.
    for (int n = 0; n < 2000; ++n)
    {
        const auto absent = folder.getChildFile ("take-" + juce::String (n) + ".wav");
        // Unsigned, so that the hex text and the shift below work on the plain 64 bits of a hash
        // that may be negative.
        const auto hash = (juce::uint64) (absent.getFullPathName() + "|0|0|500").hashCode64();
        std::ostringstream expected;
        expected << std::hex << hash << ".peaks";
        ASSERT_EQ (cache.cacheFileFor (absent, 500), cache.getFolder().getChildFile (expected.str()));

        // Sixty-four bits make 16 hex digits. When the top four bits are zero at most 15 remain,
        // and one such name is enough to end the search.
        if ((hash >> 60) == 0)
        {
            EXPECT_LT (cache.cacheFileFor (absent, 500).getFileNameWithoutExtension().length(), 16);
            return;
        }
    }
    // Without this the test would pass without having seen a hash that padding would change.
    FAIL() << "no hash with a leading zero digit found";
}

TEST_F (PeaksCacheFiles, DoesNotTrustDamagedOrForeignFiles)
{
    // The stored entry has 3 lanes (24 bytes per peak); this count is the first over the cap.
    constexpr auto overCapPeaks = PeaksCache::maxPeaksDataBytes / 24 + 1;

    struct Case
    {
        const char* name;
        std::function<void (juce::MemoryBlock&)> damage;
        std::uintmax_t fileLength = 0;  // extends the file (sparse) to this length when set
    };
    // The undamaged entry is 28 + 4 * 3 * 8 = 124 bytes. Truncation leaves 120, the trailing bytes
    // make 132, and the short header ends 8 bytes before the header does.
    const Case cases[] = {
        { "wrong magic", [] (juce::MemoryBlock& b) { std::memcpy (b.getData(), "QVPX", 4); } },
        { "version 1", [] (juce::MemoryBlock& b) { writeWord (b, 4, 1); } },
        { "other rate in header", [] (juce::MemoryBlock& b) { writeWord (b, 8, 250); } },
        { "no lanes", [] (juce::MemoryBlock& b) { writeWord (b, 16, 0); } },
        { "nine lanes", [] (juce::MemoryBlock& b) { writeWord (b, 16, 9); } },
        { "truncated data", [] (juce::MemoryBlock& b) { b.setSize (b.getSize() - 4); } },
        { "trailing bytes", [] (juce::MemoryBlock& b) { b.append ("\0\0\0\0\0\0\0\0", 8); } },
        { "huge peak count", [] (juce::MemoryBlock& b) { writeWord (b, 12, 0xffffffffu); } },
        // Length and header agree, so only the cap stands between the load and a buffer that size.
        { "header claims more than the cap", [] (juce::MemoryBlock& b) { writeWord (b, 12, (juce::uint32) overCapPeaks); },
          28 + overCapPeaks * 24 },
        { "short header", [] (juce::MemoryBlock& b) { b.setSize (20); } },
    };

    // The log opens once per process; when another test holds it, the lines go unchecked.
    const auto logFolder = folder.getChildFile ("log");
    ASSERT_TRUE (logFolder.createDirectory());
    initLogger (logFolder.getFullPathName(), logDebug, LogFileStart::truncate, LogFileLife::wholeRun);
    const auto logFile = logFolder.getChildFile ("backend.log");
    // The file appears in this folder only if the call above opened the log here.
    const bool logIsOurs = logFile.existsAsFile();
    auto staleLines = [&]
    {
        // Lines still waiting to be written would be missing from the count.
        waitUntilLogWritten();
        juce::StringArray lines;
        logFile.readLines (lines);
        int count = 0;
        for (const auto& line : lines)
            count += line.contains ("INFO") && line.contains ("stale entry; recomputing take.wav") ? 1 : 0;
        return count;
    };

    // The count covers the whole log, so it is compared with a running total: each case must add
    // exactly one line, giving 3 after the third case.
    int staleSoFar = 0;
    for (const auto& c : cases)
    {
        // A fresh entry each round keeps the damage of one case out of the next.
        cache.store (source, makePeaks (3, 4));
        auto bytes = readCacheFile();
        c.damage (bytes);
        const auto entry = cache.cacheFileFor (source, 500);
        // The source is untouched, so the key still leads to this file and only its contents can
        // make the load refuse it.
        ASSERT_TRUE (entry.replaceWithData (bytes.getData(), bytes.getSize()));
        if (c.fileLength > 0)
            std::filesystem::resize_file (entry.getFullPathName().toStdString(), c.fileLength);

        const auto loaded = cache.load (source, 500);
        EXPECT_TRUE (loaded.isEmpty()) << c.name;
        EXPECT_EQ (loaded.sampleRateHz, 0.0) << c.name;
        // An empty result still carries the rate that was asked for, even where the header says
        // 250.
        EXPECT_EQ (loaded.peaksPerSecond, 500) << c.name;
        if (logIsOurs)
        {
            EXPECT_EQ (staleLines(), ++staleSoFar) << c.name;
        }
    }

    // Only a log opened by this test is closed, and before TearDown deletes the folder it lies in.
    if (logIsOurs)
        shutdownLogger();
}

TEST_F (PeaksCacheFiles, ReportsAFailedStoreAndLeavesNoTemporary)
{
    const auto oldPeaks = makePeaks (1, 3);
    const auto entry = cache.cacheFileFor (source, 500);
    auto onlyTheEntryIsLeft = [&]
    {
        // Folders are listed too, since the second part puts one in the entry's place. The search
        // does not descend, so the file inside it is not counted.
        const auto files = cache.getFolder().findChildFiles (juce::File::findFilesAndDirectories, false);
        return files.size() == 1 && files[0] == entry;
    };

    // The temporary cannot be created. Root writes anyway, so the row is checked only
    // when the folder really refuses a file.
    {
        ASSERT_TRUE (cache.store (source, oldPeaks));
        ASSERT_TRUE (cache.getFolder().setReadOnly (true));
        const auto probe = cache.getFolder().getChildFile ("probe");
        const bool refuses = ! probe.create().wasOk();
        // A probe that did get created would count as a leftover.
        probe.deleteFile();
        if (refuses)
        {
            EXPECT_FALSE (cache.store (source, makePeaks (3, 5))) << "read-only folder";
            EXPECT_TRUE (onlyTheEntryIsLeft()) << "read-only folder";
            EXPECT_EQ (cache.load (source, 500).values, oldPeaks.values) << "read-only folder";
        }
        // The part below has to delete and create files here, and TearDown has to remove the
        // folder.
        ASSERT_TRUE (cache.getFolder().setReadOnly (false));
    }

    // The temporary is written but cannot be renamed over the entry.
    {
        ASSERT_TRUE (entry.deleteFile());
        // Creating the file also creates its parent, so the entry's name now belongs to a folder
        // that is not empty, which a file cannot be renamed over.
        ASSERT_TRUE (entry.getChildFile ("occupant").create().wasOk());
        EXPECT_FALSE (cache.store (source, makePeaks (3, 5))) << "entry name taken by a folder";
        EXPECT_TRUE (onlyTheEntryIsLeft()) << "entry name taken by a folder";
        EXPECT_TRUE (entry.isDirectory()) << "entry name taken by a folder";
    }
}

TEST_F (PeaksCacheFiles, ReplacesAnEntryWithoutAMomentWithoutAFile)
{
    // The shorter set, 600 values, is a prefix of the longer one's 1200, so a mix of the two shows
    // as a length that matches neither.
    const auto first = makePeaks (1, 300);
    const auto second = makePeaks (3, 200);
    // Stored before the reader starts, so any miss it counts is a gap left by a replacement.
    ASSERT_TRUE (cache.store (source, first));

    std::atomic<bool> writing { true };
    // Plain integers suffice: only the reader changes them, and the main thread looks at them
    // after the join.
    int loads = 0, misses = 0, torn = 0;
    std::thread reader ([&]
    {
        while (writing.load())
        {
            const auto loaded = cache.load (source, 500);
            ++loads;
            if (loaded.isEmpty())
                ++misses;
            else if (loaded.values != first.values && loaded.values != second.values)
                ++torn;
        }
    });

    bool allStored = true;
    // The store stands left of the && so that it still runs after an earlier one has failed. Even
    // rounds write the second set, so every store changes the contents.
    for (int i = 0; i < 200; ++i)
        allStored = cache.store (source, i % 2 == 0 ? second : first) && allStored;
    // No fatal assertion may come between starting the thread and joining it, because destroying a
    // joinable std::thread ends the process.
    writing = false;
    reader.join();

    EXPECT_TRUE (allStored);
    // With no loads at all, the two zero counts below would prove nothing.
    EXPECT_GT (loads, 0);
    EXPECT_EQ (misses, 0);
    EXPECT_EQ (torn, 0);
}

TEST_F (PeaksCacheFiles, MissesOnceTheSourceOrRateNoLongerMatchesTheKey)
{
    struct Case
    {
        const char* name;
        // Takes the file by reference so that the move can point it at the new path.
        std::function<void (juce::File&)> change;
        int loadRate;
    };
    const Case cases[] = {
        { "source grew", [] (juce::File& f) { f.appendText ("more"); }, 500 },
        { "source touched",
          [] (juce::File& f) { f.setLastModificationTime (f.getLastModificationTime() + juce::RelativeTime::seconds (5)); },
          500 },
        { "source moved",
          [] (juce::File& f)
          {
              const auto moved = f.getSiblingFile ("moved.wav");
              f.moveFileTo (moved);
              f = moved;
          },
          500 },
        { "other rate", [] (juce::File&) {}, 250 },
    };

    for (const auto& c : cases)
    {
        // The previous case may have changed the source or moved it away, so it is written anew.
        ASSERT_TRUE (source.replaceWithText ("stands in for an audio file"));
        cache.store (source, makePeaks (1, 5));
        // Shows that the entry is found before the change, so the miss afterwards comes from the
        // change.
        ASSERT_FALSE (cache.load (source, 500).isEmpty()) << c.name;

        auto changed = source;
        c.change (changed);
        EXPECT_TRUE (cache.load (changed, c.loadRate).isEmpty()) << c.name;
    }
}

TEST_F (PeaksCacheFiles, StoringEmptyPeaksLeavesTheEntryAlone)
{
    const auto peaks = makePeaks (1, 3);
    cache.store (source, peaks);
    // Zero peaks are refused with false, and the six values stored before must still load.
    EXPECT_FALSE (cache.store (source, makePeaks (1, 0)));
    EXPECT_EQ (cache.load (source, 500).values, peaks.values);
}

} // namespace
} // namespace quorvalen
