#include "stems/StemWavWriter.h"

#include "stems/StemRecords.h"
#include "support/AudioFixtures.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <set>

namespace quorvalen
{
namespace
{
TEST (StemFileName, KeepsTheStemAndRunIdWhateverTheSourceName)
{
    const juce::String runId = "0f8e2c1a-1111-4222-8333-944445555666";
    const juce::String longNames[] = { juce::String::repeatedString ("a", 300),
                                       juce::String::repeatedString (juce::CharPointer_UTF8 ("\xe6\xad\x8c"), 120),  // 3 bytes each
                                       juce::String::repeatedString (juce::CharPointer_UTF8 ("\xf0\x9f\x8e\xb8"), 80) };
    for (const auto& source : longNames)
    {
        std::set<juce::String> names;
        for (const juce::String stem : canonicalStemNames)
        {
            const auto name = stemFileName (source, stem, runId);
            EXPECT_LE ((int) name.getNumBytesAsUTF8(), maxFileNameBytes);
            EXPECT_TRUE (name.endsWith (" - " + stem + " - " + runId + ".wav")) << name;
            EXPECT_TRUE (source.startsWith (name.upToFirstOccurrenceOf (" - ", false, false))) << "cut inside a character";
            names.insert (name);
        }
        EXPECT_EQ (names.size(), 4u);
    }
}

TEST (StemFileName, DropsWhatNamesMayNotHoldAndTheRunIdWhenThereIsNone)
{
    EXPECT_EQ (stemFileName ("AC/DC: \"Live\"?", "bass", "r1"), "ACDC Live - bass - r1.wav");
    EXPECT_EQ (stemFileName ("Song v1.2", "vocals", ""), "Song v1.2 - vocals.wav");
    EXPECT_EQ (stemFileName ("///", "drums", "r"), "Stem - drums - r.wav");
}

class StemWavWriter : public testing::Test
{
protected:
    juce::AudioBuffer<float> stem (int samples)
    {
        juce::AudioBuffer<float> buffer (2, samples);
        for (int i = 0; i < samples; ++i)
        {
            buffer.setSample (0, i, 0.5f * std::sin ((float) i * 0.01f));
            buffer.setSample (1, i, -0.25f);
        }
        return buffer;
    }

    test::ScopedTemporaryFolder folder { "stem-wav-" };
};

TEST_F (StemWavWriter, WritesOneSecondOf24BitStereoAndLeavesNothingElse)
{
    const auto target = folder.folder.getChildFile ("Song - bass - r.wav");
    const auto signal = stem (44100);
    writeStemWav (target, signal);

    unsigned int bits = 0;
    const auto back = test::readAudioFile (target, &bits);
    EXPECT_EQ (bits, 24u);
    ASSERT_EQ (back.getNumChannels(), 2);
    ASSERT_EQ (back.getNumSamples(), 44100);
    EXPECT_NEAR (back.getSample (0, 1000), signal.getSample (0, 1000), 1.0e-6);
    EXPECT_NEAR (back.getSample (1, 1000), -0.25f, 1.0e-6);
    EXPECT_GE (target.getSize(), 44100 * 6);
    EXPECT_LE (target.getSize(), 44100 * 6 + 256);  // the header
    EXPECT_EQ (folder.folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 1);
    EXPECT_EQ (folder.folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);
}

TEST_F (StemWavWriter, ReplacesAnEarlierFileOfTheSameName)
{
    const auto target = folder.folder.getChildFile ("a - vocals - r.wav");
    ASSERT_TRUE (target.replaceWithText ("an earlier attempt"));
    writeStemWav (target, stem (100));
    EXPECT_EQ (test::readAudioFile (target).getNumSamples(), 100);
}

TEST_F (StemWavWriter, FailsWithIoWhenTheFolderIsGone)
{
    const auto target = folder.folder.getChildFile ("gone").getChildFile ("a - bass - r.wav");
    try
    {
        writeStemWav (target, stem (10));
        FAIL();
    }
    catch (const StemSeparationError& e)
    {
        EXPECT_EQ (e.getCode(), StemFailureCode::io);
        EXPECT_TRUE (juce::String (e.what()).startsWith ("Could not open stem temp output: ")) << e.what();
    }
    EXPECT_FALSE (target.exists());
}
} // namespace
} // namespace quorvalen
