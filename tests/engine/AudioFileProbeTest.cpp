// What a probe reads from a file's header, for every format the engine decodes.
#include "core/ThreadJoins.h"
#include "engine/AudioFileProbeJob.h"
#include "support/TemporaryFolder.h"
#include "engine/AudioFileReader.h"
#include "support/AudioFixtures.h"
#include "support/RecordingReplies.h"
#include "support/ParamNames.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvalen
{
namespace
{
/** An MPEG-1 layer III stream of silent frames (128 kbit/s, 44.1 kHz, stereo):
    a header and 413 bytes of zeroed side information and data each. */
void writeSilentMp3 (const juce::File& file, int frames)
{
    juce::MemoryBlock data;
    for (int i = 0; i < frames; ++i)
    {
        const unsigned char header[] = { 0xFF, 0xFB, 0x90, 0x00 };
        data.append (header, sizeof (header));
        juce::MemoryBlock zeros (413, true);
        data.append (zeros.getData(), zeros.getSize());
    }
    file.replaceWithData (data.getData(), data.getSize());
}

void writeTone (juce::AudioFormat& format, const juce::File& file, double rateHz, int channels, int lengthSamples,
                int qualityIndex = 0)
{
    file.deleteFile();
    std::unique_ptr<juce::AudioFormatWriter> writer (
        format.createWriterFor (new juce::FileOutputStream (file), rateHz, (unsigned int) channels, 16, {}, qualityIndex));
    ASSERT_NE (writer, nullptr) << file.getFileName();

    juce::AudioBuffer<float> tone (channels, lengthSamples);
    for (int channel = 0; channel < channels; ++channel)
        for (int i = 0; i < lengthSamples; ++i)
            tone.setSample (channel, i, 0.25f * std::sin (0.05f * (float) i * (float) (channel + 1)));
    writer->writeFromAudioSampleBuffer (tone, 0, lengthSamples);
}

class AudioFileProbe : public testing::Test
{
protected:
    void SetUp() override { formats.registerBasicFormats(); }
    void TearDown() override { folder.deleteRecursively(); }

    AudioFileProbeResult probe (const juce::String& name)
    {
        const auto reader = openProbeReader (formats, folder.getChildFile (name));
        return describeProbedReader (reader.get());
    }

    juce::File folder = test::makeTemporaryFolder ("quorvalen-probe-");
    juce::AudioFormatManager formats;
};

TEST_F (AudioFileProbe, ReadsRateChannelsAndDurationOfEveryDecodedFormat)
{
    ASSERT_TRUE (folder.createDirectory());
    juce::WavAudioFormat wav;
    juce::FlacAudioFormat flac;
    juce::OggVorbisAudioFormat ogg;
    writeTone (wav, folder.getChildFile ("tone.wav"), 44100.0, 2, 88200);
    writeTone (flac, folder.getChildFile ("tone.flac"), 48000.0, 1, 24000);
    writeTone (ogg, folder.getChildFile ("tone.ogg"), 44100.0, 2, 44100, 4);
    writeSilentMp3 (folder.getChildFile ("silence.mp3"), 40);

    struct Case
    {
        const char* file;
        int rateHz, channels;
        double durationMs, toleranceMs;
    };
    const Case cases[] = {
        { "tone.wav", 44100, 2, 2000.0, 0.0 },
        { "tone.flac", 48000, 1, 500.0, 0.0 },
        { "tone.ogg", 44100, 2, 1000.0, 0.0 },
        { "silence.mp3", 44100, 2, 40 * 1152 / 44.1, 60.0 },  // the decoder may count its start-up delay
    };

    for (const auto& c : cases)
    {
        const auto result = probe (c.file);
        EXPECT_TRUE (result.ok) << c.file;
        EXPECT_EQ (result.sampleRateHz, c.rateHz) << c.file;
        EXPECT_EQ (result.channelCount, c.channels) << c.file;
        EXPECT_NEAR (result.durationMs, c.durationMs, c.toleranceMs) << c.file;
    }
}

TEST_F (AudioFileProbe, DescribesAnMp3ByItsDecodedCopyWhenOneCanBeHad)
{
    // The copy differs from the MP3 in rate and channels, so which one was described shows.
    ASSERT_TRUE (folder.createDirectory());
    const auto mp3 = folder.getChildFile ("silence.mp3");
    const auto copy = folder.getChildFile ("copy.wav");
    const auto notAudio = folder.getChildFile ("notes.wav");
    writeSilentMp3 (mp3, 40);
    juce::WavAudioFormat wav;
    writeTone (wav, copy, 48000.0, 1, 24000);
    ASSERT_TRUE (notAudio.replaceWithText ("not audio"));

    struct Case
    {
        const char* name;
        DecodedCopyFinder finder;
        int rateHz, channels;
    };
    const Case cases[] = {
        { "copy", [&] (const juce::File&, const auto&) { return copy; }, 48000, 1 },
        { "no copy", [] (const juce::File&, const auto&) { return juce::File(); }, 44100, 2 },
        { "unreadable copy", [&] (const juce::File&, const auto&) { return notAudio; }, 44100, 2 },
        { "no finder", {}, 44100, 2 },
    };
    for (const auto& c : cases)
    {
        const auto result = probeAudioFile (formats, mp3, c.finder);
        EXPECT_TRUE (result.ok) << c.name;
        EXPECT_EQ (result.sampleRateHz, c.rateHz) << c.name;
        EXPECT_EQ (result.channelCount, c.channels) << c.name;
    }

    // Only an MP3 is looked up: other formats state their length exactly.
    int lookUps = 0;
    const auto wavResult = probeAudioFile (formats, copy, [&] (const juce::File&, const auto&) { ++lookUps; return notAudio; });
    EXPECT_EQ (lookUps, 0);
    EXPECT_EQ (wavResult.sampleRateHz, 48000);
}

TEST_F (AudioFileProbe, FailsCleanlyForMissingCorruptAndEmptyFiles)
{
    ASSERT_TRUE (folder.createDirectory());
    juce::Random random (7);
    juce::MemoryBlock garbage (4096);
    random.fillBitsRandomly (garbage.getData(), garbage.getSize());
    folder.getChildFile ("garbage.wav").replaceWithData (garbage.getData(), garbage.getSize());
    folder.getChildFile ("notes.txt").replaceWithText ("not audio at all");
    folder.getChildFile ("truncated.flac").replaceWithText ("fLaC");
    juce::WavAudioFormat wav;
    writeTone (wav, folder.getChildFile ("empty.wav"), 44100.0, 2, 0);

    struct Case
    {
        const char* file;
        bool readerOpened;
    };
    const Case cases[] = { { "missing.wav", false }, { "garbage.wav", false }, { "notes.txt", false },
                           { "truncated.flac", false }, { "empty.wav", true } };

    for (const auto& c : cases)
    {
        const auto result = probe (c.file);
        EXPECT_FALSE (result.ok) << c.file;
        EXPECT_EQ (result.readerOpened, c.readerOpened) << c.file;

        const auto payload = buildAudioFileProbedPayload ("r1", "/x/" + juce::String (c.file), result);
        EXPECT_EQ (payload.getProperty ("error", {}).toString(), "could not decode header for /x/" + juce::String (c.file));
        EXPECT_FALSE (payload.hasProperty ("sampleRate")) << c.file;
    }
}

// A header that claims hours in a few kilobytes is described by the audio
// its file holds: a WAV exactly, a FLAC within what its bytes could encode.
TEST_F (AudioFileProbe, AHeaderClaimingMoreThanItsFileHoldsGetsTheFilesLength)
{
    ASSERT_TRUE (folder.createDirectory());
    juce::WavAudioFormat wav;
    juce::FlacAudioFormat flac;
    const auto lyingWav = folder.getChildFile ("lying.wav");
    const auto lyingFlac = folder.getChildFile ("lying.flac");
    writeTone (wav, lyingWav, 48000.0, 1, 1000);
    writeTone (flac, lyingFlac, 48000.0, 1, 1000);
    test::patchFile (lyingWav, [] (juce::MemoryBlock& bytes) { test::claimWavDataBytes (bytes, test::largestWavDataBytes); });
    test::patchFile (lyingFlac, [] (juce::MemoryBlock& bytes) { test::claimFlacSamples (bytes, test::twoToThe31Samples); });

    const auto wavResult = probe ("lying.wav");
    EXPECT_TRUE (wavResult.ok);
    EXPECT_GE (wavResult.lengthSamples, 1000);
    EXPECT_LE (wavResult.lengthSamples, lyingWav.getSize() / 2) << "16-bit mono: two bytes a sample";

    const auto flacResult = probe ("lying.flac");
    EXPECT_TRUE (flacResult.ok);
    EXPECT_LE (flacResult.lengthSamples, lyingFlac.getSize() * maxCompressedSamplesPerByte);
    EXPECT_LT (flacResult.durationMs, 24.0 * 3600.0 * 1000.0);
}

/** Claims ".wav" and throws while opening, as a decoder out of memory would. */
class ThrowingFormat : public juce::AudioFormat
{
public:
    ThrowingFormat() : juce::AudioFormat ("Throwing", ".wav") {}
    juce::Array<int> getPossibleSampleRates() override { return { 48000 }; }
    juce::Array<int> getPossibleBitDepths() override { return { 16 }; }
    bool canDoStereo() override { return true; }
    bool canDoMono() override { return true; }
    juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails) override
    {
        if (deleteStreamIfOpeningFails)
            delete stream;
        throw 42;  // no std::exception
    }
    juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int, const juce::StringPairArray&, int) override
    {
        return nullptr;
    }
};

// Whatever a probe's reader throws stays on the pool thread: the request is
// answered as a probe that found no reader, and the next probe still runs.
TEST_F (AudioFileProbe, AProbeWhoseReaderThrowsIsAnsweredAsAFailure)
{
    ASSERT_TRUE (folder.createDirectory());
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    juce::WavAudioFormat wav;
    writeTone (wav, folder.getChildFile ("tone.wav"), 48000.0, 1, 4800);
    juce::AudioFormatManager throwing;
    throwing.registerFormat (new ThrowingFormat(), true);
    test::RecordingReplies replies;
    JoiningThreadPool pool { 1 };  // after the replies: a probe still running when a check fails answers through them

    const auto path = folder.getChildFile ("tone.wav").getFullPathName();
    queueAudioFileProbe (pool, "r1", path, throwing, replies);
    queueAudioFileProbe (pool, "r2", path, formats, replies);

    std::vector<test::Sent> sent;
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 10000.0;
    while (sent.size() < 2 && juce::Time::getMillisecondCounterHiRes() < deadline)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        for (auto& reply : replies.take())
            sent.push_back (std::move (reply));
    }
    ASSERT_EQ (sent.size(), 2u);
    EXPECT_EQ (sent[0].type, "AUDIO_FILE_PROBED");
    EXPECT_EQ (sent[0].payload.getProperty ("error", {}).toString(), "could not decode header for " + path);
    EXPECT_EQ ((int) sent[1].payload.getProperty ("sampleRate", 0), 48000);
    pool.removeAllJobs (true, 5000);
}

/** A file that is not audio and could hold a probe: what the row makes, how
    the probe must answer, and the time it may take. */
struct PathCase
{
    const char* name;
    std::function<juce::File (const juce::File& folder)> make;
    bool ok;
    int maxMs;
    friend void PrintTo (const PathCase& c, std::ostream* os) { *os << c.name; }
};

juce::File makeFifo (const juce::File& file)
{
    EXPECT_EQ (::mkfifo (file.getFullPathName().toRawUTF8(), 0600), 0) << file.getFullPathName();
    return file;
}

juce::File makeSymlink (const juce::File& link, const juce::String& target)
{
    EXPECT_EQ (::symlink (target.toRawUTF8(), link.getFullPathName().toRawUTF8()), 0) << link.getFullPathName();
    return link;
}

/** 8 GB of holes: no disk space, but a decoder scanning it for a frame reads
    for many seconds. */
juce::File makeHugeSparseFile (const juce::File& file)
{
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE (fd, 0);
    EXPECT_EQ (::ftruncate (fd, (off_t) 8 << 30), 0);
    ::close (fd);
    return file;
}

/** A writer opening a FIFO's other end releases a reader blocked on its open,
    so a probe that does block fails the test instead of hanging it. */
void releaseFifoReaders (const juce::File& folder)
{
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
    {
        const int fd = ::open (entry.getFile().getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close (fd);
    }
}

class AudioFileProbeOfPath : public AudioFileProbe, public testing::WithParamInterface<PathCase> {};

// Every row probes on its own thread with a deadline: the fault shown is a
// probe that blocks, not one that answers wrongly.
TEST_P (AudioFileProbeOfPath, AnswersWithinItsTime)
{
    ASSERT_TRUE (folder.createDirectory());
    const auto file = GetParam().make (folder);
    const auto startMs = juce::Time::getMillisecondCounterHiRes();
    auto probing = std::async (std::launch::async, [&] { return probe (file.getFileName()); });

    if (probing.wait_for (std::chrono::milliseconds (GetParam().maxMs)) != std::future_status::ready)
    {
        ADD_FAILURE() << "no answer within " << GetParam().maxMs << " ms";
        releaseFifoReaders (folder);
    }
    const auto result = probing.get();
    const auto elapsedMs = juce::Time::getMillisecondCounterHiRes() - startMs;
    EXPECT_EQ (result.ok, GetParam().ok);
    EXPECT_LT (elapsedMs, GetParam().maxMs);
}

// Bounds that tell a probe that blocks (on a FIFO: for ever) or reads a huge
// file through (minutes) from a slow answer on a busy machine.
constexpr int promptMs = 20000;
constexpr int withinBudgetMs = probeTimeBudgetMs + 5000;

INSTANTIATE_TEST_SUITE_P (Paths, AudioFileProbeOfPath, testing::Values (
    PathCase { "RegularWav", [] (const juce::File& folder)
               {
                   juce::WavAudioFormat wav;
                   writeTone (wav, folder.getChildFile ("tone.wav"), 44100.0, 2, 4410);
                   return folder.getChildFile ("tone.wav");
               }, true, promptMs },
    PathCase { "Fifo", [] (const juce::File& folder) { return makeFifo (folder.getChildFile ("pipe.wav")); }, false, promptMs },
    PathCase { "SymlinkToFifo", [] (const juce::File& folder)
               {
                   makeFifo (folder.getChildFile ("pipe.flac"));
                   return makeSymlink (folder.getChildFile ("link.wav"), folder.getChildFile ("pipe.flac").getFullPathName());
               }, false, promptMs },
    PathCase { "Directory", [] (const juce::File& folder)
               {
                   folder.getChildFile ("take.wav").createDirectory();
                   return folder.getChildFile ("take.wav");
               }, false, promptMs },
    PathCase { "DeviceBehindAudioName", [] (const juce::File& folder)
               { return makeSymlink (folder.getChildFile ("zero.flac"), "/dev/zero"); }, false, promptMs },
    PathCase { "HugeSparseFlac", [] (const juce::File& folder)
               { return makeHugeSparseFile (folder.getChildFile ("huge.flac")); }, false, withinBudgetMs }),
    test::rowName);

// The pool's exit request ends a probe long before its budget does: the
// request comes while the decoder is scanning the file.
TEST_F (AudioFileProbe, StopsReadingWhenAskedToExit)
{
    ASSERT_TRUE (folder.createDirectory());
    const auto file = makeHugeSparseFile (folder.getChildFile ("huge.flac"));
    constexpr int checksBeforeExit = 100;
    int checks = 0;
    const auto startMs = juce::Time::getMillisecondCounterHiRes();

    EXPECT_EQ (openProbeReader (formats, file, [&] { return ++checks > checksBeforeExit; }), nullptr);
    EXPECT_GT (checks, checksBeforeExit);
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - startMs, probeTimeBudgetMs) << "the budget ended it, not the request";
}

} // namespace
} // namespace quorvalen
