// Which formats get a try at a file, by the search asked for.
#include "engine/AudioFileReader.h"
#include "support/AudioFixtures.h"
#include "support/ParamNames.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
// Writes one tone twice as 16-bit WAV data, under a .wav and a .flac name, so only the extension
// can make the two files open differently.
class AudioFileReaderFiles : public testing::Test
{
protected:
    void SetUp() override
    {
        // A new format manager knows no formats, so without this call no search could open either
        // file.
        formats.registerBasicFormats();
        juce::AudioBuffer<float> tone (2, 1000);
        for (int i = 0; i < tone.getNumSamples(); ++i)
            for (int channel = 0; channel < 2; ++channel)
                tone.setSample (channel, i, 0.25f * std::sin (0.05f * (float) i * (float) (channel + 1)));
        test::writeWav (wav, tone, 44100.0, 16);
        test::writeWav (wavNamedFlac, tone, 44100.0, 16);
    }
    void TearDown() override { folder.deleteRecursively(); }

    // Members initialise in declaration order: the folder has to stay above the two paths built
    // from it.
    juce::File folder = test::makeTemporaryFolder ("quorvalen-reader-");
    juce::File wav = folder.getChildFile ("tone.wav");
    juce::File wavNamedFlac = folder.getChildFile ("tone.flac");
    juce::AudioFormatManager formats;
};

struct SearchCase
{
    const char* name;
    FormatSearch search;
    // Whether the WAV data named tone.flac is expected to open under this search.
    bool readsMislabelledFile;
};

class AudioFileReaderSearch : public AudioFileReaderFiles, public testing::WithParamInterface<SearchCase> {};

TEST_P (AudioFileReaderSearch, ReadsAMislabelledFileOnlyWhenContentCounts)
{
    const auto reader = openAudioFileReader (formats, wav, { GetParam().search });
    // The correctly named file has to open under each search; stopping here on null also protects
    // the dereference below.
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, 1000);

    const auto mislabelled = openAudioFileReader (formats, wavNamedFlac, { GetParam().search });
    EXPECT_EQ (mislabelled != nullptr, GetParam().readsMislabelledFile);
    if (mislabelled != nullptr)
    {
        // The reader has to report the WAV format, which shows that the content decided and not
        // the .flac name.
        EXPECT_EQ (mislabelled->getFormatName(), juce::WavAudioFormat().getFormatName());
    }
}

INSTANTIATE_TEST_SUITE_P (Searches, AudioFileReaderSearch,
                          testing::Values (SearchCase { "ByExtension", FormatSearch::byExtension, false },
                                           SearchCase { "ByContent", FormatSearch::byContent, true },
                                           SearchCase { "ByExtensionThenContent", FormatSearch::byExtensionThenContent, true }),
                          test::rowName);

} // namespace
} // namespace quorvalen
