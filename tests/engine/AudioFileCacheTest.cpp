// The clips of one file share its cache: a region that many clips read at
// once (the same item placed on many tracks) is decoded once and copied to
// the others, and every read still gives exactly what a reader of the file
// gives.
#include "engine/AudioFileCache.h"
#include "engine/clips/ClipWorld.h"
#include "support/ParamNames.h"
#include "support/ReturnsPromptly.h"
#include "support/ScriptedWavFormat.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <ostream>
#include <thread>

namespace quorvalen
{
namespace
{
using test::rampSamples;

/** Ramp files (a different signal per channel) read through a cache whose
    readers count every decode of samples. */
struct CountedFiles
{
    CountedFiles()
    {
        test::ScriptedWavFormat::Script script;
        script.beforeRead = [this] (juce::int64 startSample, int)
        {
            ++decodes;
            if (onDecode)
                onDecode (startSample);
        };
        format = std::make_unique<test::ScriptedWavFormat> (std::move (script));
        cache = std::make_shared<AudioFileCache> ([this] (const juce::File& file) { return open (file); });
    }

    ~CountedFiles()
    {
        cache.reset();
        folder.deleteRecursively();
    }

    std::unique_ptr<juce::AudioFormatReader> open (const juce::File& file) const
    {
        auto stream = file.createInputStream();
        if (stream == nullptr)
            return nullptr;
        return std::unique_ptr<juce::AudioFormatReader> (format->createReaderFor (stream.release(), true));
    }

    std::shared_ptr<const AudioFileFacts> facts (const juce::File& file) const { return cache->prefetchFacts (file); }

    const juce::File folder = test::makeTemporaryFolder ("quorvalen-file-cache-");
    const juce::File stereo = test::writeRampFile (folder, 2);
    const juce::File mono = test::writeRampFile (folder, 1);
    std::atomic<int> decodes { 0 };
    /** Runs in every decode, on the reading thread; set before reading. */
    std::function<void (juce::int64)> onDecode;
    std::unique_ptr<test::ScriptedWavFormat> format;
    std::shared_ptr<AudioFileCache> cache;
};

/** A buffer's section lies between guard samples that a read must not touch. */
constexpr int guardSamples = 16;
constexpr float untouched = 9.0f;

juce::AudioBuffer<float> guardedBuffer (int channels, int numSamples)
{
    juce::AudioBuffer<float> buffer (channels, numSamples + 2 * guardSamples);
    for (int c = 0; c < channels; ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c), untouched, buffer.getNumSamples());
    return buffer;
}

/** The region as a reader of the file of its own gives it, decoded apart from the cache. */
juce::AudioBuffer<float> plainRead (const juce::File& file, int channels, int64_t fileStartSample, int numSamples)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    juce::AudioBuffer<float> expected (channels, numSamples);
    expected.clear();
    if (reader != nullptr)
        reader->read (&expected, 0, numSamples, fileStartSample, true, true);
    return expected;
}

/** The guarded section holds exactly the plain read, and the guards are untouched. */
testing::AssertionResult holdsExactly (const juce::AudioBuffer<float>& guarded, const juce::AudioBuffer<float>& expected)
{
    if (guarded.getNumChannels() != expected.getNumChannels())
        return testing::AssertionFailure() << "channel counts differ";
    for (int c = 0; c < expected.getNumChannels(); ++c)
        for (int i = 0; i < guarded.getNumSamples(); ++i)
        {
            const int k = i - guardSamples;
            const bool inSection = k >= 0 && k < expected.getNumSamples();
            const float want = inSection ? expected.getSample (c, k) : untouched;
            if (guarded.getSample (c, i) != want)
                return testing::AssertionFailure() << "channel " << c << (inSection ? ", sample " : ", guard at ")
                                                   << k << ": " << guarded.getSample (c, i) << " instead of " << want;
        }
    return testing::AssertionSuccess();
}

juce::AudioBuffer<float> readThrough (AudioFileCache& cache, const AudioFileFacts& facts, int channels,
                                      int64_t fileStartSample, int numSamples)
{
    auto buffer = guardedBuffer (channels, numSamples);
    EXPECT_TRUE (cache.read (facts, buffer, guardSamples, numSamples, fileStartSample));
    return buffer;
}

//==============================================================================
struct SharedRegionCase
{
    const char* name;
    int fileChannels;
    int64_t fileStartSample;
    int numSamples;
    friend void PrintTo (const SharedRegionCase& row, std::ostream* os) { *os << row.name; }
};

class AudioFileCacheRegions : public testing::TestWithParam<SharedRegionCase>
{
};

TEST_P (AudioFileCacheRegions, ClipsReadingTheSameRegionDecodeItOnceAndEachGetsWhatAPlainReadGives)
{
    const auto& row = GetParam();
    constexpr int clipCount = 8, channels = 2;
    CountedFiles files;
    const auto& file = row.fileChannels == 1 ? files.mono : files.stereo;
    const auto facts = files.facts (file);
    ASSERT_NE (facts, nullptr);
    const auto expected = plainRead (file, channels, row.fileStartSample, row.numSamples);

    // Each clip's input, read in turn as the read-ahead serves equally full
    // clips: the first clip's in one read, clip k's in pieces of 1 / 2^k of
    // the region, as each clip's ring has room.
    for (int clip = 0; clip < clipCount; ++clip)
    {
        CachedFileSource input (files.cache, facts);
        auto buffer = guardedBuffer (channels, row.numSamples);
        input.setNextReadPosition (row.fileStartSample);
        const int piece = std::max (row.numSamples >> clip, 1);
        for (int done = 0; done < row.numSamples; done += piece)
            input.getNextAudioBlock (
                juce::AudioSourceChannelInfo (&buffer, guardSamples + done, std::min (piece, row.numSamples - done)));
        EXPECT_TRUE (holdsExactly (buffer, expected)) << "clip " << clip;
        EXPECT_EQ (input.getNextReadPosition(), row.fileStartSample + row.numSamples);
    }
    EXPECT_EQ (files.decodes.load(), 1) << "the region is decoded once for all " << clipCount << " clips";
}

INSTANTIATE_TEST_SUITE_P (
    Regions, AudioFileCacheRegions,
    testing::Values (SharedRegionCase { "StereoFile", 2, 1000, 1024 },
                     SharedRegionCase { "MonoFileFillingBothSides", 1, 1000, 1024 },
                     SharedRegionCase { "RegionRunningPastTheEnd", 2, rampSamples - 300, 1024 },
                     SharedRegionCase { "SliceOfAFileAtFourTimesTheDeviceRate", 2, 5000, 4096 }),
    test::rowName);

//==============================================================================
enum class SecondFile
{
    same,
    other,
    rewritten
};

struct SecondReadCase
{
    const char* name;
    SecondFile file;
    int channels;
    int64_t startShift;
    int lengthChange;
    friend void PrintTo (const SecondReadCase& row, std::ostream* os) { *os << row.name; }
};

class AudioFileCacheSecondReads : public testing::TestWithParam<SecondReadCase>
{
};

TEST_P (AudioFileCacheSecondReads, DecodeAgainAndGetWhatAPlainReadGives)
{
    const auto& row = GetParam();
    constexpr int64_t start = 1000;
    constexpr int length = 512;
    CountedFiles files;
    const auto item = files.folder.getChildFile ("item.wav");
    ASSERT_TRUE (files.stereo.copyFileTo (item));
    const auto first = files.facts (item);
    ASSERT_NE (first, nullptr);
    EXPECT_TRUE (holdsExactly (readThrough (*files.cache, *first, 2, start, length), plainRead (item, 2, start, length)));

    auto secondFile = item;
    if (row.file == SecondFile::other)
        secondFile = files.mono;
    if (row.file == SecondFile::rewritten)  // another size: a new version of the file
        ASSERT_TRUE (item.deleteFile() && files.mono.copyFileTo (item));
    const auto second = files.facts (secondFile);
    ASSERT_NE (second, nullptr);
    const auto secondStart = start + row.startShift;
    const auto secondLength = length + row.lengthChange;
    EXPECT_TRUE (holdsExactly (readThrough (*files.cache, *second, row.channels, secondStart, secondLength),
                               plainRead (secondFile, row.channels, secondStart, secondLength)));
    EXPECT_EQ (files.decodes.load(), 2);
}

INSTANTIATE_TEST_SUITE_P (Reads, AudioFileCacheSecondReads,
                          testing::Values (SecondReadCase { "OneSampleLater", SecondFile::same, 2, 1, 0 },
                                           SecondReadCase { "OneSampleLonger", SecondFile::same, 2, 0, 1 },
                                           SecondReadCase { "IntoOneChannel", SecondFile::same, 1, 0, 0 },
                                           SecondReadCase { "OfAnotherFile", SecondFile::other, 2, 0, 0 },
                                           SecondReadCase { "OfTheFileRewritten", SecondFile::rewritten, 2, 0, 0 }),
                          test::rowName);

//==============================================================================
TEST (AudioFileCache, AReadStillDecodingHoldsUpNoReadOfAnotherRegionOnAnotherThread)
{
    constexpr int64_t gatedStart = 7777;
    constexpr int length = 512;
    CountedFiles files;
    const auto stereo = files.facts (files.stereo);
    const auto mono = files.facts (files.mono);
    ASSERT_NE (stereo, nullptr);
    ASSERT_NE (mono, nullptr);

    // The decode at gatedStart waits for the test (5 s at most, so a failing test still ends).
    juce::WaitableEvent decoding, release;
    files.onDecode = [&] (juce::int64 startSample)
    {
        if (startSample == gatedStart)
        {
            decoding.signal();
            release.wait (5000);
        }
    };
    juce::AudioBuffer<float> gatedRead;
    std::thread reader ([&] { gatedRead = readThrough (*files.cache, *stereo, 2, gatedStart, length); });
    ASSERT_TRUE (decoding.wait (5000));

    EXPECT_TRUE (test::returnsPromptly ("a read of another file", [&]
                                        { readThrough (*files.cache, *mono, 2, 0, length); }));
    EXPECT_TRUE (test::returnsPromptly ("a read of another region of the same file", [&]
                                        { readThrough (*files.cache, *stereo, 2, 0, length); }));
    release.signal();
    reader.join();
    EXPECT_TRUE (holdsExactly (gatedRead, plainRead (files.stereo, 2, gatedStart, length)));
}

} // namespace
} // namespace quorvalen
