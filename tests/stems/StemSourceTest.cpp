/*
 * Checks how an audio file becomes the 44.1 kHz stereo buffer that separation works on, and how
 * that mixture is normalised. The tests write synthetic WAV files into a temporary folder, read
 * them back through readSourceAudio and compare sample counts, values, or the code and text of the
 * StemSeparationError thrown. Short files hold numbered samples, so a value reveals its position;
 * long ones hold noise or tones and exercise reading in pieces, rate conversion and cancelling.
 * Expected results come from arithmetic on the inputs, from a separate double-precision
 * interpolator, or from one direct JUCE read. The last test needs no file and works on small
 * buffers in memory.
 */
#include "stems/StemSource.h"

#include "engine/AudioFileReader.h"

#include "support/AudioFixtures.h"
#include "support/ParamNames.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

namespace quorvalen
{
namespace
{
/** Sample i of channel c holds c + i / 1e6, so any sample tells where it came from. */
juce::AudioBuffer<float> numberedSignal (int channels, int samples)
{
    // Channels are 0.1 apart and samples 0.000001 apart, so a signal must stay under 100000
    // samples or one channel's values run into the next one's. The longest used here, 88200
    // samples, adds at most 0.088199.
    juce::AudioBuffer<float> signal (channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            signal.setSample (c, i, (float) c * 0.1f + (float) i / 1.0e6f);
    return signal;
}

/** The 5-point Lagrange interpolation of `input` at 44.1 kHz, worked out
    here in double precision: output j is the polynomial through the input
    samples floor (p) - 2 … floor (p) + 2 (silence outside the input) at
    p = j × rateHz / 44100, so output 0 is input sample 0. */
std::vector<float> lagrangeReference (const float* input, int count, double rateHz, int outputCount)
{
    std::vector<float> output ((size_t) outputCount);
    // Input samples per output sample: 48000 / 44100 is about 1.0884, so output 1 lies between
    // input samples 1 and 2.
    const double ratio = rateHz / stemSampleRateHz;
    // The index is signed because the first outputs reach before the input: output 0 asks for
    // samples -2 and -1, which count as 0.
    const auto at = [&] (juce::int64 i) { return i >= 0 && i < count ? (double) input[i] : 0.0; };
    for (int j = 0; j < outputCount; ++j)
    {
        // Multiplied afresh for each output rather than accumulated, so rounding error does not
        // build up over millions of samples.
        const double p = j * ratio;
        const auto m = (juce::int64) std::floor (p);
        const double f = p - (double) m;
        double value = 0;
        for (int k = -2; k <= 2; ++k)
        {
            // The weight of point k is 1 when f equals k and 0 at the other four points. With f =
            // 0 only k = 0 counts, so a position that falls exactly on an input sample returns
            // that sample unchanged.
            double basis = 1;
            for (int l = -2; l <= 2; ++l)
                if (l != k)
                    basis *= (f - l) / (double) (k - l);
            value += basis * at (m + k);
        }
        output[(size_t) j] = (float) value;
    }
    return output;
}

// GoogleTest builds a new fixture for each test, so each gets its own folder, and two tests can
// both write "long.wav".
class StemSource : public testing::Test
{
protected:
    juce::File wav (const juce::String& name, const juce::AudioBuffer<float>& signal, double rateHz)
    {
        const auto file = folder.folder.getChildFile (name);
        test::writeWav (file, signal, rateHz);
        return file;
    }

    // Reads with no finder and no cancel callback. The default window takes the whole file.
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
    // Without this, two silent channels would also pass the equality above.
    EXPECT_NE (mono.getSample (0, 42), 0.0f);

    const auto six = read (wav ("six.wav", numberedSignal (6, 100), 44100));
    ASSERT_EQ (six.getNumChannels(), 2);
    // Channel 1 must arrive as it was. Mixing the other channels into it would move it away from
    // 0.100042.
    EXPECT_FLOAT_EQ (six.getSample (1, 42), 0.1f + 42 / 1.0e6f);
}

TEST_F (StemSource, ReadsTheWindowAndRefusesAnEmptyOne)
{
    const auto file = wav ("long.wav", numberedSignal (2, 88200), 44100);
    // 1000 ms is sample 44100 and 500 ms is 22050 samples, so the last one read is 44100 + 22049 =
    // 66149.
    const auto window = read (file, { 1000, 500 });
    ASSERT_EQ (window.getNumSamples(), 22050);
    EXPECT_FLOAT_EQ (window.getSample (0, 0), 44100 / 1.0e6f);
    EXPECT_FLOAT_EQ (window.getSample (0, 22049), 66149 / 1.0e6f);
    // The window would end at 6.5 s in a 2 s file, so it is cut at the file's end and leaves 88200
    // - 66150 = 22050 samples.
    EXPECT_EQ (read (file, { 1500, 5000 }).getNumSamples(), 88200 - 66150);

    try
    {
        // A length of 0 asks for the rest of the file, and from 2000 ms, sample 88200, nothing is
        // left.
        read (file, { 2000, 0 });
        FAIL() << "a window past the end was read";
    }
    catch (const StemSeparationError& e)
    {
        EXPECT_EQ (e.getCode(), StemFailureCode::decode);
        EXPECT_STREQ (e.what(), "Selected source window is empty.");
    }
}

/** A window from a clip's times, as any client number may make them. */
struct WindowCase
{
    const char* name;
    double startMs, lengthMs;
    int firstSample, samples;  // samples 0: the window is refused as empty
};

// The base fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class StemSourceWindows : public StemSource, public testing::WithParamInterface<WindowCase> {};

TEST_P (StemSourceWindows, AreClampedToTheFileBeforeTheyBecomeSamplePositions)
{
    const auto& c = GetParam();
    const auto file = wav ("numbered.wav", numberedSignal (2, 88200), 44100);
    if (c.samples == 0)
    {
        try
        {
            read (file, { c.startMs, c.lengthMs });
            FAIL() << "a window past the end was read";
        }
        catch (const StemSeparationError& e)
        {
            EXPECT_EQ (e.getCode(), StemFailureCode::decode);
            EXPECT_STREQ (e.what(), "Selected source window is empty.");
        }
        return;
    }
    const auto window = read (file, { c.startMs, c.lengthMs });
    ASSERT_EQ (window.getNumSamples(), c.samples);
    EXPECT_FLOAT_EQ (window.getSample (0, 0), (float) c.firstSample / 1.0e6f);
}

const auto infinity = std::numeric_limits<double>::infinity();
const auto notANumber = std::numeric_limits<double>::quiet_NaN();

// The negative start must be clamped to 0 before the length is applied: 500 ms then gives 22050
// samples, where an end worked out from -1.0e308 would leave none. In the last row 1999.99 ms is
// sample 88199.559, rounded down to 88199, the final sample of the file.
INSTANTIATE_TEST_SUITE_P (
    Cases, StemSourceWindows,
    testing::Values (WindowCase { "HugeStart", 1.0e308, 500, 0, 0 },
                     WindowCase { "InfiniteStart", infinity, 0, 0, 0 },
                     WindowCase { "HugeNegativeStart", -1.0e308, 500, 0, 22050 },
                     WindowCase { "NaNStartReadsFromTheBeginning", notANumber, 500, 0, 22050 },
                     WindowCase { "HugeLengthRunsToTheEnd", 1000, 1.0e308, 44100, 44100 },
                     WindowCase { "InfiniteLengthRunsToTheEnd", 1000, infinity, 44100, 44100 },
                     WindowCase { "NaNLengthIsTheRest", 1500, notANumber, 66150, 22050 },
                     WindowCase { "StartJustBeforeTheEnd", 1999.99, 1.0e300, 88199, 1 }),
    test::rowName);

TEST_F (StemSource, ACancelDuringTheDecodeOrTheConversionEndsItAtItsNextPiece)
{
    // A minute at 48 kHz: read in pieces and converted in pieces, with a
    // cancel check before each. A cancel at any of those checks ends the read.
    juce::AudioBuffer<float> tone (2, 48000 * 60);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < tone.getNumSamples(); ++i)
            tone.setSample (c, i, 0.25f * (float) std::sin (0.01 * i * (c + 1)));
    const auto file = wav ("minute48k.wav", tone, 48000);
    std::atomic<int> checks { 0 };
    // This callback counts and never cancels, so checks ends as the total for a complete read. The
    // loop below picks its cancel points from that total.
    const auto whole = readSourceAudio (file.getFullPathName(), {}, {}, [&checks] { ++checks; return false; });
    EXPECT_EQ (whole.getNumSamples(), 44100 * 60);
    // At least every few seconds of audio, in the decode and in the conversion.
    EXPECT_GE (checks.load(), 2 * 60 / 6) << "checked too seldom to end a long read promptly";

    // The last value cancels at the very last check of a full read, which must still throw rather
    // than return the finished audio.
    for (const int cancelAt : { 1, checks.load() / 3, checks.load() / 2, checks.load() - 1, checks.load() })
    {
        SCOPED_TRACE ("cancelled at check " + std::to_string (cancelAt));
        std::atomic<int> seen { 0 };
        try
        {
            readSourceAudio (file.getFullPathName(), {}, {}, [&seen, cancelAt] { return ++seen >= cancelAt; });
            FAIL() << "a cancelled read returned";
        }
        catch (const StemSeparationError& e)
        {
            EXPECT_EQ (e.getCode(), StemFailureCode::cancelled);
            EXPECT_STREQ (e.what(), "Cancelled");
        }
    }
}

TEST_F (StemSource, RefusesASourceLongerThanTheLimitNamingIt)
{
    const auto file = wav ("long.wav", numberedSignal (2, 88200), 44100);
    // The limit is inclusive: 88200 samples pass a limit of 88200.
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
    // Never written to disk, so the audio can only come from the file the finder returns.
    const auto source = folder.folder.getChildFile ("song.mp3");
    juce::File asked;
    const StemSourceFinder finder = [&] (const juce::File& s, const std::function<bool()>&) { asked = s; return decoded; };
    EXPECT_EQ (readSourceAudio (source.getFullPathName(), {}, finder, {}).getNumSamples(), 300);
    EXPECT_EQ (asked, source);

    const StemSourceFinder none = [] (const juce::File&, const std::function<bool()>&) { return juce::File(); };
    // The finder fails alike in both rounds. Only the cancel state differs, and it must turn the
    // decode failure into a cancelled one.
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
    // The seed depends only on the case, so a failing run repeats with the same noise. Subtracting
    // 0.5 keeps the samples from -0.5 up to 0.5, clear of clipping.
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
    // The cast drops the fraction: 1234.5 ms at 44.1 kHz is 54441.45, so reading starts at sample
    // 54441 and 2745562 samples remain.
    const auto first = (juce::int64) (c.windowStartMs * c.rateHz / 1000.0);
    const int count = (int) (reader->lengthInSamples - first);
    juce::AudioBuffer<float> whole (2, count);
    whole.clear();
    // Asking for both sides fills both channels even from a mono file, which matches the mono
    // copying expected of readSourceAudio.
    reader->read (&whole, 0, count, first, true, true);
    const auto read = readSourceAudio (file.getFullPathName(), { c.windowStartMs, 0 }, {}, {});
    ASSERT_EQ (read.getNumChannels(), 2);
    if (c.rateHz != stemSampleRateHz)
    {
        // Rounded up so that a last partial step still gets an output: 2800003 samples at 48 kHz
        // make 2572502.76, hence 2572503.
        const auto outputCount = (int) std::ceil ((double) count * stemSampleRateHz / c.rateHz);
        ASSERT_EQ (read.getNumSamples(), outputCount);
        for (int channel = 0; channel < 2; ++channel)
        {
            const auto expected = lagrangeReference (whole.getReadPointer (channel), count, c.rateHz, outputCount);
            float worst = 0;
            for (int j = 0; j < outputCount; ++j)
                worst = std::max (worst, std::abs (read.getSample (channel, j) - expected[(size_t) j]));
            EXPECT_LT (worst, 2.0e-6f) << "channel " << channel;
        }
        return;
    }
    ASSERT_EQ (read.getNumSamples(), whole.getNumSamples());
    // At 44.1 kHz nothing is resampled, so the samples must match bit for bit, with no tolerance.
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
    // Silence has no spread, yet std is reported as 1, which keeps a division by it defined.
    EXPECT_EQ (mixtureMeanAndStd (silent).std, 1.0f);

    juce::AudioBuffer<float> two (2, 2);
    two.setSample (0, 0, 0.0f), two.setSample (1, 0, 2.0f);  // mono 1
    two.setSample (0, 1, 3.0f), two.setSample (1, 1, 3.0f);  // mono 3
    const auto statistics = mixtureMeanAndStd (two);
    EXPECT_FLOAT_EQ (statistics.mean, 2.0f);
    // The mono values 1 and 3 each lie 1 from the mean 2. The squares sum to 2 and are divided by
    // n - 1 = 1, giving the square root of 2; dividing by n would give 1.
    EXPECT_FLOAT_EQ (statistics.std, std::sqrt (2.0f));

    auto copy = two;
    normaliseMixture (copy, statistics);
    // The 2 in the right channel equals the mean, so it becomes 0. Below, the 3 must survive the
    // round trip through both calls.
    EXPECT_FLOAT_EQ (copy.getSample (1, 0), 0.0f);
    denormaliseStem (copy, statistics);
    EXPECT_FLOAT_EQ (copy.getSample (0, 1), 3.0f);
}
} // namespace
} // namespace quorvalen
