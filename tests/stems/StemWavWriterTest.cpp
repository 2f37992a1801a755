/*
 * Checks how stem files are named and how their 24-bit WAV data reaches the disk, both in one call
 * and through a stream fed in pieces. The file tests share a fixture that supplies a scratch
 * folder and a two-channel test signal. They read results back as audio or raw bytes and count the
 * folder's entries, so a leftover temporary file fails them as surely as a wrong sample. Streams
 * follow a fixed order: construct, append, then finish, and the target may change only at finish.
 */
#include "stems/StemWavWriter.h"

#include "stems/StemRecords.h"
#include "support/AudioFixtures.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <set>
#include <vector>

namespace quorvalen
{
namespace
{
TEST (StemFileName, KeepsTheStemAndRunIdWhateverTheSourceName)
{
    const juce::String runId = "0f8e2c1a-1111-4222-8333-944445555666";
    // In UTF-8 these take 300, 360 and 320 bytes, so the limit has to be met in bytes; counting
    // characters would let the 80 four-byte ones through uncut.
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
            // The sources hold no " - " themselves, so the text before the first one is exactly
            // what remains of the source. A cut through a multi-byte character would leave an
            // ending that the source does not have there.
            EXPECT_TRUE (source.startsWith (name.upToFirstOccurrenceOf (" - ", false, false))) << "cut inside a character";
            names.insert (name);
        }
        EXPECT_EQ (names.size(), 4u);
    }
}

TEST (StemFileName, DropsWhatNamesMayNotHoldAndTheRunIdWhenThereIsNone)
{
    EXPECT_EQ (stemFileName ("AC/DC: \"Live\"?", "bass", "r1"), "ACDC Live - bass - r1.wav");
    // The dot inside the title survives, and an empty run id takes its separator with it.
    EXPECT_EQ (stemFileName ("Song v1.2", "vocals", ""), "Song v1.2 - vocals.wav");
    // Nothing of this source is left after the forbidden characters go, so a fallback word keeps
    // the name from starting with the separator.
    EXPECT_EQ (stemFileName ("///", "drums", "r"), "Stem - drums - r.wav");
}

class StemWavWriter : public testing::Test
{
protected:
    // The channels differ on purpose, a sine on the left and a constant on the right, so swapped
    // or merged channels show up in the comparisons.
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
    // One 24-bit step is about 1.2e-7, so the tolerance allows for rounding but not for a 16-bit
    // detour, whose step is about 3e-5.
    EXPECT_NEAR (back.getSample (0, 1000), signal.getSample (0, 1000), 1.0e-6);
    EXPECT_NEAR (back.getSample (1, 1000), -0.25f, 1.0e-6);
    // Two channels of 3 bytes make 6 bytes a frame, 264600 bytes of samples in all.
    EXPECT_GE (target.getSize(), 44100 * 6);
    EXPECT_LE (target.getSize(), 44100 * 6 + 256);  // the header
    EXPECT_EQ (folder.folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 1);
    // Counting hidden entries too catches a temporary file that the count above would miss.
    EXPECT_EQ (folder.folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);
}

TEST_F (StemWavWriter, ReplacesAnEarlierFileOfTheSameName)
{
    const auto target = folder.folder.getChildFile ("a - vocals - r.wav");
    ASSERT_TRUE (target.replaceWithText ("an earlier attempt"));
    writeStemWav (target, stem (100));
    EXPECT_EQ (test::readAudioFile (target).getNumSamples(), 100);
}

std::vector<unsigned char> bytesOf (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    return { static_cast<const unsigned char*> (bytes.getData()), static_cast<const unsigned char*> (bytes.getData()) + bytes.getSize() };
}

std::vector<unsigned char> bytesJuceWrites (const juce::File& file, const juce::AudioBuffer<float>& signal)
{
    // A juce::FileOutputStream opens an existing file at its end, so the previous case's reference
    // has to go first.
    file.deleteFile();
    {
        // The writer owns the stream, and its destruction at the end of this scope completes the
        // file before the bytes are read.
        std::unique_ptr<juce::AudioFormatWriter> writer (
            juce::WavAudioFormat().createWriterFor (new juce::FileOutputStream (file), 44100.0, 2, 24, {}, 0));
        EXPECT_NE (writer, nullptr);
        if (writer != nullptr)
            EXPECT_TRUE (writer->writeFromAudioSampleBuffer (signal, 0, signal.getNumSamples()));
    }
    return bytesOf (file);
}

/** A stem handed over in pieces (empty ones, single frames, across JUCE's
    conversion blocks of 2048 frames) is the file written in one go: no
    frame lost, doubled or moved, and the header counts them all. */
TEST_F (StemWavWriter, AStreamWrittenInPiecesEqualsTheWholeAndNothingIsInPlaceBeforeItFinishes)
{
    const auto reference = folder.folder.getChildFile ("whole.wav");
    struct Case
    {
        int frames;
        // Running end positions, not lengths: 2047, 2048 means a piece of one frame, and a
        // repeated 5462 an empty piece.
        std::vector<int> pieceEnds;
    };
    for (const auto& [frames, pieceEnds] : std::vector<Case> { { 0, { 0 } },
                                                               { 7, { 7 } },
                                                               { 12345, { 0, 1, 2047, 2048, 2049, 5462, 5462, 9000, 12345 } } })
    {
        const auto signal = stem (frames);
        const auto pieces = folder.folder.getChildFile ("pieces - bass - r.wav");
        pieces.deleteFile();
        StemWavStream stream (pieces);
        int start = 0;
        for (const int end : pieceEnds)
        {
            stream.append (signal.getReadPointer (0) + start, signal.getReadPointer (1) + start, end - start);
            start = end;
        }
        EXPECT_FALSE (pieces.exists());
        stream.finish();
        EXPECT_EQ (bytesOf (pieces), bytesJuceWrites (reference, signal)) << frames << " frames";
        // Only the reference and the finished file may exist, although the stream object is still
        // alive here: finish itself has to clear up, not the destructor.
        EXPECT_EQ (folder.folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 2);
    }
}

TEST_F (StemWavWriter, AStreamThatNeverFinishesLeavesNoFileAndAnEarlierTargetAsItWas)
{
    const auto target = folder.folder.getChildFile ("a - drums - r.wav");
    ASSERT_TRUE (target.replaceWithText ("an earlier run's stem"));
    {
        // Leaving this scope destroys the stream without finish, which has to discard the 1000
        // frames and their temporary file.
        StemWavStream stream (target);
        const auto signal = stem (1000);
        stream.append (signal.getReadPointer (0), signal.getReadPointer (1), 1000);
    }
    EXPECT_EQ (target.loadFileAsString(), "an earlier run's stem");
    EXPECT_EQ (folder.folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);
}

TEST_F (StemWavWriter, FailsWithIoWhenTheFolderIsGone)
{
    // The "gone" folder is not created, so opening the temporary output is the step that has to
    // fail; the message prefix below pins that down.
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
