// Export writers as a listener's tools read their files: RIFF INFO tags
// through JUCE's reader, MP3 bit rates from the frame headers lame wrote.
#include "core/CheckedFileOutput.h"
#include "core/ExternalProgram.h"
#include "mixdown/ExportWriters.h"
#include "support/ParamNames.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cstring>
#include <set>
#include <string>

namespace quorvalen
{
namespace
{
// The channels differ in pitch and level, so they are not copies of each other.
juce::AudioBuffer<float> testSignal (int frames)
{
    juce::AudioBuffer<float> signal (2, frames);
    for (int i = 0; i < frames; ++i)
    {
        signal.setSample (0, i, 0.5f * std::sin ((float) i * 0.05f));
        signal.setSample (1, i, 0.25f * std::sin ((float) i * 0.11f));
    }
    return signal;
}

class ExportWriterFiles : public testing::Test
{
protected:
    ~ExportWriterFiles() override { folder.deleteRecursively(); }

    /** Writes the signal through the export writer and closes it; false when no writer was made. */
    bool exportTo (const juce::File& file, MixdownFormat format, const ExportWriterOptions& options,
                   const ExportMetadata& metadata, int bitrateKbps = 192)
    {
        // Declared before the writer because closing needs both: the writer is moved in and
        // finished, and the output then tells whether the file was written.
        CheckedFileOutput output (file);
        auto stream = output.createStream();
        auto writer = createExportWriter (format, options, findProgram ("lame"), metadata, bitrateKbps, stream);
        if (writer == nullptr)
            return false;
        EXPECT_EQ (stream, nullptr) << "the writer owns the stream";
        // Half a second at 44.1 kHz, enough for a run of MP3 frames.
        const auto signal = testSignal (22050);
        EXPECT_TRUE (writer->writeFromAudioSampleBuffer (signal, 0, signal.getNumSamples()));
        const std::atomic<bool> noCancel { false };
        // Finishing the file can fail even after the samples were accepted, so the result of
        // closing is checked apart from the write.
        const auto closed = closeExportWriter (std::move (writer), output, noCancel);
        EXPECT_TRUE (closed.ok) << closed.error;
        return true;
    }

    juce::File folder = test::makeTemporaryFolder ("quorvalen-export-writers-");
};

// The reader owns the stream, and the flag has it deleted when opening fails. The result is null
// for a file that is not WAV, so callers check it first.
std::unique_ptr<juce::AudioFormatReader> wavReader (const juce::File& file)
{
    return std::unique_ptr<juce::AudioFormatReader> (
        juce::WavAudioFormat().createReaderFor (new juce::FileInputStream (file), true));
}

TEST_F (ExportWriterFiles, WavTagsReadBackAsRiffInfoAndEmptyFieldsAreLeftOut)
{
    const auto file = folder.getChildFile ("tagged.wav");
    ExportMetadata metadata;
    metadata.title = "Night Drive";
    metadata.year = "2024";
    metadata.genre = "House";
    ASSERT_TRUE (exportTo (file, MixdownFormat::wav, { 44100.0, 2, 24, SampleKind::integral }, metadata));

    const auto reader = wavReader (file);
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->bitsPerSample, 24u);
    EXPECT_FALSE (reader->usesFloatingPointData);
    // A reference into the reader, valid only while the reader lives. The keys are the four-letter
    // chunk names from the file.
    const auto& values = reader->metadataValues;
    EXPECT_EQ (values["INAM"], "Night Drive");
    EXPECT_EQ (values["ICRD"], "2024");
    EXPECT_EQ (values["GENR"], "House");
    for (const auto* absent : { "IART", "IPRD", "ICMT" })
        EXPECT_FALSE (values.containsKey (absent)) << absent;
}

TEST_F (ExportWriterFiles, WavFloatOnlyAtThirtyTwoBits)
{
    const auto file = folder.getChildFile ("float.wav");
    ASSERT_TRUE (exportTo (file, MixdownFormat::wav, { 48000.0, 2, 32, SampleKind::floatingPoint }, {}));
    const auto reader = wavReader (file);
    ASSERT_NE (reader, nullptr);
    EXPECT_TRUE (reader->usesFloatingPointData);
    EXPECT_EQ (reader->sampleRate, 48000.0);

    // For WAV, the depth and the sample kind have to agree: 32 bits only as float, 24 bits only as
    // integers. Each refused pair breaks one side of that rule.
    for (const ExportWriterOptions refused : { ExportWriterOptions { 48000.0, 2, 32, SampleKind::integral },
                                               ExportWriterOptions { 48000.0, 2, 24, SampleKind::floatingPoint } })
    {
        // A new stream for each pass, so the check after the refusal looks at this pass alone.
        std::unique_ptr<juce::OutputStream> stream = std::make_unique<juce::MemoryOutputStream>();
        EXPECT_EQ (createExportWriter (MixdownFormat::wav, refused, {}, {}, 192, stream), nullptr);
        EXPECT_NE (stream, nullptr) << "a refused stream stays with the caller";
    }
}

TEST_F (ExportWriterFiles, UnknownFormatGetsNoWriter)
{
    std::unique_ptr<juce::OutputStream> stream = std::make_unique<juce::MemoryOutputStream>();
    // The cast makes a value outside the formats used here. It must end in a null writer, with the
    // stream still in the caller's hands.
    EXPECT_EQ (createExportWriter (static_cast<MixdownFormat> (7), {}, {}, {}, 192, stream), nullptr);
    EXPECT_NE (stream, nullptr);
}

/** The bit rates (kb/s) of every MPEG-1 Layer III frame at 44.1 kHz, in
    order, after any ID3v2 tag; stops at the first byte that is not a frame
    (an ID3v1 tag). */
std::set<int> mp3FrameBitrates (const juce::MemoryBlock& file)
{
    // Indexed by the four rate bits of a frame header. The first entry means free format and the
    // last is not allowed; both are 0 here, so one test below catches them.
    static constexpr int kbpsByIndex[] = { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0 };
    const auto* bytes = static_cast<const juce::uint8*> (file.getData());
    const size_t size = file.getSize();
    size_t at = 0;
    // An ID3v2 tag has a 10-byte header whose last four bytes hold the size, 7 bits each. Bytes 0,
    // 0, 2, 1 mean 2 * 128 + 1 = 257, so the first frame is at 267.
    if (size >= 10 && std::memcmp (bytes, "ID3", 3) == 0)
        at = 10 + (((size_t) bytes[6] << 21) | ((size_t) bytes[7] << 14) | ((size_t) bytes[8] << 7) | bytes[9]);

    std::set<int> rates;
    // The mask ignores the lowest bit, which only tells whether a checksum follows, so both 0xfa
    // and 0xfb count as frame starts. The size check comes first and keeps the header reads inside
    // the data.
    while (at + 4 <= size && bytes[at] == 0xff && (bytes[at + 1] & 0xfe) == 0xfa)  // sync, MPEG-1, Layer III
    {
        const int kbps = kbpsByIndex[bytes[at + 2] >> 4];
        const int paddingBytes = (bytes[at + 2] >> 1) & 1;
        // Without a known rate the frame length cannot be worked out, so the walk gives up. The
        // set holding -1 equals no expected result and fails the test.
        if (kbps == 0 || ((bytes[at + 2] >> 2) & 3) != 0)  // free format, or not 44.1 kHz
            return { -1 };
        rates.insert (kbps);
        // The length of a frame in bytes, rounded down, plus the padding byte if flagged. At 192
        // kb/s it is 626, or 627 with padding. A wrong length would miss the next sync and end the
        // walk early.
        at += (size_t) (144000 * kbps / 44100 + paddingBytes);
    }
    // Equal rates fall together in the set, so one element means a constant rate. A file without
    // frames gives an empty set, which fails as well.
    return rates;
}

struct BitrateCase
{
    const char* name;
    int requestedKbps;
    int encodedKbps;
};

class Mp3ExportBitrate : public ExportWriterFiles, public testing::WithParamInterface<BitrateCase> {};

TEST_P (Mp3ExportBitrate, EncodesEveryFrameAtTheTableRate)
{
    // An empty File means that the program was not found. The test is then skipped, as the MP3
    // cases depend on it.
    if (findProgram ("lame") == juce::File())
        GTEST_SKIP() << "no lame program installed";
    const auto& row = GetParam();
    const auto file = folder.getChildFile ("out.mp3");
    ExportMetadata metadata;
    metadata.title = "Mp3 Title";
    // 24 bits and float asked: the MP3 writer takes 16-bit integers whatever the job asks.
    ASSERT_TRUE (exportTo (file, MixdownFormat::mp3, { 44100.0, 2, 24, SampleKind::floatingPoint }, metadata,
                           row.requestedKbps));

    juce::MemoryBlock content;
    ASSERT_TRUE (file.loadFileAsData (content));
    EXPECT_EQ (mp3FrameBitrates (content), std::set<int> { row.encodedKbps });
    const std::string bytes (static_cast<const char*> (content.getData()), content.getSize());
    EXPECT_NE (bytes.find ("Mp3 Title"), std::string::npos) << "the title is in an ID3 tag";
}

// 200 alone could mean the nearest rate or a default. Zero also giving 192, not 32, shows that a
// rate not in the table falls back to 192.
INSTANTIATE_TEST_SUITE_P (Rates, Mp3ExportBitrate,
                          testing::Values (BitrateCase { "Default192", 192, 192 },
                                           BitrateCase { "Unlisted200", 200, 192 }, BitrateCase { "Zero", 0, 192 },
                                           BitrateCase { "Highest320", 320, 320 }),
                          test::rowName);

TEST_F (ExportWriterFiles, ReplaceFileTakesTheTargetsPlace)
{
    const auto source = folder.getChildFile ("song.wav.tmp");
    const auto target = folder.getChildFile ("song.wav");
    source.replaceWithText ("new");
    target.replaceWithText ("old");

    // An existing target is overwritten and the source is gone afterwards, so this is a move and
    // not a copy.
    ASSERT_TRUE (replaceFile (source, target));
    EXPECT_EQ (target.loadFileAsString(), "new");
    EXPECT_FALSE (source.exists());

    // A failed call must not cost the old file: the target keeps its content when there is nothing
    // to move.
    EXPECT_FALSE (replaceFile (source, target)) << "no source left to move";
    EXPECT_EQ (target.loadFileAsString(), "new");
}
} // namespace
} // namespace quorvalen
