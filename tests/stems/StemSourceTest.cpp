#include "stems/StemSource.h"

#include "core/OneShotResample.h"
#include "engine/AudioFileReader.h"

#include "support/AudioFixtures.h"
#include "support/ParamNames.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace quorvalen
{
namespace
{
/** Sample i of channel c holds c + i / 1e6, so any sample tells where it came from. */
juce::AudioBuffer<float> numberedSignal (int channels, int samples)
{
    juce::AudioBuffer<float> signal (channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            signal.setSample (c, i, (float) c * 0.1f + (float) i / 1.0e6f);
    return signal;
}

class StemSource : public testing::Test
{
protected:
    juce::File wav (const juce::String& name, const juce::AudioBuffer<float>& signal, double rateHz)
    {
        const auto file = folder.folder.getChildFile (name);
        test::writeWav (file, signal, rateHz);
        return file;
    }

    juce::AudioBuffer<float> read (const juce::File& file, StemSourceWindow window = {}, juce::int64 maxSamples = maxStemSourceSamples)
    {
        return readSourceAudio (file.getFullPathName(), window, {}, {}, maxSamples);
    }

    test::ScopedTemporaryFolder folder { "stem-source-" };
};

TEST_F (StemSource, ConvertsOtherRatesTo44100AndKeeps44100AsItIs)
{
    juce::AudioBuffer<float> tone (1, 48000);
    for (int i = 0; i < 48000; ++i)
        tone.setSample (0, i, 0.5f * std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * i / 48000.0));
    const auto converted = read (wav ("48k.wav", tone, 48000));
    ASSERT_EQ (converted.getNumChannels(), 2);
    EXPECT_EQ (converted.getNumSamples(), 44100);
    // 440 Hz stays 440 Hz: one second of it at 44.1 kHz.
    EXPECT_NEAR (converted.getSample (0, 22050), 0.5f * std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * 0.5), 0.02);

    const auto signal = numberedSignal (2, 1000);
    const auto same = read (wav ("44k.wav", signal, 44100));
    ASSERT_EQ (same.getNumSamples(), 1000);
    EXPECT_EQ (same.getSample (1, 999), signal.getSample (1, 999));
}

TEST_F (StemSource, CopiesMonoToBothChannelsAndDropsChannelsPastTwo)
{
    const auto mono = read (wav ("mono.wav", numberedSignal (1, 100), 44100));
    EXPECT_EQ (mono.getSample (1, 42), mono.getSample (0, 42));
    EXPECT_NE (mono.getSample (0, 42), 0.0f);

    const auto six = read (wav ("six.wav", numberedSignal (6, 100), 44100));
    ASSERT_EQ (six.getNumChannels(), 2);
    EXPECT_FLOAT_EQ (six.getSample (1, 42), 0.1f + 42 / 1.0e6f);
}

TEST_F (StemSource, ReadsTheWindowAndRefusesAnEmptyOne)
{
    const auto file = wav ("long.wav", numberedSignal (2, 88200), 44100);
    const auto window = read (file, { 1000, 500 });
    ASSERT_EQ (window.getNumSamples(), 22050);
    EXPECT_FLOAT_EQ (window.getSample (0, 0), 44100 / 1.0e6f);
    EXPECT_FLOAT_EQ (window.getSample (0, 22049), 66149 / 1.0e6f);
    EXPECT_EQ (read (file, { 1500, 5000 }).getNumSamples(), 88200 - 66150);

    try
    {
        read (file, { 2000, 0 });
        FAIL() << "a window past the end was read";
    }
    catch (const StemSeparationError& e)
    {
        EXPECT_EQ (e.getCode(), StemFailureCode::decode);
        EXPECT_STREQ (e.what(), "Selected source window is empty.");
    }
}

TEST_F (StemSource, RefusesASourceLongerThanTheLimitNamingIt)
{
    const auto file = wav ("long.wav", numberedSignal (2, 88200), 44100);
    EXPECT_EQ (read (file, {}, 88200).getNumSamples(), 88200);
    try
    {
        read (file, {}, 44100);
        FAIL() << "a source over the limit was read";
    }
    catch (const StemSeparationError& e)
    {
        EXPECT_EQ (e.getCode(), StemFailureCode::decode);
        EXPECT_TRUE (juce::String (e.what()).contains ("at most 0 min 1 s")) << e.what();
        EXPECT_TRUE (juce::String (e.what()).contains ("0 min 2 s long")) << e.what();
    }
}

TEST_F (StemSource, ReadsWhatTheFinderHandsBackAndFailsWhenItHasNothing)
{
    const auto decoded = wav ("decoded.wav", numberedSignal (2, 300), 44100);
    const auto source = folder.folder.getChildFile ("song.mp3");
    juce::File asked;
    const StemSourceFinder finder = [&] (const juce::File& s, const std::function<bool()>&) { asked = s; return decoded; };
    EXPECT_EQ (readSourceAudio (source.getFullPathName(), {}, finder, {}).getNumSamples(), 300);
    EXPECT_EQ (asked, source);

    const StemSourceFinder none = [] (const juce::File&, const std::function<bool()>&) { return juce::File(); };
    for (const bool cancelled : { false, true })
    {
        try
        {
            readSourceAudio (source.getFullPathName(), {}, none, [cancelled] { return cancelled; });
            FAIL();
        }
        catch (const StemSeparationError& e)
        {
            EXPECT_EQ (e.getCode(), cancelled ? StemFailureCode::cancelled : StemFailureCode::decode);
            if (! cancelled)
                EXPECT_EQ (juce::String (e.what()), "Could not read source audio: " + source.getFullPathName());
        }
    }
}

/** A long source, read as the separation reads it and as JUCE reads it in one go. */
struct LongSourceCase
{
    const char* name;
    int channels, bitsPerSample;
    double rateHz, windowStartMs;
};

class LongStemSource : public testing::TestWithParam<LongSourceCase>
{
protected:
    test::ScopedTemporaryFolder folder { "stem-source-" };
};

TEST_P (LongStemSource, ReadsEverySampleAsOneReadOfTheWholeWouldGiveThem)
{
    const auto& c = GetParam();
    // Over a minute: read in pieces where the format allows. Noise, a
    // different one per channel, so a piece read from the wrong place or into
    // the wrong channel cannot pass.
    constexpr int samples = 2800003;
    juce::Random random (c.channels * 100 + c.bitsPerSample);
    juce::AudioBuffer<float> signal (c.channels, samples);
    for (int channel = 0; channel < c.channels; ++channel)
        for (int i = 0; i < samples; ++i)
            signal.setSample (channel, i, random.nextFloat() - 0.5f);
    const auto file = folder.folder.getChildFile ("long.wav");
    test::writeWav (file, signal, c.rateHz, c.bitsPerSample);

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto reader = openAudioFileReader (formats, file);
    ASSERT_NE (reader, nullptr);
    const auto first = (juce::int64) (c.windowStartMs * c.rateHz / 1000.0);
    const int count = (int) (reader->lengthInSamples - first);
    juce::AudioBuffer<float> whole (2, count);
    whole.clear();
    reader->read (&whole, 0, count, first, true, true);
    if (c.rateHz != stemSampleRateHz)
    {
        const auto outputCount = (int) std::ceil ((double) count * stemSampleRateHz / c.rateHz);
        juce::AudioBuffer<float> converted (2, outputCount);
        for (int channel = 0; channel < 2; ++channel)
        {
            std::vector<float> output ((size_t) outputCount, 0.0f);
            ASSERT_EQ (resampleOnce (whole.getReadPointer (channel), count, stemSampleRateHz / c.rateHz, output).error, 0);
            converted.copyFrom (channel, 0, output.data(), outputCount);
        }
        whole = converted;
    }

    const auto read = readSourceAudio (file.getFullPathName(), { c.windowStartMs, 0 }, {}, {});
    ASSERT_EQ (read.getNumChannels(), 2);
    ASSERT_EQ (read.getNumSamples(), whole.getNumSamples());
    for (int channel = 0; channel < 2; ++channel)
        EXPECT_EQ (std::memcmp (read.getReadPointer (channel), whole.getReadPointer (channel), sizeof (float) * (size_t) whole.getNumSamples()), 0)
            << "channel " << channel;
}

INSTANTIATE_TEST_SUITE_P (Cases, LongStemSource,
                          testing::Values (LongSourceCase { "Stereo16Bit", 2, 16, 44100, 0 },
                                           LongSourceCase { "Stereo24BitFromAWindowStart", 2, 24, 44100, 1234.5 },
                                           LongSourceCase { "MonoFloat", 1, 32, 44100, 0 },
                                           LongSourceCase { "Stereo48k", 2, 16, 48000, 0 }),
                          test::rowName);

TEST (MixtureStatistics, AreTheMonoSumsMeanAndSampleDeviation)
{
    juce::AudioBuffer<float> silent (2, 10);
    silent.clear();
    EXPECT_EQ (mixtureMeanAndStd (silent).mean, 0.0f);
    EXPECT_EQ (mixtureMeanAndStd (silent).std, 1.0f);

    juce::AudioBuffer<float> two (2, 2);
    two.setSample (0, 0, 0.0f), two.setSample (1, 0, 2.0f);  // mono 1
    two.setSample (0, 1, 3.0f), two.setSample (1, 1, 3.0f);  // mono 3
    const auto statistics = mixtureMeanAndStd (two);
    EXPECT_FLOAT_EQ (statistics.mean, 2.0f);
    EXPECT_FLOAT_EQ (statistics.std, std::sqrt (2.0f));

    auto copy = two;
    normaliseMixture (copy, statistics);
    EXPECT_FLOAT_EQ (copy.getSample (1, 0), 0.0f);
    denormaliseStem (copy, statistics);
    EXPECT_FLOAT_EQ (copy.getSample (0, 1), 3.0f);
}
} // namespace
} // namespace quorvalen
