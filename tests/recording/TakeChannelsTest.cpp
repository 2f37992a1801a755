/*
 * Writes 24-bit WAV takes into a temporary folder, runs duplicateTakeToStereo or splitStereoFile
 * on them, and compares what the result files hold with what the source file holds. Two routes
 * check the samples: writeTake and sameChannel compare decoded floats at moderate levels, while
 * writeFullScaleTake and integersOf stay in integers up to full scale. The last test covers
 * refused input, through the return value and the files left behind. The fixture's format manager
 * is passed to the functions under test and has to have its formats registered first, which SetUp
 * does.
 */
#include "recording/TakeChannels.h"

#include "support/AudioFixtures.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
/** A 24-bit WAV whose channels each hold their own ramp, long enough for several blocks. */
juce::File writeTake (const juce::File& file, int channels, int samples = 20000)
{
    juce::WavAudioFormat wav;
    // The writer takes over the stream and is destroyed as the function returns, which completes
    // the file before a caller opens it.
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::FileOutputStream (file), 48000.0, (unsigned int) channels, 24, {}, 0));
    juce::AudioBuffer<float> buffer (channels, samples);
    // The second channel climbs twice as fast: sample 1 is -0.499 in channel 0 and -0.498 in
    // channel 1, so swapped sides fail the comparison. Values run from -0.5 to 0.499 and stay
    // clear of the upper half of the scale.
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            buffer.setSample (c, i, (float) ((i * (c + 1)) % 1000) / 1000.0f - 0.5f);
    writer->writeFromAudioSampleBuffer (buffer, 0, samples);
    return file;
}

bool sameChannel (const juce::AudioBuffer<float>& a, int channelA, const juce::AudioBuffer<float>& b, int channelB)
{
    // Unequal lengths end the comparison here, which also keeps the sample index valid in both
    // buffers. The channel numbers are not checked, so callers assert the channel count first.
    if (a.getNumSamples() != b.getNumSamples())
        return false;
    for (int i = 0; i < a.getNumSamples(); ++i)
        if (a.getSample (channelA, i) != b.getSample (channelB, i))
            return false;
    return true;
}

class TakeChannels : public testing::Test
{
protected:
    void SetUp() override { formats.registerBasicFormats(); }
    void TearDown() override { folder.deleteRecursively(); }

    juce::File folder = test::makeTemporaryFolder ("take-channels-");
    juce::AudioFormatManager formats;
};

TEST_F (TakeChannels, AMonoTakeIsCopiedOntoBothSidesAndAStereoTakeSplitIntoItsChannels)
{
    const auto mono = writeTake (folder.getChildFile ("Take.wav"), 1);
    const auto copy = folder.getChildFile ("Take (stereo).wav");
    ASSERT_TRUE (duplicateTakeToStereo (mono, copy, formats));
    const auto source = test::readAudioFile (mono), both = test::readAudioFile (copy);
    ASSERT_EQ (both.getNumChannels(), 2);
    EXPECT_TRUE (sameChannel (both, 0, source, 0) && sameChannel (both, 1, source, 0));

    const auto stereo = writeTake (folder.getChildFile ("Stereo.wav"), 2);
    const auto left = folder.getChildFile ("Stereo (left).wav"), right = folder.getChildFile ("Stereo (right).wav");
    ASSERT_TRUE (splitStereoFile (stereo, left, right, formats));
    const auto whole = test::readAudioFile (stereo), l = test::readAudioFile (left), r = test::readAudioFile (right);
    ASSERT_EQ (l.getNumChannels(), 1);
    ASSERT_EQ (r.getNumChannels(), 1);
    EXPECT_TRUE (sameChannel (l, 0, whole, 0));
    EXPECT_TRUE (sameChannel (r, 0, whole, 1));
}

/** Every 24-bit value from the top of the scale down in steps of 997, so
    that half of them lie above half scale, where a copy through floats
    comes back one step low; the other channel the same, negated. */
juce::File writeFullScaleTake (const juce::File& file, int channels, int samples = 20000)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::FileOutputStream (file), 48000.0, (unsigned int) channels, 24, {}, 0));
    std::vector<std::vector<int>> data ((size_t) channels, std::vector<int> ((size_t) samples));
    // The factor 256 moves a 24-bit value into the top of the 32-bit integer the writer expects.
    // Sample 0 is 8388607 and sample 1 is 8387610; at sample 8414 the remainder wraps to 151 and
    // the ramp starts again near the top. The smallest value is 1, and the largest times 256 still
    // fits an int.
    for (int i = 0; i < samples; ++i)
        for (int c = 0; c < channels; ++c)
            data[(size_t) c][(size_t) i] = (0x7fffff - (i * 997) % 0x7fffff) * (c == 0 ? 256 : -256);
    std::vector<const int*> pointers;
    for (const auto& channel : data)
        pointers.push_back (channel.data());
    // The writer finds the end of the channel list by this null pointer.
    pointers.push_back (nullptr);
    writer->write (pointers.data(), samples);
    return file;
}

/** The samples of one channel as the file holds them. */
std::vector<int> integersOf (const juce::File& file, int channel)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    // A file that can't be read, or lacks the channel, gives an empty vector instead of a failure.
    if (reader == nullptr || channel >= (int) reader->numChannels)
        return {};
    std::vector<std::vector<int>> data (reader->numChannels, std::vector<int> ((size_t) reader->lengthInSamples));
    std::vector<int*> pointers;
    for (auto& c : data)
        pointers.push_back (c.data());
    reader->read (pointers.data(), (int) pointers.size(), 0, (int) reader->lengthInSamples, false);
    return data[(size_t) channel];
}

TEST_F (TakeChannels, EverySamplePassesUnchangedUpToFullScale)
{
    const auto mono = writeFullScaleTake (folder.getChildFile ("Loud.wav"), 1);
    const auto copy = folder.getChildFile ("Loud (stereo).wav");
    ASSERT_TRUE (duplicateTakeToStereo (mono, copy, formats));
    const auto source = integersOf (mono, 0);
    // Without this count, two unreadable files would compare as equal empty vectors below.
    ASSERT_EQ (source.size(), 20000u);
    EXPECT_TRUE (integersOf (copy, 0) == source);
    EXPECT_TRUE (integersOf (copy, 1) == source);

    const auto stereo = writeFullScaleTake (folder.getChildFile ("Loud pair.wav"), 2);
    const auto left = folder.getChildFile ("Loud pair (left).wav"), right = folder.getChildFile ("Loud pair (right).wav");
    ASSERT_TRUE (splitStereoFile (stereo, left, right, formats));
    EXPECT_TRUE (integersOf (left, 0) == integersOf (stereo, 0));
    EXPECT_TRUE (integersOf (right, 0) == integersOf (stereo, 1));
}

TEST_F (TakeChannels, RefusesWhatDoesNotFitAndLeavesNoFile)
{
    const auto mono = writeTake (folder.getChildFile ("Take.wav"), 1);
    const auto stereo = writeTake (folder.getChildFile ("Stereo.wav"), 2);
    const auto out = folder.getChildFile ("out.wav"), other = folder.getChildFile ("other.wav");
    EXPECT_FALSE (duplicateTakeToStereo (stereo, out, formats));  // not mono
    EXPECT_FALSE (duplicateTakeToStereo (folder.getChildFile ("missing.wav"), out, formats));
    EXPECT_FALSE (splitStereoFile (mono, out, other, formats));  // not stereo
    // Existing text makes a write visible: the refusal of one path for both sides has to come
    // before the output is opened, or this content would be lost.
    ASSERT_TRUE (out.replaceWithText ("keep me"));
    EXPECT_FALSE (splitStereoFile (stereo, out, out, formats));  // one path for both sides
    EXPECT_EQ (out.loadFileAsString(), "keep me");
    EXPECT_FALSE (other.exists());
}
} // namespace
} // namespace quorvalen
