// The clips of one file share its cache: samples that many clips read at
// once (the same item placed on many tracks) are decoded once and copied to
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
#include <vector>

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
        script.beforeRead = [this] (juce::int64 startSample, int numSamples)
        {
            ++decodes;
            decodedSamples += numSamples;
            if (onDecode)
                onDecode (startSample);
        };
        format = std::make_unique<test::ScriptedWavFormat> (std::move (script));
        cache = std::make_shared<AudioFileCache> ([this] (const juce::File& file) { return format->openReader (file); });
    }

    ~CountedFiles()
    {
        cache.reset();
        folder.deleteRecursively();
    }

    std::shared_ptr<const AudioFileFacts> facts (const juce::File& file) const { return cache->prefetchFacts (file); }

    const juce::File folder = test::makeTemporaryFolder ("quorvalen-file-cache-");
    const juce::File stereo = test::writeRampFile (folder, 2);
    const juce::File mono = test::writeRampFile (folder, 1);
    std::atomic<int> decodes { 0 }, decodedSamples { 0 };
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

/** The row's file, its facts and what a plain read of the region gives. */
class AudioFileCacheRegions : public testing::TestWithParam<SharedRegionCase>
{
protected:
    void SetUp() override
    {
        facts = files.facts (file);
        ASSERT_NE (facts, nullptr);
        expected = plainRead (file, 2, row.fileStartSample, row.numSamples);
    }

    const SharedRegionCase& row = GetParam();
    CountedFiles files;
    const juce::File& file = row.fileChannels == 1 ? files.mono : files.stereo;
    std::shared_ptr<const AudioFileFacts> facts;
    juce::AudioBuffer<float> expected;
};

/** A clip's input reading the region into its own guarded buffer, a piece at a time. */
struct ClipReading
{
    ClipReading (CountedFiles& files, std::shared_ptr<const AudioFileFacts> facts, const SharedRegionCase& row)
        : input (files.cache, std::move (facts)), buffer (guardedBuffer (2, row.numSamples)), length (row.numSamples)
    {
        input.setNextReadPosition (row.fileStartSample);
    }

    void readPiece (int pieceSamples)
    {
        const int count = std::min (pieceSamples, length - done);
        input.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, guardSamples + done, count));
        done += count;
    }

    bool isDone() const noexcept { return done == length; }

    CachedFileSource input;
    juce::AudioBuffer<float> buffer;
    const int length;
    int done = 0;
};

constexpr int clipCount = 8;

TEST_P (AudioFileCacheRegions, ClipsReadingTheSameRegionDecodeItOnceAndEachGetsWhatAPlainReadGives)
{
    // Clip after clip, as the read-ahead serves equally full clips: the
    // first clip's in one read, clip k's in pieces of 1 / 2^k of the region.
    for (int clip = 0; clip < clipCount; ++clip)
    {
        ClipReading reading (files, facts, row);
        while (! reading.isDone())
            reading.readPiece (std::max (row.numSamples >> clip, 1));
        EXPECT_TRUE (holdsExactly (reading.buffer, expected)) << "clip " << clip;
        EXPECT_EQ (reading.input.getNextReadPosition(), row.fileStartSample + row.numSamples);
    }
    EXPECT_EQ (files.decodes.load(), 1) << "the region is decoded once for all " << clipCount << " clips";
}

TEST_P (AudioFileCacheRegions, ClipsReadingTheSameRegionInStepsOfTheirOwnDecodeEachSampleOnce)
{
    // Round after round, each clip reads its next piece: clip k 64 x (k + 1)
    // samples, as clips whose rings had different room do. The clip ahead
    // decodes what no clip read yet; the others copy.
    std::vector<std::unique_ptr<ClipReading>> clips;
    for (int clip = 0; clip < clipCount; ++clip)
        clips.push_back (std::make_unique<ClipReading> (files, facts, row));
    for (bool reading = true; reading;)
    {
        reading = false;
        for (int clip = 0; clip < clipCount; ++clip)
            if (! clips[(size_t) clip]->isDone())
            {
                clips[(size_t) clip]->readPiece (64 * (clip + 1));
                reading = true;
            }
    }
    for (int clip = 0; clip < clipCount; ++clip)
        EXPECT_TRUE (holdsExactly (clips[(size_t) clip]->buffer, expected)) << "clip " << clip;
    EXPECT_EQ (files.decodedSamples.load(), row.numSamples) << "each sample of the region is decoded once";
}

INSTANTIATE_TEST_SUITE_P (
    Regions, AudioFileCacheRegions,
    testing::Values (SharedRegionCase { "StereoFile", 2, 1000, 1024 },
                     SharedRegionCase { "MonoFileFillingBothSides", 1, 1000, 1024 },
                     SharedRegionCase { "RegionRunningPastTheEnd", 2, rampSamples - 300, 1024 },
                     SharedRegionCase { "SliceOfAFileAtFourTimesTheDeviceRate", 2, 5000, 4096 }),
    test::rowName);

TEST (AudioFileCache, ClipsAtNearbyPlacesOfAFileReadingPiecesOfAnySizeGetWhatAPlainReadGives)
{
    // Clip k from 2400 x k on, 20 000 samples each: clips read samples that
    // others decoded a little earlier, across stretches kept one after the
    // other, while more stretches are decoded than are kept.
    constexpr int clips = 8, offsetSamples = 2400, lengthSamples = 20000;
    CountedFiles files;
    const auto facts = files.facts (files.stereo);
    ASSERT_NE (facts, nullptr);
    std::vector<std::unique_ptr<CachedFileSource>> inputs;
    std::vector<juce::AudioBuffer<float>> takes;
    for (int k = 0; k < clips; ++k)
    {
        inputs.push_back (std::make_unique<CachedFileSource> (files.cache, facts));
        inputs.back()->setNextReadPosition (offsetSamples * k);
        takes.emplace_back (2, lengthSamples);
    }
    std::vector<int> done (clips, 0);
    juce::Random pieces (20261215);
    for (bool reading = true; reading;)
    {
        reading = false;
        for (int k = 0; k < clips; ++k)
            if (const int count = std::min (lengthSamples - done[(size_t) k], 1 + pieces.nextInt (1024)); count > 0)
            {
                inputs[(size_t) k]->getNextAudioBlock (juce::AudioSourceChannelInfo (&takes[(size_t) k], done[(size_t) k], count));
                done[(size_t) k] += count;
                reading = true;
            }
    }
    for (int k = 0; k < clips; ++k)
    {
        auto take = guardedBuffer (2, lengthSamples);
        for (int c = 0; c < 2; ++c)
            take.copyFrom (c, guardSamples, takes[(size_t) k], c, 0, lengthSamples);
        EXPECT_TRUE (holdsExactly (take, plainRead (files.stereo, 2, offsetSamples * k, lengthSamples))) << "clip " << k;
    }
}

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
    int decodedSamples;  // by the second read
    friend void PrintTo (const SecondReadCase& row, std::ostream* os) { *os << row.name; }
};

class AudioFileCacheSecondReads : public testing::TestWithParam<SecondReadCase>
{
};

TEST_P (AudioFileCacheSecondReads, DecodeWhatTheFirstDidNotAndGetWhatAPlainReadGives)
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
    EXPECT_EQ (files.decodedSamples.load(), length + row.decodedSamples);
}

INSTANTIATE_TEST_SUITE_P (Reads, AudioFileCacheSecondReads,
                          testing::Values (SecondReadCase { "OneSampleLater", SecondFile::same, 2, 1, 0, 1 },
                                           SecondReadCase { "OneSampleLonger", SecondFile::same, 2, 0, 1, 1 },
                                           SecondReadCase { "IntoOneChannel", SecondFile::same, 1, 0, 0, 512 },
                                           SecondReadCase { "OfAnotherFile", SecondFile::other, 2, 0, 0, 512 },
                                           SecondReadCase { "OfTheFileRewritten", SecondFile::rewritten, 2, 0, 0, 512 }),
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
