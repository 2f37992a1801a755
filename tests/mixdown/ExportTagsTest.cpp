// Tags spliced into finished FLAC and AIFF files, checked byte for byte
// against files built by hand, so a block left behind, a flag not cleared or
// a size field off by one shows.
#include "mixdown/ExportTags.h"
#include "support/AudioFixtures.h"
#include "support/TemporaryFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace quorvalen
{
namespace
{
using Bytes = std::string;

// Copies by length, so zero bytes inside the block are kept.
Bytes bytesOf (const juce::MemoryBlock& block)
{
    return Bytes (static_cast<const char*> (block.getData()), block.getSize());
}

// Vorbis comments store their lengths with the lowest byte first, unlike the AIFF chunk sizes made
// by the next helper.
Bytes littleEndian32 (juce::uint32 value)
{
    return { (char) value, (char) (value >> 8), (char) (value >> 16), (char) (value >> 24) };
}

Bytes bigEndian32 (juce::uint32 value)
{
    return { (char) (value >> 24), (char) (value >> 16), (char) (value >> 8), (char) value };
}

// A FLAC metadata block starts with one byte holding the last-block flag in its top bit and the
// type in the other seven, then a 24-bit length, high byte first. A last comment block starts with
// 0x84, and a payload of 34 bytes has the length bytes 00 00 22.
Bytes flacBlock (int type, const Bytes& payload, bool last)
{
    const auto length = (juce::uint32) payload.size();
    return Bytes { (char) ((last ? 0x80 : 0) | type), (char) (length >> 16), (char) (length >> 8), (char) length }
           + payload;
}

constexpr int streamInfo = 0, padding = 1, vorbisComment = 4;
// STREAMINFO is 34 bytes long by the format. The content is only filler, which is enough for tests
// that compare bytes and do not decode.
const Bytes streamInfoPayload (34, '\x11');
// Starts like a FLAC frame, with the sync code. These bytes have to follow the metadata unchanged.
const Bytes audioFrames = "\xff\xf8 audio frames \x01\x02";

class ExportTagsFiles : public testing::Test
{
protected:
    ~ExportTagsFiles() override { folder.deleteRecursively(); }

    juce::File fileWith (const char* name, const Bytes& content)
    {
        auto file = folder.getChildFile (name);
        file.replaceWithData (content.data(), content.size());
        return file;
    }

    static Bytes contentOf (const juce::File& file)
    {
        juce::MemoryBlock block;
        file.loadFileAsData (block);
        return bytesOf (block);
    }

    // Counts directories too. A result of 1 means that tagging left no working file beside the
    // target.
    int filesInFolder() const { return folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories); }

    juce::File folder = test::makeTemporaryFolder ("quorvalen-export-tags-");
};

// One field is the smallest set of tags that still causes a write. The tests use it both as input
// and to build the block they expect.
ExportMetadata onlyYear()
{
    ExportMetadata metadata;
    metadata.year = "2024";
    return metadata;
}

TEST (VorbisCommentBlock, HoldsTheVendorAndOnlyTheFieldsThatAreSet)
{
    // The vendor text is 21 bytes, then comes the count of fields, then each field with its own
    // length: DATE=2024 is 9 bytes. The block ends with the text, as FLAC leaves out the framing
    // bit that Vorbis streams add.
    EXPECT_EQ (bytesOf (buildVorbisCommentBlock (onlyYear())),
               littleEndian32 (21) + "Quorvalen / JUCE FLAC" + littleEndian32 (1) + littleEndian32 (9) + "DATE=2024");

    ExportMetadata all { "T", "Ar", "Al", "1999", "G", "C" };
    EXPECT_EQ (bytesOf (buildVorbisCommentBlock (all)),
               littleEndian32 (21) + "Quorvalen / JUCE FLAC" + littleEndian32 (6) + littleEndian32 (7) + "TITLE=T"
                   + littleEndian32 (9) + "ARTIST=Ar" + littleEndian32 (8) + "ALBUM=Al" + littleEndian32 (9)
                   + "DATE=1999" + littleEndian32 (7) + "GENRE=G" + littleEndian32 (9) + "COMMENT=C");
}

TEST_F (ExportTagsFiles, FlacCommentBeforeALastPaddingIsReplacedByANewLastBlock)
{
    // The old comment sits in the middle and the padding carries the last-block flag. Tagging
    // drops the first, clears the flag on the second and puts the new comment at the end with the
    // flag set. With two flagged blocks a decoder would take the comment for audio.
    const auto file = fileWith ("a.flac", "fLaC" + flacBlock (streamInfo, streamInfoPayload, false)
                                              + flacBlock (vorbisComment, "old comment", false)
                                              + flacBlock (padding, Bytes (8, '\0'), true) + audioFrames);
    ASSERT_TRUE (writeFlacTags (file, onlyYear()));

    EXPECT_EQ (contentOf (file), "fLaC" + flacBlock (streamInfo, streamInfoPayload, false)
                                     + flacBlock (padding, Bytes (8, '\0'), false)
                                     + flacBlock (vorbisComment, bytesOf (buildVorbisCommentBlock (onlyYear())), true)
                                     + audioFrames);
    EXPECT_EQ (filesInFolder(), 1);
}

TEST_F (ExportTagsFiles, FlacWithoutCommentGetsOneAfterTheFormerLastBlock)
{
    // The only block is also the last, so its first byte has to change from 0x80 to 0x00 while its
    // payload stays the same.
    const auto file = fileWith ("a.flac", "fLaC" + flacBlock (streamInfo, streamInfoPayload, true) + audioFrames);
    ASSERT_TRUE (writeFlacTags (file, onlyYear()));

    EXPECT_EQ (contentOf (file), "fLaC" + flacBlock (streamInfo, streamInfoPayload, false)
                                     + flacBlock (vorbisComment, bytesOf (buildVorbisCommentBlock (onlyYear())), true)
                                     + audioFrames);
}

TEST_F (ExportTagsFiles, FlacWhoseBlockOverrunsTheFileIsLeftAsItWas)
{
    test::TestLog log;
    auto header = flacBlock (streamInfo, streamInfoPayload, true);
    // This is the high byte of the 24-bit length, which now reads 0x100022, or 1,048,610 bytes,
    // far past the end of the file.
    header[1] = '\x10';  // claims a megabyte
    const auto original = "fLaC" + header + audioFrames;
    const auto file = fileWith ("a.flac", original);

    EXPECT_FALSE (writeFlacTags (file, onlyYear()));
    EXPECT_EQ (contentOf (file), original);
    EXPECT_EQ (filesInFolder(), 1);
    EXPECT_EQ (log.count ({ "WARN", "FLAC metadata: block walk overran file; skipping tags" }), 1);
}

TEST_F (ExportTagsFiles, NothingToWriteLeavesEvenANonFlacFileAlone)
{
    const auto file = fileWith ("a.flac", "not a flac");
    // With no field set, both functions report success whatever the file holds. The same file with
    // a year to write is refused by both, and its content stays as it was.
    EXPECT_TRUE (writeFlacTags (file, {}));
    EXPECT_TRUE (writeAiffTags (file, {}));
    EXPECT_FALSE (writeFlacTags (file, onlyYear()));
    EXPECT_FALSE (writeAiffTags (file, onlyYear()));
    EXPECT_EQ (contentOf (file), "not a flac");
}

TEST_F (ExportTagsFiles, RealFlacStillDecodesToTheSameSamplesAfterTagging)
{
    juce::AudioBuffer<float> signal (2, 4000);
    // A fixed seed gives the same noise on each run. Taking away 0.5 centres it around zero,
    // inside full scale.
    juce::Random random (7);
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < signal.getNumSamples(); ++i)
            signal.setSample (channel, i, random.nextFloat() - 0.5f);
    const auto file = folder.getChildFile ("real.flac");
    test::writeFlac (file, signal, 44100.0);

    ASSERT_TRUE (writeFlacTags (file, ExportMetadata { "Title", "Artist", "", "", "", "" }));
    const auto content = contentOf (file);
    EXPECT_NE (content.find ("TITLE=Title"), Bytes::npos);

    juce::FlacAudioFormat flac;
    // The reader takes over the raw stream, and the second argument has it deleted if opening
    // fails.
    std::unique_ptr<juce::AudioFormatReader> reader (flac.createReaderFor (new juce::FileInputStream (file), true));
    ASSERT_NE (reader, nullptr);
    juce::AudioBuffer<float> decoded (2, signal.getNumSamples());
    ASSERT_TRUE (reader->read (&decoded, 0, decoded.getNumSamples(), 0, true, true));
    // The tolerance is one step of 16-bit audio, which leaves room for rounding but not for a
    // shift by a sample.
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < signal.getNumSamples(); ++i)
            ASSERT_NEAR (decoded.getSample (channel, i), signal.getSample (channel, i), 1.0 / 32768.0);
}

TEST (AiffTextChunk, PadsAnOddTextButCountsOnlyTheText)
{
    juce::MemoryBlock out;
    // Three cases in one buffer: an odd text gets a zero byte that its size of 3 does not count,
    // an empty text writes no chunk at all, and an even text needs no padding.
    writeAiffTextChunk (out, "NAME", "abc");
    writeAiffTextChunk (out, "AUTH", "");
    writeAiffTextChunk (out, "(c) ", "de");
    // The explicit length keeps the zero byte, which a string made from the literal alone would
    // lose.
    EXPECT_EQ (bytesOf (out), "NAME" + bigEndian32 (3) + Bytes ("abc\0", 4) + "(c) " + bigEndian32 (2) + "de");
}

TEST_F (ExportTagsFiles, AiffHeaderAloneGetsOneAnnotationChunkAndItsFormSize)
{
    // The smallest input: a 12-byte header whose size field counts just the four letters AIFF.
    const auto file = fileWith ("a.aiff", "FORM" + bigEndian32 (4) + "AIFF");
    ExportMetadata metadata;
    metadata.album = "A";
    metadata.year = "2024";
    metadata.genre = "House";
    ASSERT_TRUE (writeAiffTags (file, metadata));

    const Bytes text = "A | Year: 2024 | Genre: House";  // 29 bytes: odd, so padded
    // The form size leaves out its own 8-byte header and counts the rest: 4 for AIFF, 8 for the
    // chunk header, 29 of text and 1 of padding, so 42. The chunk's own size stays 29.
    EXPECT_EQ (contentOf (file), "FORM" + bigEndian32 (4 + 8 + 29 + 1) + "AIFF" + "ANNO" + bigEndian32 (29) + text
                                     + Bytes (1, '\0'));
    EXPECT_EQ (filesInFolder(), 1);
}

TEST_F (ExportTagsFiles, AiffChunksGoBeforeTheAudioInTheirOrder)
{
    // The channels differ in slope and sign, so swapped channels would show.
    juce::AudioBuffer<float> signal (2, 1000);
    for (int i = 0; i < signal.getNumSamples(); ++i)
    {
        signal.setSample (0, i, (float) i / 2000.0f);
        signal.setSample (1, i, -(float) i / 4000.0f);
    }
    const auto file = folder.getChildFile ("real.aiff");
    juce::AiffAudioFormat aiff;
    test::writeAudioFile (aiff, file, signal, 48000.0, 24);
    const auto before = contentOf (file);

    ASSERT_TRUE (writeAiffTags (file, ExportMetadata { "T", "Ar", "", "2024", "", "Note" }));
    // Title, artist and comment get chunks of their own, and the year goes into the annotation.
    // With headers and padding they take 10, 10, 12 and 18 bytes, 50 together.
    const Bytes chunks = "NAME" + bigEndian32 (1) + Bytes ("T\0", 2) + "AUTH" + bigEndian32 (2) + "Ar" + "(c) "
                         + bigEndian32 (4) + "Note" + "ANNO" + bigEndian32 (10) + "Year: 2024";
    // The size field is the new file length less 8. Everything after the old 12-byte header
    // follows the new chunks unchanged.
    EXPECT_EQ (contentOf (file), "FORM" + bigEndian32 ((juce::uint32) (before.size() + chunks.size() - 8)) + "AIFF"
                                     + chunks + before.substr (12));

    std::unique_ptr<juce::AudioFormatReader> reader (aiff.createReaderFor (new juce::FileInputStream (file), true));
    ASSERT_NE (reader, nullptr);
    juce::AudioBuffer<float> decoded (2, signal.getNumSamples());
    ASSERT_TRUE (reader->read (&decoded, 0, decoded.getNumSamples(), 0, true, true));
    // The last frame is compared, because audio read from a wrong offset would be off there too.
    EXPECT_NEAR (decoded.getSample (0, 999), signal.getSample (0, 999), 1e-6);
    EXPECT_NEAR (decoded.getSample (1, 999), signal.getSample (1, 999), 1e-6);
}
} // namespace
} // namespace quorvalen
