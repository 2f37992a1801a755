// What a probe reads from a file's header, for every format the engine decodes.
#include "engine/AudioFileProbeJob.h"

#include <gtest/gtest.h>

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

    juce::File folder = juce::File::createTempFile ("probe");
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

} // namespace
} // namespace quorvalen
