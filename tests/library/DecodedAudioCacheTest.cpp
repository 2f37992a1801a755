// The decoded-audio cache: what it hands back, what it leaves on disk, and who decodes.
#include "core/ExternalProgram.h"
#include "engine/AudioFileReader.h"
#include "library/DecodedAudioCache.h"
#include "support/AudioFixtures.h"
#include "support/ParamNames.h"
#include "support/TestLog.h"
#include "support/TemporaryFolder.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace quorvalen
{
namespace
{
constexpr double rateHz = 44100.0;
constexpr int toneSamples = 88200;
constexpr int mp3FrameSamples = 1152;

/** Left and right differ in level and pitch, so a swapped or mixed channel shows. */
juce::AudioBuffer<float> makeTone()
{
    juce::AudioBuffer<float> signal (2, toneSamples);
    for (int i = 0; i < toneSamples; ++i)
    {
        signal.setSample (0, i, (float) (0.5 * std::sin (6.283185307179586 * 220.0 * i / rateHz)));
        signal.setSample (1, i, (float) (0.25 * std::sin (6.283185307179586 * 330.0 * i / rateHz)));
    }
    return signal;
}

struct WavFacts
{
    int bitsPerSample = 0, channels = 0;
    double sampleRateHz = 0.0;
    juce::int64 lengthSamples = 0;
    float rmsLeft = 0.0f, rmsRight = 0.0f;
    juce::AudioBuffer<float> samples;
};

WavFacts readWav (const juce::File& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
        return {};
    WavFacts facts;
    facts.bitsPerSample = (int) reader->bitsPerSample;
    facts.channels = (int) reader->numChannels;
    facts.sampleRateHz = reader->sampleRate;
    facts.lengthSamples = reader->lengthInSamples;
    auto& samples = facts.samples;
    samples.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&samples, 0, (int) reader->lengthInSamples, 0, true, true);
    facts.rmsLeft = samples.getRMSLevel (0, 0, samples.getNumSamples());
    facts.rmsRight = samples.getNumChannels() > 1 ? samples.getRMSLevel (1, 0, samples.getNumSamples()) : 0.0f;
    return facts;
}

/** The entries and temporaries in the cache folder. */
juce::StringArray namesIn (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& file : folder.findChildFiles (juce::File::findFilesAndDirectories, false))
        names.add (file.getFileName());
    names.sort (false);
    return names;
}

class DecodedAudioCacheFiles : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (folder.createDirectory());
        formats.registerBasicFormats();
        test::writeWav (toneWav, makeTone(), rateHz, 16);
        if (lame == juce::File())
            GTEST_SKIP() << "lame is not installed (scripts/setup installs it)";
        const auto encoded = runProgram ({ lame.getFullPathName(), "--quiet", "-b", "128", toneWav.getFullPathName(),
                                           toneMp3.getFullPathName() },
                                         60000);
        ASSERT_TRUE (encoded.succeeded()) << encoded.output;
    }

    void TearDown() override { folder.deleteRecursively(); }

    /** A stand-in for lame: a shell script given the same four arguments. */
    juce::File writeDecoder (const char* name, const juce::String& body)
    {
        const auto script = folder.getChildFile (name);
        EXPECT_TRUE (script.replaceWithText ("#!/bin/sh\n" + body + "\n", false, false, "\n"));
        EXPECT_TRUE (script.setExecutePermission (true));
        return script;
    }

    DecodedAudioCache::ProgramLocator locate (const juce::File& program)
    {
        return [program] { return program; };
    }

    void expectTheTone (const juce::File& entry, const char* context)
    {
        const auto facts = readWav (entry);
        EXPECT_EQ (facts.bitsPerSample, 16) << context;
        EXPECT_EQ (facts.channels, 2) << context;
        EXPECT_EQ (facts.sampleRateHz, rateHz) << context;
        // The built-in reader keeps the encoder's delay and padding; lame removes them.
        EXPECT_NEAR ((double) facts.lengthSamples, toneSamples, 2 * mp3FrameSamples) << context;
        // Levels within 10 % (the built-in reader's output also holds the encoder's
        // silent lead-in), and left twice right: a swapped or mixed channel fails.
        EXPECT_NEAR (facts.rmsLeft, 0.5f / std::sqrt (2.0f), 0.035f) << context;
        EXPECT_NEAR (facts.rmsLeft / juce::jmax (1e-6f, facts.rmsRight), 2.0f, 0.1f) << context;
    }

    test::TestLog log;
    juce::File folder = test::makeTemporaryFolder ("quorvalen-decoded-");
    juce::File toneWav = folder.getChildFile ("tone.wav");
    juce::File toneMp3 = folder.getChildFile ("tone.mp3");
    juce::File cacheFolder = folder.getChildFile ("decoded");
    const juce::File lame = findProgram ("lame");
    juce::AudioFormatManager formats;
};

TEST_F (DecodedAudioCacheFiles, DecodesAnMp3OnceAndThenHits)
{
    DecodedAudioCache cache { cacheFolder };

    const auto entry = cache.getOrDecode (toneMp3, formats);
    ASSERT_EQ (entry, cache.cachePathFor (toneMp3));
    ASSERT_TRUE (entry.existsAsFile());
    expectTheTone (entry, "via lame");
    EXPECT_EQ (readWav (entry).lengthSamples, toneSamples) << "lame places the samples exactly";

    // The entry's name is the hash of the key and its generation.
    const auto key = makeDecodedCacheKey (toneMp3);
    EXPECT_EQ (key, toneMp3.getFullPathName() + "|" + juce::String (toneMp3.getLastModificationTime().toMilliseconds())
                        + "|" + juce::String (toneMp3.getSize()));
    EXPECT_EQ (entry.getFileName(), juce::String::toHexString ((juce::uint64) (key + "|g4").hashCode64()) + ".wav");

    const auto writtenAt = entry.getLastModificationTime();
    juce::Thread::sleep (20);
    EXPECT_EQ (cache.getOrDecode (toneMp3, formats), entry);
    EXPECT_EQ (entry.getLastModificationTime(), writtenAt) << "a hit writes nothing";

    // A readable WAV is its own playback file.
    EXPECT_EQ (cache.getOrDecode (toneWav, formats), toneWav);
    EXPECT_EQ (namesIn (cacheFolder), juce::StringArray (entry.getFileName()));

    if (log.isOurs())
    {
        EXPECT_EQ (log.count ({ "INFO", "[decodedcache]", "wrote tone.mp3 -> " + entry.getFileName(), "KB, via lame)" }), 1);
        EXPECT_EQ (log.count ({ "DEBUG", "hit tone.mp3" }), 1);
        EXPECT_EQ (log.count ({ "DEBUG", "skip (already wav) tone.wav" }), 1);
    }
}

TEST_F (DecodedAudioCacheFiles, ConcurrentRequestsForOneFileDecodeOnce)
{
    std::atomic<int> decodes { 0 };
    DecodedAudioCache cache { cacheFolder, [this, &decodes]
                              {
                                  ++decodes;
                                  return lame;
                              } };

    std::vector<juce::File> results (4);
    std::vector<std::thread> threads;
    for (auto& result : results)
        threads.emplace_back ([&] { result = cache.getOrDecode (toneMp3, formats); });
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ (decodes.load(), 1);
    for (const auto& result : results)
        EXPECT_EQ (result, cache.cachePathFor (toneMp3));
    EXPECT_EQ (namesIn (cacheFolder).size(), 1);
    if (log.isOurs())
    {
        EXPECT_EQ (log.count ({ "wrote tone.mp3" }), 1);
    }
}

// A caller asked to stop while another decodes the same source gives up its
// turn instead of waiting out that decode (a probe's budget ends its wait so).
TEST_F (DecodedAudioCacheFiles, AStopEndsAWaitForAnotherCallersDecode)
{
    const auto pidFile = folder.getChildFile ("decoder.pid");
    const auto program = writeDecoder ("decoder", "echo $$ > '" + pidFile.getFullPathName() + "'; exec sleep 30");
    DecodedAudioCache cache { cacheFolder, locate (program) };

    // The first decode ends on its own stop, long after the second's.
    constexpr double firstStopsAfterMs = 6000.0, secondStopsAfterMs = 200.0;
    const auto startMs = juce::Time::getMillisecondCounterHiRes();
    auto elapsedMs = [startMs] { return juce::Time::getMillisecondCounterHiRes() - startMs; };
    auto first = std::async (std::launch::async, [&]
                             { return cache.getOrDecode (toneMp3, formats, [&] { return elapsedMs() > firstStopsAfterMs; }); });
    while (pidFile.getSize() == 0 && elapsedMs() < firstStopsAfterMs)
        juce::Thread::sleep (5);
    ASSERT_GT (pidFile.getSize(), 0) << "the first decode never started";

    const auto waitFromMs = elapsedMs();
    EXPECT_EQ (cache.getOrDecode (toneMp3, formats, [&] { return elapsedMs() > waitFromMs + secondStopsAfterMs; }), juce::File());
    EXPECT_LT (elapsedMs(), firstStopsAfterMs) << "the second caller waited for the first decode to end";
    EXPECT_EQ (first.get(), juce::File());
}

TEST_F (DecodedAudioCacheFiles, AChangedSourceGetsANewEntryAndTheOldOneStays)
{
    DecodedAudioCache cache { cacheFolder };
    const auto first = cache.getOrDecode (toneMp3, formats);
    ASSERT_TRUE (first.existsAsFile());

    ASSERT_TRUE (toneMp3.setLastModificationTime (toneMp3.getLastModificationTime() + juce::RelativeTime::seconds (5)));
    const auto second = cache.getOrDecode (toneMp3, formats);
    ASSERT_TRUE (second.existsAsFile());
    EXPECT_NE (second, first);
    EXPECT_EQ (second, cache.cachePathFor (toneMp3));
    EXPECT_TRUE (first.existsAsFile());
}

TEST_F (DecodedAudioCacheFiles, RemovesSupersededGenerationsAndAbandonedTemporariesAfterADecode)
{
    const auto key = makeDecodedCacheKey (toneMp3);
    auto nameOf = [] (const juce::String& text) { return juce::String::toHexString ((juce::uint64) text.hashCode64()) + ".wav"; };
    ASSERT_TRUE (cacheFolder.createDirectory());
    const juce::String superseded[] = { nameOf (key), nameOf (key + "|g2"), nameOf (key + "|g3") };
    for (const auto& name : superseded)
        ASSERT_TRUE (cacheFolder.getChildFile (name).replaceWithText ("an older decode"));
    // Another source's old entry is not this decode's to remove.
    const auto unrelated = nameOf (makeDecodedCacheKey (toneWav) + "|g2");
    ASSERT_TRUE (cacheFolder.getChildFile (unrelated).replaceWithText ("another source"));

    // A temporary untouched for an hour was left by a process that died; a fresh
    // one may be another process's decode in progress.
    const auto entryName = nameOf (key + "|g4");
    const auto abandoned = cacheFolder.getChildFile (entryName + ".0123456789abcdef0123456789abcdef.tmp");
    const auto inProgress = cacheFolder.getChildFile (entryName + ".fedcba9876543210fedcba9876543210.tmp");
    ASSERT_TRUE (abandoned.replaceWithText ("half a decode"));
    ASSERT_TRUE (abandoned.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (1)));
    ASSERT_TRUE (inProgress.replaceWithText ("a decode going on"));

    DecodedAudioCache cache { cacheFolder };
    const auto entry = cache.getOrDecode (toneMp3, formats);
    ASSERT_TRUE (entry.existsAsFile());

    juce::StringArray expected { entry.getFileName(), unrelated, inProgress.getFileName() };
    expected.sort (false);
    EXPECT_EQ (namesIn (cacheFolder), expected);
    if (log.isOurs())
    {
        for (const auto& name : superseded)
            EXPECT_EQ (log.count ({ "INFO", "removed superseded entry " + name + " for tone.mp3" }), 1) << name;
    }
}

enum class Decoder
{
    missing,
    exitsWithAnError,
    writesNoWav,
    cannotStart,
};

struct FallBackCase
{
    const char* name;
    Decoder decoder;
    const char* logged;  // the warning about the decoder; empty: none, its output is checked instead
};

class DecodedAudioCacheFallBack : public DecodedAudioCacheFiles, public testing::WithParamInterface<FallBackCase> {};

TEST_P (DecodedAudioCacheFallBack, FallsBackToTheBuiltInReader)
{
    const auto& c = GetParam();
    juce::File program;
    switch (c.decoder)
    {
        case Decoder::missing: break;
        case Decoder::exitsWithAnError: program = writeDecoder ("decoder", "echo 'bad frame at 0' >&2; exit 1"); break;
        case Decoder::writesNoWav: program = writeDecoder ("decoder", "echo garbage > \"$4\"; exit 0"); break;
        case Decoder::cannotStart:
            program = folder.getChildFile ("decoder");
            ASSERT_TRUE (program.replaceWithText ("#!/bin/sh\nexit 0\n", false, false, "\n"));  // not executable
            break;
    }

    DecodedAudioCache cache { cacheFolder, locate (program) };
    const auto entry = cache.getOrDecode (toneMp3, formats);
    ASSERT_EQ (entry, cache.cachePathFor (toneMp3));
    expectTheTone (entry, c.name);
    EXPECT_EQ (namesIn (cacheFolder), juce::StringArray (entry.getFileName())) << "no temporary left";

    if (log.isOurs())
    {
        if (*c.logged != 0)
        {
            EXPECT_EQ (log.count ({ "WARN", c.logged }), 1);
        }
        EXPECT_EQ (log.count ({ "INFO", juce::String::fromUTF8 ("lame could not decode tone.mp3 — trying the built-in reader") }), 1);
        EXPECT_EQ (log.count ({ "wrote tone.mp3", "via juce)" }), 1);
    }
}

INSTANTIATE_TEST_SUITE_P (
    Decoders, DecodedAudioCacheFallBack,
    testing::Values (FallBackCase { "NoProgram", Decoder::missing, "lame not found" },
                     FallBackCase { "ProgramFails", Decoder::exitsWithAnError, "lame failed (exit 1) on tone.mp3: bad frame at 0" },
                     FallBackCase { "ProgramWritesNoWav", Decoder::writesNoWav, "" },
                     FallBackCase { "ProgramCannotStart", Decoder::cannotStart, "failed to launch lame for tone.mp3" }),
    test::rowName);

TEST_F (DecodedAudioCacheFiles, ACorruptMp3FailsWithNoEntryAndNoTemporary)
{
    const auto corrupt = folder.getChildFile ("corrupt.mp3");
    juce::String text;
    for (int i = 0; i < 200; ++i)
        text << "this is not audio " << i << "\n";
    ASSERT_TRUE (corrupt.replaceWithText (text));

    DecodedAudioCache cache { cacheFolder };
    EXPECT_EQ (cache.getOrDecode (corrupt, formats), juce::File());
    EXPECT_TRUE (namesIn (cacheFolder).isEmpty());
    if (log.isOurs())
    {
        EXPECT_EQ (log.count ({ "WARN", "lame failed (exit " }), 1);
        EXPECT_EQ (log.count ({ "WARN", "createReaderFor failed: corrupt.mp3" }), 1);
    }
}

/** True, and `stopped` set, once a file in the folder holds more than
    `bytes`: ends a copy writing far past the audio its source holds. */
DecodedAudioCache::StopRequest stopBeyond (const juce::File& folder, juce::int64 bytes, bool& stopped)
{
    return [folder, bytes, &stopped]
    {
        for (const auto& file : folder.findChildFiles (juce::File::findFiles, false))
            stopped = stopped || file.getSize() > bytes;
        return stopped;
    };
}

// A FLAC of a few kilobytes whose header claims 2^31 samples (an 8 GB entry
// of silence), or just what its bytes could hold (the reader pads that claim
// as well, and no bound on the bytes catches it), is copied only up to its
// last sounding sample, which ends the audio it holds; the same FLAC with a
// true header, silent tail included, is copied sample for sample. A copy
// writing past 1 MB is stopped, so the test neither waits for nor writes
// gigabytes when it fails.
TEST_F (DecodedAudioCacheFiles, CopiesOfAFileWhoseHeaderOverclaimsEndWithItsAudio)
{
    constexpr int soundingSamples = 1000, silentTailSamples = 500;
    juce::AudioBuffer<float> signal (2, soundingSamples + silentTailSamples);
    signal.clear();
    signal.copyFrom (0, 0, makeTone(), 0, 0, soundingSamples);
    signal.copyFrom (1, 0, makeTone(), 1, 0, soundingSamples);
    ASSERT_NE (signal.getSample (1, soundingSamples - 1), 0.0f);

    const auto honest = folder.getChildFile ("honest.flac");
    test::writeFlac (honest, signal, rateHz);
    DecodedAudioCache cache { cacheFolder };
    const auto honestEntry = cache.getOrDecode (honest, formats);
    ASSERT_NE (honestEntry, juce::File());
    const auto truth = readWav (honestEntry).samples;
    ASSERT_EQ (truth.getNumSamples(), soundingSamples + silentTailSamples);

    struct Claim
    {
        const char* name;
        std::function<juce::uint64 (juce::int64 fileBytes)> samples;
    };
    const Claim claims[] = { { "2^31 samples", [] (juce::int64) { return test::twoToThe31Samples; } },
                             { "what its bytes can hold",
                               [] (juce::int64 fileBytes) { return (juce::uint64) (fileBytes * maxCompressedSamplesPerByte); } } };
    for (const auto& claim : claims)
    {
        SCOPED_TRACE (claim.name);
        const auto lying = folder.getChildFile (juce::String ("lying ") + claim.name + ".flac");
        test::writeFlac (lying, signal, rateHz);
        const auto claimed = claim.samples (lying.getSize());
        test::patchFile (lying, [claimed] (juce::MemoryBlock& b) { test::claimFlacSamples (b, claimed); });
        ASSERT_LT (lying.getSize(), 4096);

        bool stopped = false;
        const auto lyingEntry = cache.getOrDecode (lying, formats, stopBeyond (cacheFolder, 1 << 20, stopped));
        ASSERT_FALSE (stopped) << "the copy wrote past 1 MB";
        ASSERT_NE (lyingEntry, juce::File());

        const auto copy = readWav (lyingEntry).samples;
        ASSERT_EQ (copy.getNumSamples(), soundingSamples);
        ASSERT_EQ (copy.getNumChannels(), 2);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < soundingSamples; ++i)
                ASSERT_EQ (copy.getSample (c, i), truth.getSample (c, i)) << "channel " << c << " sample " << i;
    }
}

// The file: a quarter of a megabyte of FLAC (two seconds of noise,
// which FLAC cannot shrink) whose header claims 2^31 frames, which its bytes
// could hold. Its entry costs the disk the noise, as a WAV, not 8 GB.
TEST_F (DecodedAudioCacheFiles, AQuarterMegabyteFlacClaimingTwoToThe31FramesCostsTheDiskItsAudio)
{
    juce::Random random (31);
    juce::AudioBuffer<float> noise (2, 2 * (int) rateHz);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < noise.getNumSamples(); ++i)
            noise.setSample (c, i, 0.9f * (2.0f * random.nextFloat() - 1.0f));
    const auto lying = folder.getChildFile ("lying.flac");
    test::writeFlac (lying, noise, rateHz);
    test::patchFile (lying, [] (juce::MemoryBlock& b) { test::claimFlacSamples (b, test::twoToThe31Samples); });
    ASSERT_GE (lying.getSize() * maxCompressedSamplesPerByte, (juce::int64) test::twoToThe31Samples)
        << "its bytes could not hold the claim";

    DecodedAudioCache cache { cacheFolder };
    bool stopped = false;
    const auto entry = cache.getOrDecode (lying, formats, stopBeyond (cacheFolder, 4 << 20, stopped));
    ASSERT_FALSE (stopped) << "the copy wrote past 4 MB";
    ASSERT_NE (entry, juce::File());
    const auto copy = readWav (entry);
    EXPECT_EQ (copy.lengthSamples, noise.getNumSamples());
    // A 16-bit stereo WAV of the noise and its header.
    EXPECT_LT (entry.getSize(), (juce::int64) noise.getNumSamples() * 4 + 1024);
}

// What the file holds of such a header is silence: no entry, rather than
// one of silence as long as the header claims.
TEST_F (DecodedAudioCacheFiles, MakesNoEntryOfAFileWhoseHeaderOverclaimsSilence)
{
    juce::AudioBuffer<float> silence (2, 1000);
    silence.clear();
    const auto lying = folder.getChildFile ("silence.flac");
    test::writeFlac (lying, silence, rateHz);
    test::patchFile (lying, [] (juce::MemoryBlock& b) { test::claimFlacSamples (b, test::twoToThe31Samples); });

    DecodedAudioCache cache { cacheFolder };
    bool stopped = false;
    EXPECT_EQ (cache.getOrDecode (lying, formats, stopBeyond (cacheFolder, 1 << 20, stopped)), juce::File());
    EXPECT_FALSE (stopped) << "the copy wrote past 1 MB";
    EXPECT_TRUE (namesIn (cacheFolder).isEmpty()) << "no entry and no temporary";
}

TEST_F (DecodedAudioCacheFiles, RefusesWhatIsNotARegularFileWithoutWaitingForIt)
{
    // Opening a FIFO for reading waits for a writer that never comes.
    for (const char* name : { "pipe.wav", "pipe.mp3" })
    {
        const auto fifo = folder.getChildFile (name);
        ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);

        std::atomic<int> decodes { 0 };
        DecodedAudioCache cache { cacheFolder, [this, &decodes]
                                  {
                                      ++decodes;
                                      return lame;
                                  } };
        EXPECT_EQ (cache.getOrDecode (fifo, formats), juce::File()) << name;
        EXPECT_EQ (decodes.load(), 0) << name;
    }
    EXPECT_TRUE (namesIn (cacheFolder).isEmpty());
    EXPECT_EQ (DecodedAudioCache (cacheFolder).getOrDecode (folder.getChildFile ("absent.mp3"), formats), juce::File());
}

enum class Changer
{
    decoderProgram,
    builtInReader,
};

struct ChangeCase
{
    const char* name;
    Changer changer;
};

class DecodedAudioCacheSourceChange : public DecodedAudioCacheFiles, public testing::WithParamInterface<ChangeCase> {};

TEST_P (DecodedAudioCacheSourceChange, DiscardsADecodeWhenTheSourceChangesMeanwhile)
{
    juce::File program;
    juce::AudioFormatManager scripted;
    if (GetParam().changer == Changer::decoderProgram)
    {
        // Writes a good WAV, but the source grows while it does.
        program = writeDecoder ("decoder", "cp '" + toneWav.getFullPathName() + "' \"$4\"; echo more >> \"$3\"; exit 0");
        scripted.registerBasicFormats();
    }
    else
    {
        test::ScriptedWavFormat::Script script;
        script.beforeRead = [source = toneMp3, touched = std::make_shared<std::atomic<bool>> (false)] (juce::int64, int)
        {
            if (! touched->exchange (true))
                source.setLastModificationTime (source.getLastModificationTime() + juce::RelativeTime::seconds (5));
        };
        scripted.registerFormat (new test::ScriptedWavFormat (script, ".mp3"), true);
        ASSERT_TRUE (toneWav.copyFileTo (toneMp3));  // WAV content read by the scripted ".mp3" format
    }

    DecodedAudioCache cache { cacheFolder, locate (program) };
    EXPECT_EQ (cache.getOrDecode (toneMp3, scripted), juce::File());
    EXPECT_TRUE (namesIn (cacheFolder).isEmpty()) << "no entry and no temporary";
    if (log.isOurs())
    {
        EXPECT_EQ (log.count ({ "WARN", juce::String::fromUTF8 ("source changed while decoding tone.mp3 — discarding this decode") }), 1);
    }
}

INSTANTIATE_TEST_SUITE_P (Decoders, DecodedAudioCacheSourceChange,
                          testing::Values (ChangeCase { "DecoderProgram", Changer::decoderProgram },
                                           ChangeCase { "BuiltInReader", Changer::builtInReader }),
                          test::rowName);

struct ShortReadCase
{
    const char* name;
    const char* extension;
    int lengthSamples;  // reads fail in the last block, which starts at 81920
    bool kept;
};

class DecodedAudioCacheShortRead : public DecodedAudioCacheFiles, public testing::WithParamInterface<ShortReadCase> {};

TEST_P (DecodedAudioCacheShortRead, KeepsAShortDecodeOnlyWhereTheLengthIsAnEstimate)
{
    const auto& c = GetParam();
    const auto source = folder.getChildFile (juce::String ("tone") + c.extension);
    juce::AudioBuffer<float> signal (2, c.lengthSamples);
    signal.copyFrom (0, 0, makeTone(), 0, 0, juce::jmin (c.lengthSamples, toneSamples));
    test::writeWav (source, signal, rateHz, 16);

    // WAV content read through a format claiming the extension, failing in the last block.
    juce::AudioFormatManager scripted;
    test::ScriptedWavFormat::Script script;
    script.failAfterSamples = c.lengthSamples - 1;
    scripted.registerFormat (new test::ScriptedWavFormat (script, c.extension), true);
    constexpr juce::int64 keptSamples = 81920;  // five blocks of 16384

    DecodedAudioCache cache { cacheFolder, locate ({}) };
    const auto entry = cache.getOrDecode (source, scripted);
    const auto lengthText = juce::String (keptSamples) + " of " + juce::String (c.lengthSamples);
    if (c.kept)
    {
        ASSERT_EQ (entry, cache.cachePathFor (source));
        EXPECT_EQ (readWav (entry).lengthSamples, keptSamples);
        if (log.isOurs())
        {
            EXPECT_EQ (log.count ({ "INFO", "short tail on " + source.getFileName() + ": kept " + lengthText }), 1);
        }
    }
    else
    {
        EXPECT_EQ (entry, juce::File());
        EXPECT_TRUE (namesIn (cacheFolder).isEmpty()) << "no entry and no temporary";
        if (log.isOurs())
        {
            EXPECT_EQ (log.count ({ "WARN", "decode failed for " + source.getFileName() + ": wrote " + lengthText
                                                + " samples (read error)" }),
                       1);
        }
    }
}

// An MP3's length is the reader's estimate: 98 % of it is enough. Every other
// format states its length, and a decode missing any of it is not kept.
INSTANTIATE_TEST_SUITE_P (
    Lengths, DecodedAudioCacheShortRead,
    testing::Values (ShortReadCase { "Mp3At99Percent", ".mp3", 82920, true },   // 98.8 %
                     ShortReadCase { "Mp3At97Percent", ".mp3", 84480, false },  // 97.0 %
                     ShortReadCase { "AiffAt99Percent", ".aiff", 82920, false }),
    test::rowName);

TEST_F (DecodedAudioCacheFiles, ForceRedecodeReplacesADamagedEntry)
{
    DecodedAudioCache cache { cacheFolder };
    const auto entry = cache.getOrDecode (toneMp3, formats);
    ASSERT_TRUE (entry.replaceWithText ("damaged"));

    EXPECT_EQ (cache.forceRedecode (toneMp3, formats), entry);
    expectTheTone (entry, "redecoded");
}

enum class Stopped
{
    decoderProgram,
    builtInReader,
};

struct StopCase
{
    const char* name;
    Stopped stopped;
};

class DecodedAudioCacheStop : public DecodedAudioCacheFiles, public testing::WithParamInterface<StopCase> {};

// The stop request comes once the decode has begun writing; without it each
// decode would run for half a minute.
TEST_P (DecodedAudioCacheStop, StopsADecodePartWayAndLeavesNothing)
{
    const auto pidFile = folder.getChildFile ("decoder.pid");
    std::atomic<bool> decoding { false };
    juce::File program;
    juce::AudioFormatManager readers;
    if (GetParam().stopped == Stopped::decoderProgram)
    {
        // Writes part of a WAV, then takes far longer than any bound below.
        program = writeDecoder ("decoder", "echo $$ > '" + pidFile.getFullPathName() + "'; head -c 100000 /dev/zero > \"$4\"; exec sleep 30");
        readers.registerBasicFormats();
    }
    else
    {
        test::ScriptedWavFormat::Script script;
        script.beforeRead = [&decoding] (juce::int64, int)
        {
            decoding = true;
            juce::Thread::sleep (50);
        };
        readers.registerFormat (new test::ScriptedWavFormat (script, ".mp3"), true);
        ASSERT_TRUE (toneWav.copyFileTo (toneMp3));  // WAV content read by the scripted ".mp3" format
    }

    DecodedAudioCache cache { cacheFolder, locate (program) };
    const auto stopRequested = [&]
    {
        if (pidFile.getSize() > 0 && namesIn (cacheFolder).size() == 1)
            decoding = true;  // the program runs and has begun its temporary
        return decoding.load();
    };

    const auto startMs = juce::Time::getMillisecondCounterHiRes();
    EXPECT_EQ (cache.getOrDecode (toneMp3, readers, stopRequested), juce::File());
    // Well before the 30 s the program would take: the stop ended it.
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - startMs, 20000.0);
    EXPECT_TRUE (decoding.load()) << "the decode ended before it was stopped";
    EXPECT_TRUE (namesIn (cacheFolder).isEmpty()) << "no entry and no temporary";
    if (program != juce::File())
    {
        const auto pid = pidFile.loadFileAsString().trim().getIntValue();
        ASSERT_GT (pid, 0);
        EXPECT_EQ (::kill (pid, 0), -1) << "the decoder still runs";
        EXPECT_EQ (errno, ESRCH);
    }
    if (log.isOurs())
    {
        EXPECT_EQ (log.count ({ "INFO", "decode of tone.mp3 stopped before it finished" }), 1);
        if (program != juce::File())
        {
            EXPECT_EQ (log.count ({ "trying the built-in reader" }), 0) << "a stopped decode is not started again another way";
        }
    }

    // Nothing is left that would make a later request hit or wait.
    decoding = false;
    const auto later = program != juce::File() ? DecodedAudioCache (cacheFolder).getOrDecode (toneMp3, formats)
                                               : DecodedAudioCache (cacheFolder, locate ({})).getOrDecode (toneMp3, readers, [] { return false; });
    ASSERT_EQ (later, cache.cachePathFor (toneMp3));
    EXPECT_EQ (readWav (later).lengthSamples, toneSamples);
}

INSTANTIATE_TEST_SUITE_P (Decoders, DecodedAudioCacheStop,
                          testing::Values (StopCase { "DecoderProgram", Stopped::decoderProgram },
                                           StopCase { "BuiltInReader", Stopped::builtInReader }),
                          test::rowName);

struct TimeoutCase
{
    const char* name;
    juce::int64 sourceBytes;
    int timeoutMs;
};

class LameTimeout : public testing::TestWithParam<TimeoutCase> {};

TEST_P (LameTimeout, GrowsTenSecondsPerMebibyteWithinOneToTenMinutes)
{
    EXPECT_EQ (lameTimeoutMs (GetParam().sourceBytes), GetParam().timeoutMs);
}

INSTANTIATE_TEST_SUITE_P (Sizes, LameTimeout,
                          testing::Values (TimeoutCase { "Empty", 0, 60000 },
                                           TimeoutCase { "FiveMebibytesGetsTheMinimum", 5 << 20, 60000 },
                                           TimeoutCase { "ThirtyMebibytes", 30 << 20, 300000 },
                                           TimeoutCase { "ThirtyMebibytesAndAByte", (30 << 20) + 1, 300000 },
                                           TimeoutCase { "HundredMebibytesGetsTheMaximum", 100LL << 20, 600000 },
                                           TimeoutCase { "TenGibibytes", 10LL << 30, 600000 }),
                          test::rowName);

} // namespace
} // namespace quorvalen
