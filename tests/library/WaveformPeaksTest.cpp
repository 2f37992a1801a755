// Peaks of generated files: layout, lane contents, the bucket arithmetic, and
// headers that claim more audio than their file holds.
#include "engine/AudioFileReader.h"
#include "library/WaveformPeaks.h"
#include "support/TemporaryFolder.h"
#include "library/PeaksCache.h"
#include "support/AudioFixtures.h"
#include "support/ParamNames.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <limits>

namespace quorvalen
{
namespace
{
constexpr double twoPi = 6.283185307179586;

/** A different sine per channel (amplitude 0.8 / (c + 1), frequency 110 × (c + 1) Hz)
    so that bleed, swapped lanes and a union instead of a mean all show. */
juce::AudioBuffer<float> makeDistinctChannels (int channels, int lengthSamples, double rateHz)
{
    juce::AudioBuffer<float> signal (channels, lengthSamples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < lengthSamples; ++i)
            signal.setSample (c, i, (float) (0.8 / (c + 1) * std::sin (twoPi * 110.0 * (c + 1) * i / rateHz)));
    return signal;
}

using test::writeWav;

class WaveformPeaksFile : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (folder.createDirectory());
        formats.registerBasicFormats();
    }
    void TearDown() override { folder.deleteRecursively(); }

    juce::File folder = test::makeTemporaryFolder ("quorvalen-peaks-");
    juce::AudioFormatManager formats;
};

struct LayoutCase
{
    const char* name;
    int channels;
    double rateHz;
    int lengthSamples, peaksPerSecond;
    int samplesPerPeak, peakCount, laneCount;
};

class WaveformPeaksLayout : public WaveformPeaksFile, public testing::WithParamInterface<LayoutCase> {};

TEST_P (WaveformPeaksLayout, HoldsTheMinAndMaxOfEveryBucketInLaneMajorOrder)
{
    const auto c = GetParam();
    const auto signal = makeDistinctChannels (c.channels, c.lengthSamples, c.rateHz);
    const auto file = folder.getChildFile ("signal.wav");
    writeWav (file, signal, c.rateHz);

    const auto peaks = computeWaveformPeaks (file, formats, c.peaksPerSecond);
    ASSERT_EQ (peaks.laneCount, c.laneCount);
    ASSERT_EQ (peaks.values.size(), (size_t) (c.laneCount * c.peakCount * 2));
    EXPECT_EQ (peaks.getPeakCount(), c.peakCount);
    EXPECT_EQ (peaks.sampleRateHz, c.rateHz);
    EXPECT_EQ (peaks.peaksPerSecond, c.peaksPerSecond);

    // Lane 0 is the mean of all channels; stereo adds left and right.
    auto laneValue = [&] (int lane, int i)
    {
        if (lane > 0)
            return signal.getSample (lane - 1, i);
        float sum = 0.0f;
        for (int ch = 0; ch < c.channels; ++ch)
            sum += signal.getSample (ch, i);
        return sum * (1.0f / (float) c.channels);
    };

    for (int lane = 0; lane < c.laneCount; ++lane)
        for (int p = 0; p < c.peakCount; ++p)
        {
            const int begin = p * c.samplesPerPeak;
            const int end = std::min (c.lengthSamples, begin + c.samplesPerPeak);
            float lo = laneValue (lane, begin), hi = lo;
            for (int i = begin + 1; i < end; ++i)
            {
                lo = std::min (lo, laneValue (lane, i));
                hi = std::max (hi, laneValue (lane, i));
            }
            const auto at = (size_t) ((lane * c.peakCount + p) * 2);
            ASSERT_FLOAT_EQ (peaks.values[at], lo) << "lane " << lane << " peak " << p;
            ASSERT_FLOAT_EQ (peaks.values[at + 1], hi) << "lane " << lane << " peak " << p;
        }
}

INSTANTIATE_TEST_SUITE_P (
    Files, WaveformPeaksLayout,
    testing::Values (LayoutCase { "MonoLastPeakHoldsTheRemainder", 1, 44100.0, 44100, 500, 88, 502, 1 },  // last peak holds 12 samples
                     LayoutCase { "StereoHasAMeanLaneAndOnePerChannel", 2, 44100.0, 44100, 500, 88, 502, 3 },
                     LayoutCase { "SixChannelsHaveOnlyTheMeanLane", 6, 48000.0, 4800, 100, 480, 10, 1 },
                     LayoutCase { "PeakRateAboveTheSampleRate", 2, 8000.0, 300, 20000, 1, 300, 3 },
                     LayoutCase { "MonoAcrossAReadBlock", 1, 48000.0, 32768 + 100, 48000, 1, 32868, 1 }),
    test::rowName);

TEST_F (WaveformPeaksFile, StereoMeanLaneIsTheAverageNotTheUnionOfTheChannels)
{
    // Left 0.5 × sine, right −0.25 × the same sine: the mean swings ±0.125, the channels
    // ±0.5 and ±0.25. 100 peaks per second at 44.1 kHz puts one whole 100 Hz cycle in each.
    constexpr double rateHz = 44100.0;
    juce::AudioBuffer<float> signal (2, 44100);
    for (int i = 0; i < signal.getNumSamples(); ++i)
    {
        const auto s = (float) std::sin (twoPi * 100.0 * i / rateHz + 0.3);
        signal.setSample (0, i, 0.5f * s);
        signal.setSample (1, i, -0.25f * s);
    }
    const auto file = folder.getChildFile ("antiphase.wav");
    writeWav (file, signal, rateHz);

    const auto peaks = computeWaveformPeaks (file, formats, 100);
    ASSERT_EQ (peaks.getPeakCount(), 100);
    const float amplitudes[] = { 0.125f, 0.5f, 0.25f };
    for (int lane = 0; lane < 3; ++lane)
        for (int p = 0; p < 100; ++p)
        {
            const auto at = (size_t) ((lane * 100 + p) * 2);
            EXPECT_NEAR (peaks.values[at], -amplitudes[lane], 1e-3f) << "lane " << lane << " peak " << p;
            EXPECT_NEAR (peaks.values[at + 1], amplitudes[lane], 1e-3f) << "lane " << lane << " peak " << p;
        }
}

TEST_F (WaveformPeaksFile, GivesNoPeaksForMissingOrUnreadableFilesAndBadRates)
{
    const auto wavFile = folder.getChildFile ("tone.wav");
    writeWav (wavFile, makeDistinctChannels (1, 1000, 44100.0), 44100.0);
    const auto textFile = folder.getChildFile ("notes.wav");
    ASSERT_TRUE (textFile.replaceWithText ("not audio at all"));

    struct Case
    {
        juce::File file;
        int peaksPerSecond;
    };
    const Case cases[] = { { folder.getChildFile ("absent.wav"), 500 }, { wavFile, 0 }, { wavFile, -20 }, { textFile, 500 } };

    for (const auto& c : cases)
    {
        const auto peaks = computeWaveformPeaks (c.file, formats, c.peaksPerSecond);
        EXPECT_TRUE (peaks.isEmpty()) << c.file.getFileName() << " " << c.peaksPerSecond;
        EXPECT_EQ (peaks.peaksPerSecond, c.peaksPerSecond);
        EXPECT_EQ (peaks.laneCount, 1);
        EXPECT_EQ (peaks.sampleRateHz, 0.0);
    }
}

TEST_F (WaveformPeaksFile, AReadFailureMidFileGivesNoPeaks)
{
    const auto file = folder.getChildFile ("stereo.wav");
    writeWav (file, makeDistinctChannels (2, 100000, 48000.0), 48000.0);

    struct Case
    {
        const char* name;
        juce::int64 failAfterSamples;
    };
    // The peaks are computed in blocks of 32768 samples.
    const Case cases[] = { { "in the first block", 100 }, { "in a later block", 70000 }, { "in the last block", 99999 } };

    for (const auto& c : cases)
    {
        juce::AudioFormatManager failing;
        failing.registerFormat (new test::ScriptedWavFormat ({ c.failAfterSamples, {} }), true);

        const auto peaks = computeWaveformPeaks (file, failing, 500);
        EXPECT_TRUE (peaks.isEmpty()) << c.name;
        EXPECT_EQ (peaks.laneCount, 1) << c.name;
        EXPECT_EQ (peaks.sampleRateHz, 0.0) << c.name;
        EXPECT_EQ (peaks.peaksPerSecond, 500) << c.name;
    }

    // The same file through a reader that does not fail has peaks, so the format is not at fault.
    juce::AudioFormatManager healthy;
    healthy.registerFormat (new test::ScriptedWavFormat ({}), true);
    EXPECT_EQ (computeWaveformPeaks (file, healthy, 500).getPeakCount(), 1042);
}

/** A file whose peaks at the asked rate would pass the bound, and the rate it gets. */
struct BoundCase
{
    const char* name;
    double rateHz;
    juce::int64 lengthSamples;
    int channels, requested, expected;
};

class PeaksRateWithinBound : public testing::TestWithParam<BoundCase> {};

juce::int64 peakCountAt (double rateHz, juce::int64 lengthSamples, int peaksPerSecond)
{
    const auto samplesPerPeak = std::max ((juce::int64) 1, (juce::int64) (rateHz / peaksPerSecond));
    return (lengthSamples + samplesPerPeak - 1) / samplesPerPeak;
}

TEST_P (PeaksRateWithinBound, IsTheHighestWholeRateWhosePeaksFit)
{
    const auto& c = GetParam();
    const auto rate = peaksPerSecondWithinBound (c.rateHz, c.lengthSamples, c.channels, c.requested);
    EXPECT_EQ (rate, c.expected);

    if (c.rateHz <= 0.0 || c.lengthSamples < 1 || rate == 1)
        return;
    const juce::int64 bytesPerPeak = (c.channels == 2 ? 3 : 1) * 8;
    EXPECT_LE (peakCountAt (c.rateHz, c.lengthSamples, rate) * bytesPerPeak, maxWaveformPeaksBytes);
    if (rate < c.requested)
        EXPECT_GT (peakCountAt (c.rateHz, c.lengthSamples, rate + 1) * bytesPerPeak, maxWaveformPeaksBytes);
}

INSTANTIATE_TEST_SUITE_P (
    Files, PeaksRateWithinBound,
    testing::Values (BoundCase { "ThreeMinutesOfStereoKeepTheTopRate", 44100.0, 180 * 44100, 2, 20000, 20000 },
                     BoundCase { "FourGigabytesOfStereoAtTheTopRate", 44100.0, 1073741814, 2, 20000, 172 },
                     BoundCase { "TenMinutesOfMonoHaveThreeTimesTheStereoPeaks", 44100.0, 600 * 44100, 1, 20000, 14700 },
                     BoundCase { "SixChannelsHaveOneLane", 48000.0, 30000000, 6, 20000, 16000 },
                     BoundCase { "ARateAboveTheSampleRate", 8000.0, 5000000, 2, 20000, 4000 },
                     BoundCase { "ADayOfStereoAtTheTimelineRate", 48000.0, (juce::int64) 86400 * 48000, 2, 500, 48 },
                     BoundCase { "YearsOfMonoGetOnePeakASecond", 8000.0, (juce::int64) 1 << 40, 1, 500, 1 },
                     BoundCase { "AnUnknownSampleRateKeepsTheRequest", 0.0, (juce::int64) 1 << 40, 2, 20000, 20000 },
                     BoundCase { "NoLengthKeepsTheRequest", 44100.0, 0, 2, 20000, 20000 }),
    test::rowName);

// Five million frames of 8 kHz stereo at 20,000 peaks a second would be one
// peak a frame, 120 MB: the peaks come at 4,000 a second, two frames a peak.
TEST_F (WaveformPeaksFile, ComputesTheFilePastTheBoundAtTheRateItsHeaderGives)
{
    constexpr int frames = 5000000;
    const auto file = folder.getChildFile ("long.wav");
    test::writeSparseWav (file, 8000.0, 2, 8, (juce::uint32) frames * 2);

    EXPECT_EQ (peaksPerSecondFor (file, formats, 20000), 4000);
    const auto peaks = computeWaveformPeaks (file, formats, 20000);
    EXPECT_EQ (peaks.peaksPerSecond, 4000);
    EXPECT_DOUBLE_EQ (effectivePeaksPerSecond (peaks), 4000.0);
    ASSERT_EQ (peaks.getPeakCount(), frames / 2);
    EXPECT_LE ((juce::int64) (peaks.values.size() * sizeof (float)), maxWaveformPeaksBytes);
    // Zero bytes at 8 bits are full negative scale, in every lane to the last peak.
    EXPECT_EQ (peaks.values.front(), -1.0f);
    EXPECT_EQ (peaks.values.back(), -1.0f);

    // A file within the bound keeps the asked rate.
    EXPECT_EQ (peaksPerSecondFor (file, formats, 500), 500);
}

// A silent stretch between sounds, and silence to the end of a file whose
// header is true, are peaks of (0, 0) like any others.
TEST_F (WaveformPeaksFile, KeepsTheSilenceOfAFileWhoseHeaderIsTrue)
{
    juce::AudioBuffer<float> signal (1, 1000);
    signal.clear();
    signal.setSample (0, 500, 0.5f);
    const auto file = folder.getChildFile ("blip.wav");
    writeWav (file, signal, 1000.0);

    const auto peaks = computeWaveformPeaks (file, formats, 100);  // 10 samples a peak
    ASSERT_EQ (peaks.getPeakCount(), 100);
    for (int p = 0; p < 100; ++p)
    {
        EXPECT_EQ (peaks.values[(size_t) p * 2], 0.0f) << p;
        EXPECT_EQ (peaks.values[(size_t) p * 2 + 1], p == 50 ? 0.5f : 0.0f) << p;
    }
}

using test::claimFlacSamples;
using test::claimWavDataBytes;
using test::patchFile;

/** A file of a few kilobytes whose header claims hours, 2^31 samples, or
    what its bytes could hold. */
struct LyingHeaderCase
{
    const char* name;
    bool flac;
    int channels;
    std::function<void (juce::MemoryBlock&)> claim;
    friend void PrintTo (const LyingHeaderCase& c, std::ostream* os) { *os << c.name; }
};

class WaveformPeaksOfLyingHeader : public WaveformPeaksFile, public testing::WithParamInterface<LyingHeaderCase> {};

// The same audio with a true header and with a lying one: the peaks, and the
// cache entry they make, are those of the audio the file really holds. A
// length of whole peaks ending on a sounding sample leaves no peak partly
// padded, so the two match exactly.
TEST_P (WaveformPeaksOfLyingHeader, GivesThePeaksOfTheAudioTheFileHolds)
{
    constexpr double rateHz = 44100.0;
    constexpr int peaksPerSecond = 500;  // 88 samples a peak
    const auto& c = GetParam();
    const int lengthSamples = 88 * (c.channels == 1 ? 22 : 11);  // under 4 KB at 16 bits
    const auto signal = makeDistinctChannels (c.channels, lengthSamples, rateHz);
    ASSERT_NE (signal.getSample (0, lengthSamples - 1), 0.0f);

    auto write = [&] (const juce::String& name)
    {
        const auto file = folder.getChildFile (name + (c.flac ? ".flac" : ".wav"));
        if (c.flac)
            test::writeFlac (file, signal, rateHz);
        else
            writeWav (file, signal, rateHz, 16);
        return file;
    };
    const auto honest = write ("honest");
    const auto lying = write ("lying");
    patchFile (lying, c.claim);
    ASSERT_LT (lying.getSize(), 4096);

    const auto truth = computeWaveformPeaks (honest, formats, peaksPerSecond);
    ASSERT_EQ (truth.getPeakCount(), lengthSamples / 88);

    const auto peaks = computeWaveformPeaks (lying, formats, peaksPerSecond);
    EXPECT_EQ (peaks.getPeakCount(), truth.getPeakCount());
    EXPECT_EQ (peaks.laneCount, truth.laneCount);
    EXPECT_EQ (peaks.values, truth.values);

    PeaksCache cache (folder.getChildFile ("cache"));
    ASSERT_TRUE (cache.store (honest, truth));
    ASSERT_TRUE (cache.store (lying, peaks));
    EXPECT_EQ (cache.cacheFileFor (lying, peaksPerSecond).getSize(), cache.cacheFileFor (honest, peaksPerSecond).getSize());
}

constexpr juce::uint32 anHourOfStereo16BitBytes = 3600u * 44100u * 4u;

INSTANTIATE_TEST_SUITE_P (
    Files, WaveformPeaksOfLyingHeader,
    testing::Values (
        LyingHeaderCase { "WavClaimingAnHour", false, 2, [] (juce::MemoryBlock& b) { claimWavDataBytes (b, anHourOfStereo16BitBytes); } },
        LyingHeaderCase { "WavClaimingTwoToThe31Samples", false, 1, [] (juce::MemoryBlock& b) { claimWavDataBytes (b, test::largestWavDataBytes); } },
        LyingHeaderCase { "FlacClaimingTwoToThe31Samples", true, 2, [] (juce::MemoryBlock& b) { claimFlacSamples (b, test::twoToThe31Samples); } },
        // No bound on its bytes catches this claim: the reader pads it all the same.
        LyingHeaderCase { "FlacClaimingWhatItsBytesCanHold", true, 2,
                          [] (juce::MemoryBlock& b) { claimFlacSamples (b, (juce::uint64) b.getSize() * maxCompressedSamplesPerByte); } }),
    test::rowName);

// Nothing sounds in what the file holds: no peaks, rather than a line of
// silence as long as the header claims.
TEST_F (WaveformPeaksFile, GivesNoPeaksForALyingHeaderOverSilence)
{
    juce::AudioBuffer<float> silence (1, 1000);
    silence.clear();
    const auto file = folder.getChildFile ("silence.wav");
    writeWav (file, silence, 44100.0, 16);
    patchFile (file, [] (juce::MemoryBlock& b) { claimWavDataBytes (b, test::largestWavDataBytes); });

    EXPECT_TRUE (computeWaveformPeaks (file, formats, 500).isEmpty());
}

} // namespace
} // namespace quorvalen
