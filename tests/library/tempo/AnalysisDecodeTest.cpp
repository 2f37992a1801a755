// Decoding files into the analysis signal, and the band weighting the onset
// detector sees.
#include "library/tempo/AnalysisDecode.h"
#include "engine/AudioFileReader.h"
#include "support/AudioFixtures.h"
#include "support/LiveHeap.h"
#include "support/ParamNames.h"
#include "support/TemporaryFolder.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <random>

namespace quorvalen
{
namespace
{
// Builds signals whose content is known in advance (sines, random values, silence, a constant
// level) and checks what the moving average, the band weighting and the file decode make of them.
// The decode tests write a file into a temporary folder, register formats with a manager and pass
// both to decodeForAnalysis with a duration limit, a target rate and a watchdog that ends the
// decode by returning true. They then read the returned status first, since the samples, source
// rate and truncated flag depend on it. Tables of cases drive the tests that cover several bands,
// endings or rates.
constexpr double twoPi = 6.283185307179586;

std::vector<float> sine (double frequencyHz, double rateHz, int length, float amplitude = 0.5f)
{
    std::vector<float> x ((size_t) length);
    // The phase comes from the index rather than a running sum, so rounding does not build up over
    // long signals.
    for (int i = 0; i < length; ++i)
        x[(size_t) i] = (float) (amplitude * std::sin (twoPi * frequencyHz * i / rateHz));
    return x;
}

/** Amplitude of one frequency in x, by correlation with a sine and a cosine over
    the middle half (away from the mirrored edges). */
double amplitudeAt (const std::vector<float>& x, double frequencyHz, double rateHz)
{
    double s = 0.0, c = 0.0;
    // For one second at 44.1 kHz this is samples 11,025 to 33,075, half a second. Tones of 50,
    // 100, 1000 and 10,000 Hz all make whole cycles in it, so one tone adds next to nothing to the
    // measurement of another.
    const auto from = x.size() / 4, to = 3 * x.size() / 4;
    for (size_t i = from; i < to; ++i)
    {
        s += x[i] * std::sin (twoPi * frequencyHz * (double) i / rateHz);
        c += x[i] * std::cos (twoPi * frequencyHz * (double) i / rateHz);
    }
    // A tone of amplitude A and phase p leaves about A cos(p) N/2 in one sum and A sin(p) N/2 in
    // the other. The hypotenuse times 2/N is therefore A whatever the phase, so a filter's delay
    // does not disturb the result.
    return 2.0 * std::hypot (s, c) / (double) (to - from);
}

TEST (MovingAverageMirrored, MatchesADirectSumOverTheMirroredSignal)
{
    // The fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937 random (7);
    std::uniform_real_distribution<float> value (-1.0f, 1.0f);
    std::vector<float> x (23);
    for (auto& v : x)
        v = value (random);

    // The widths are odd, so each window has a centre sample, and the largest reaches 4 samples
    // out. With 23 samples a single reflection therefore lands inside the signal.
    for (const int width : { 3, 5, 9 })
    {
        std::vector<float> out;
        movingAverageMirrored (x, out, width);
        ASSERT_EQ (out.size(), x.size());
        const int n = (int) x.size(), half = width / 2;
        for (int i = 0; i < n; ++i)
        {
            double sum = 0.0;
            // The reflection does not repeat the edge sample: with n = 23, index -2 reads x[2] and
            // index 24 reads x[20].
            for (int j = i - half; j <= i + half; ++j)
                sum += x[(size_t) (j < 0 ? -j : (j > n - 1 ? 2 * n - 2 - j : j))];
            EXPECT_NEAR (out[(size_t) i], sum / width, 1e-6) << "width " << width << " at " << i;
        }
    }
}

struct BandCase
{
    const char* name;
    double frequencyHz;
    double lowestRatio, highestRatio;  // of its gain over the gain at 50 Hz
};

class BandWeighting : public testing::TestWithParam<BandCase>
{
};

TEST_P (BandWeighting, ShapesEachBandAgainstTheBass)
{
    const double rate = 44100.0;
    const int length = 44100;
    // Both tones go in at the same amplitude, so the ratio of their output amplitudes is the ratio
    // of the gains. At 0.4 each, their sum stays within ±0.8.
    auto x = sine (50.0, rate, length, 0.4f);
    const auto other = sine (GetParam().frequencyHz, rate, length, 0.4f);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] += other[i];

    const auto y = weightAnalysisBands (x, rate);
    ASSERT_EQ (y.size(), x.size());
    const auto ratio = amplitudeAt (y, GetParam().frequencyHz, rate) / amplitudeAt (y, 50.0, rate);
    EXPECT_GE (ratio, GetParam().lowestRatio);
    EXPECT_LE (ratio, GetParam().highestRatio);
}

// The ranges describe a curve that dips in the middle: 1 kHz ends far below the bass, while 10 kHz
// keeps well over half of the bass gain.
INSTANTIATE_TEST_SUITE_P (Bands, BandWeighting,
                          testing::Values (BandCase { "Bass100Hz", 100.0, 0.85, 1.0 }, BandCase { "Middle1kHz", 1000.0, 0.08, 0.2 },
                                           BandCase { "Top10kHz", 10000.0, 0.6, 0.8 }),
                          test::rowName);

TEST (BandWeighting, LeavesSilenceAndTooShortSignalsAlone)
{
    // At 10,000 samples this is far longer than the short signal below, so it is the silence that
    // is tested here and not the length.
    const std::vector<float> silence (10000, 0.0f);
    EXPECT_EQ (weightAnalysisBands (silence, 44100.0), silence);

    // Four widths are 436 samples, so 435 falls one short.
    const auto shortSignal = sine (1000.0, 44100.0, 435);  // under four 109-sample widths
    EXPECT_EQ (weightAnalysisBands (shortSignal, 44100.0), shortSignal);
}

/** Files written into a temporary folder and decoded through a manager that
    knows WAV, or a scripted WAV reader that fails part-way. */
class AnalysisDecodeFiles : public testing::Test
{
protected:
    void TearDown() override { folder.deleteRecursively(); }

    // Files land in the same folder, so a test that writes two must give them different names.
    juce::File writeMono (const juce::String& name, const std::vector<float>& x, double rateHz)
    {
        juce::AudioBuffer<float> buffer (1, (int) x.size());
        buffer.copyFrom (0, 0, x.data(), (int) x.size());
        const auto file = folder.getChildFile (name);
        test::writeWav (file, buffer, rateHz);
        return file;
    }

    // GoogleTest builds a new fixture object for each test, so tests do not share a folder.
    juce::File folder = test::makeTemporaryFolder ("quorvalen-analysis-decode-");
};

TEST_F (AnalysisDecodeFiles, KeepsA44kSignalExactlyAndResamplesOthersToTheTarget)
{
    const auto atTarget = sine (440.0, 44100.0, 30000);
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    // The limit of 600 s is far above the length of either file, so it plays no part here. The
    // empty braces pass no watchdog.
    const auto same = decodeForAnalysis (writeMono ("same.wav", atTarget, 44100.0), formats, 600.0, 44100.0, {});
    ASSERT_EQ (same.status, AnalysisDecodeStatus::succeeded);
    // The comparison is exact, so writing the file and decoding it must both leave the float
    // values unchanged, with no converter filtering a signal already at the target rate.
    EXPECT_EQ (same.samples, atTarget);
    EXPECT_EQ (same.sourceSampleRateHz, 44100.0);

    // One second of 1 kHz at 48 kHz: a second at 44.1 kHz, still 1 kHz.
    const auto converted = decodeForAnalysis (writeMono ("other.wav", sine (1000.0, 48000.0, 48000), 48000.0), formats, 600.0, 44100.0, {});
    ASSERT_EQ (converted.status, AnalysisDecodeStatus::succeeded);
    EXPECT_EQ (converted.sourceSampleRateHz, 48000.0);
    EXPECT_NEAR ((double) converted.samples.size(), 44100.0, 4.0);
    // Samples passed on without conversion would put the tone at 1000 × 44,100 / 48,000 = 918.75
    // Hz, and the amplitude measured at 1 kHz would be close to zero.
    EXPECT_NEAR (amplitudeAt (converted.samples, 1000.0, 44100.0), 0.5, 0.01);
    EXPECT_FALSE (converted.truncated);
}

TEST_F (AnalysisDecodeFiles, MixesChannelsToTheirMean)
{
    const int length = 20000;
    juce::AudioBuffer<float> opposite (2, length);
    const auto x = sine (300.0, 44100.0, length);
    for (int i = 0; i < length; ++i)
    {
        opposite.setSample (0, i, x[(size_t) i]);
        // The second channel is the exact negative of the first, so the mean is zero at each
        // sample. A decode that kept one channel would return the sine instead.
        opposite.setSample (1, i, -x[(size_t) i]);
    }
    const auto file = folder.getChildFile ("opposite.wav");
    test::writeWav (file, opposite, 44100.0);

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto audio = decodeForAnalysis (file, formats, 600.0, 44100.0, {});
    ASSERT_EQ (audio.status, AnalysisDecodeStatus::succeeded);
    ASSERT_EQ (audio.samples.size(), (size_t) length);
    // The assertion ends the test at the first non-zero sample rather than reporting thousands of
    // them.
    for (const auto v : audio.samples)
        ASSERT_EQ (v, 0.0f);
}

struct DecodeCase
{
    const char* name;
    double fileSeconds;
    double failAfterSeconds;  // the scripted reader fails a block reaching past this; < 0: never
    double maximumSeconds;
    bool watchdogFires;
    AnalysisDecodeStatus status;
    long expectedLength;  // samples at 44.1 kHz when succeeded
    bool truncated;
};

class AnalysisDecodeOutcome : public AnalysisDecodeFiles, public testing::WithParamInterface<DecodeCase>
{
};

TEST_P (AnalysisDecodeOutcome, EndsAsTheReaderAndLimitsAllow)
{
    const auto& row = GetParam();
    const double rate = 44100.0;
    // 0.25 is a power of two and so exact in binary, which lets the last decoded sample be
    // compared without a tolerance.
    const auto file = writeMono ("input.wav", std::vector<float> ((size_t) (row.fileSeconds * rate), 0.25f), rate);

    test::ScriptedWavFormat::Script script;
    // A negative time leaves the script's default in place. For 19.9 s the limit is about sample
    // 877,590, so the block starting at 876,544 fails with some 19.88 s read, and that row expects
    // tooShort. A whole 3 s file still succeeds, so the minimum applies to interrupted reads.
    if (row.failAfterSeconds >= 0.0)
        script.failAfterSamples = (juce::int64) (row.failAfterSeconds * rate);
    juce::AudioFormatManager formats;
    // The manager takes ownership of the format, so the test must not delete it.
    formats.registerFormat (new test::ScriptedWavFormat (script), true);

    int watchdogCalls = 0;
    const auto audio = decodeForAnalysis (file, formats, row.maximumSeconds, rate, [&] {
        ++watchdogCalls;
        return row.watchdogFires;
    });

    EXPECT_EQ (audio.status, row.status);
    EXPECT_EQ ((long) audio.samples.size(), row.expectedLength);
    // The flag marks a read that failed, not a reached limit: the row stopped at 2 s (88,200
    // samples) expects false.
    EXPECT_EQ (audio.truncated, row.truncated);
    // Even a 3 s file must ask the watchdog once, or the row where it fires could not end in
    // timedOut.
    EXPECT_GE (watchdogCalls, 1);
    if (row.status == AnalysisDecodeStatus::succeeded)
    {
        // The last sample holds the file's level, so the signal does not end in zeros standing in
        // for audio that was not read.
        EXPECT_EQ (audio.samples.back(), 0.25f);
    }
}

// Blocks are 4,096 samples: a failure past 21 s (926,100) hits the block at 925,696.
INSTANTIATE_TEST_SUITE_P (
    Cases, AnalysisDecodeOutcome,
    testing::Values (DecodeCase { "Whole", 3.0, -1.0, 600.0, false, AnalysisDecodeStatus::succeeded, 132300, false },
                     DecodeCase { "StopsAtTheDurationLimit", 3.0, -1.0, 2.0, false, AnalysisDecodeStatus::succeeded, 88200, false },
                     DecodeCase { "EarlyReadFailureIsTooShort", 20.5, 19.9, 600.0, false, AnalysisDecodeStatus::tooShort, 0, false },
                     DecodeCase { "LateReadFailureKeepsWhatWasRead", 22.0, 21.0, 600.0, false, AnalysisDecodeStatus::succeeded, 925696, true },
                     DecodeCase { "WatchdogEndsIt", 3.0, -1.0, 600.0, true, AnalysisDecodeStatus::timedOut, 0, false }),
    test::rowName);

TEST_F (AnalysisDecodeFiles, TellsAMissingFileFromOneNoFormatReads)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    EXPECT_EQ (decodeForAnalysis (folder.getChildFile ("absent.wav"), formats, 600.0, 44100.0, {}).status, AnalysisDecodeStatus::missingFile);
    // The folder exists but is not a file, and it gets the same status as an absent path.
    EXPECT_EQ (decodeForAnalysis (folder, formats, 600.0, 44100.0, {}).status, AnalysisDecodeStatus::missingFile);

    // The name ends in .wav, so it is the content that must turn the readers away.
    const auto text = folder.getChildFile ("notes.wav");
    ASSERT_TRUE (text.replaceWithText ("not audio at all"));
    const auto audio = decodeForAnalysis (text, formats, 600.0, 44100.0, {});
    EXPECT_EQ (audio.status, AnalysisDecodeStatus::noReader);
    EXPECT_TRUE (audio.samples.empty());
    EXPECT_EQ (audio.sourceSampleRateHz, 0.0);
}


struct ClaimedRateCase
{
    const char* name;
    juce::uint32 claimedRateHz;
    AnalysisDecodeStatus status;
};

class AnalysisDecodeOfALyingFlac : public AnalysisDecodeFiles, public testing::WithParamInterface<ClaimedRateCase>
{
};

// A few kilobytes of FLAC silence whose header claims ten minutes at a rate
// far above the analysis rate: what the decode holds follows the analysis
// rate, and a rate no recording is made at is refused before anything is read.
TEST_P (AnalysisDecodeOfALyingFlac, HoldsNoMoreThanTheAnalysisRateNeeds)
{
    const auto& row = GetParam();
    const auto file = folder.getChildFile ("lying.flac");
    {
        juce::AudioBuffer<float> silence (1, 48000 * 20);
        // The buffer's constructor does not zero its memory.
        silence.clear();
        juce::FlacAudioFormat flac;
        std::unique_ptr<juce::OutputStream> out (new juce::FileOutputStream (file));
        std::unique_ptr<juce::AudioFormatWriter> writer (flac.createWriterFor (out.get(), 48000.0, 1, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        // The writer owns the stream once it has been created, so the pointer lets go to avoid a
        // double delete. Had creation failed, the stream would still belong to the pointer. The
        // writer is destroyed at the end of this block, which completes the file before it is
        // patched.
        out.release();
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (silence, 0, silence.getNumSamples()));
    }
    test::patchFile (file, [&] (juce::MemoryBlock& bytes)
                     {
                         test::claimFlacRate (bytes, row.claimedRateHz);
                         // The length scales with the rate so that the claim stays at ten minutes:
                         // 768,000 × 600 = 460,800,000 samples.
                         test::claimFlacSamples (bytes, (juce::uint64) row.claimedRateHz * 600);
                     });

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto heapBefore = test::liveHeapBytes();
    // Starting from the baseline keeps the unsigned subtraction below from wrapping round.
    std::size_t peakHeap = heapBefore;
    // Asked before every 2^20 source samples, on the decoding thread.
    const auto audio = decodeForAnalysis (file, formats, 600.0, 44100.0, [&] {
        peakHeap = std::max (peakHeap, test::liveHeapBytes());
        return false;
    });
    // Measured once more while the result is still held, since the watchdog is not asked after the
    // last samples.
    peakHeap = std::max (peakHeap, test::liveHeapBytes());

    EXPECT_EQ (audio.status, row.status);
    // A refused rate is still reported, unlike the case with no reader, where it stays 0.
    EXPECT_EQ (audio.sourceSampleRateHz, (double) row.claimedRateHz);
    // The expected length is the smaller of what the header claims and what a file of this size is
    // allowed to hold.
    const auto claimedBySize = std::min<juce::int64> ((juce::int64) row.claimedRateHz * 600, file.getSize() * maxCompressedSamplesPerByte);
    // If the size does not cut the claim, 460,800,000 samples at 768 kHz become 26,460,000 at 44.1
    // kHz.
    const auto atAnalysisRate = (double) claimedBySize * 44100.0 / row.claimedRateHz;
    if (row.status == AnalysisDecodeStatus::succeeded)
        EXPECT_NEAR ((double) audio.samples.size(), atAnalysisRate, 64.0);
    else
        EXPECT_TRUE (audio.samples.empty());
    // The signal at the analysis rate, twice over for the growth of its
    // vector, and a few megabytes for the reader and the converter.
    const auto allowedBytes = 2.0 * atAnalysisRate * sizeof (float) + 8.0e6;
    std::cout << "[ figures  ] " << row.name << ": file " << file.getSize() << " bytes, peak live heap growth "
              << (peakHeap - heapBefore) / 1000000.0 << " MB\n";
    EXPECT_LT ((double) (peakHeap - heapBefore), allowedBytes) << "the decode held the signal at the claimed rate";
}

// One rate is accepted and the other refused, so the highest supported rate lies from 768 kHz up
// to just below 1 MHz.
INSTANTIATE_TEST_SUITE_P (
    Rates, AnalysisDecodeOfALyingFlac,
    testing::Values (ClaimedRateCase { "HighestRecordedRate", 768000, AnalysisDecodeStatus::succeeded },
                     ClaimedRateCase { "AboveAnyRecordedRate", 1000000, AnalysisDecodeStatus::unsupportedRate }),
    test::rowName);

} // namespace
} // namespace quorvalen
