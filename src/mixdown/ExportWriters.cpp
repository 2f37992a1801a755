#include "mixdown/ExportWriters.h"

#include "core/AtomicFileReplace.h"
#include "core/CheckedFileOutput.h"
#include "core/ExternalProgram.h"
#include "core/Logger.h"
#include "core/OwnedTemporaries.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <climits>
#include <cstdio>
#include <iterator>

namespace quorvalen
{
namespace
{
constexpr int mp3BitsPerSample = 16;
// The LAME writer's options 10 to 23 are these constant rates in order.
constexpr int constantRatesKbps[] = { 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 };
constexpr int firstConstantRateOption = 10;
/** lame encodes many times faster than real time even on a busy machine:
    this, plus the audio's own length, is a hung encoder, not a slow one. */
constexpr double encoderGraceSeconds = 120.0;
constexpr size_t copyChunkBytes = 65536;
const juce::String noMp3Text = "MP3 encoding failed: the encoder wrote no MP3 audio.";

ExportClose closeFailure (MixdownFailureCode code, const juce::String& text)
{
    return { false, code, text };
}

/** A temporary beside `beside` under its name and this process's mark, or
    in the system's temporary folder. */
juce::File mp3Temporary (const juce::File& beside)
{
    if (beside == juce::File())
        return juce::File::getSpecialLocation (juce::File::tempDirectory)
            .getChildFile (makeOwnedTemporaryName ("quorvalen-mp3", ".tmp"));
    return beside.getSiblingFile (makeOwnedTemporaryName (beside.getFileName(), ".tmp"));
}

/** An MP3 starts with an ID3 tag or an MPEG audio frame's sync bits. */
bool startsAsMp3 (juce::InputStream& in)
{
    unsigned char head[3] {};
    if (in.read (head, 3) != 3)
        return false;
    return (head[0] == 'I' && head[1] == 'D' && head[2] == '3') || (head[0] == 0xff && (head[1] & 0xe0) == 0xe0);
}

/** The last line the encoder printed, for the failure's text. */
juce::String lastLineOf (const juce::String& output)
{
    return juce::StringArray::fromLines (output.trim()).strings.getLast().trim();
}

/** Collects 16-bit PCM in a WAV temporary and hands it to the `lame`
    program when closed (encode), then copies what it wrote into the
    writer's stream. Each step is checked: the PCM's writes and flush, the
    encoder's exit status, that it wrote an MP3, and that every byte of it
    reached the stream. Both temporaries go with the writer. */
class LameMp3Writer final : public juce::AudioFormatWriter
{
public:
    LameMp3Writer (juce::OutputStream* out, const ExportWriterOptions& options, const juce::File& lame,
                   const ExportMetadata& metadata, int bitrateKbps)
        : juce::AudioFormatWriter (out, "MP3 file", options.sampleRateHz, (unsigned int) options.numChannels,
                                   mp3BitsPerSample),
          pcmFile (mp3Temporary (options.mp3TemporariesBeside)), encodedFile (mp3Temporary (options.mp3TemporariesBeside))
    {
        const auto kbps = constantRatesKbps[mp3QualityOptionIndex (bitrateKbps) - firstConstantRateOption];
        arguments.addArray ({ lame.getFullPathName(), "--quiet", "--cbr", "-b", juce::String (kbps) });
        const auto tags = mp3Id3Metadata (metadata);
        const std::pair<const char*, const char*> flags[] = { { "id3title", "--tt" }, { "id3artist", "--ta" },
                                                              { "id3album", "--tl" }, { "id3comment", "--tc" },
                                                              { "id3date", "--ty" }, { "id3genre", "--tg" } };
        for (const auto& [key, flag] : flags)
            if (tags.containsKey (key))
                arguments.addArray ({ flag, tags[key] });
        arguments.addArray ({ pcmFile.getFullPathName(), encodedFile.getFullPathName() });

        pcm = std::make_unique<CheckedFileOutput> (pcmFile);
        if (pcm->getStatus().failed())
            return;
        pcmCreated = true;
        auto stream = pcm->createStream();
        pcmWriter.reset (juce::WavAudioFormat().createWriterFor (stream.get(), sampleRate, numChannels,
                                                                 mp3BitsPerSample, {}, 0));
        if (pcmWriter != nullptr)
            (void) stream.release();
    }

    ~LameMp3Writer() override
    {
        pcmWriter.reset();
        pcm.reset();
        if (pcmCreated)
            pcmFile.deleteFile();
        if (encodedCreated)
            encodedFile.deleteFile();
    }

    bool isReady() const noexcept { return pcmWriter != nullptr; }
    /** A writer that is not made leaves the stream with its caller. */
    void giveStreamBack() noexcept { output = nullptr; }

    bool write (const int** samples, int numSamples) override
    {
        if (pcmWriter == nullptr || ! pcmWriter->write (samples, numSamples))
            return false;
        framesWritten += numSamples;
        return true;
    }

    ExportClose encode (const std::atomic<bool>& cancel)
    {
        if (pcmWriter == nullptr)
            return closeFailure (MixdownFailureCode::io, "MP3 encoding failed: the audio could not be written for the encoder.");
        pcmWriter.reset();  // the WAV header is written here
        if (const auto finished = pcm->finish(); finished.failed())
            return closeFailure (MixdownFailureCode::io,
                                 "Failed while writing the audio for the MP3 encoder: " + finished.getErrorMessage());

        // The encoder's file under a name this writer made, so that nothing
        // else lying there is written over; lame empties it and writes.
        {
            CheckedFileOutput reserved (encodedFile);
            encodedCreated = reserved.getStatus().wasOk();
            if (const auto made = reserved.finish(); made.failed())
                return closeFailure (MixdownFailureCode::io, "Cannot create the MP3 encoder's file: " + made.getErrorMessage());
        }
        const auto seconds = encoderGraceSeconds + (double) framesWritten / sampleRate;
        const auto run = runProgram (arguments, (int) std::min (seconds * 1000.0, (double) INT_MAX),
                                     [&cancel] { return cancel.load(); });
        if (run.outcome == ProgramRun::Outcome::stopped)
            return closeFailure (MixdownFailureCode::cancelled, "Cancelled.");
        if (run.outcome == ProgramRun::Outcome::failedToStart)
            return closeFailure (MixdownFailureCode::encode, "MP3 encoding failed: the encoder could not be started.");
        if (run.outcome == ProgramRun::Outcome::timedOut)
            return closeFailure (MixdownFailureCode::encode, "MP3 encoding failed: the encoder did not finish in "
                                                                 + juce::String ((int) seconds) + " s.");
        if (run.exitCode != 0)
            return closeFailure (MixdownFailureCode::encode, "MP3 encoding failed: the encoder exited with status "
                                                                 + juce::String (run.exitCode) + ": " + lastLineOf (run.output));
        return copyEncodedToOutput();
    }

private:
    /** Every byte the encoder wrote, into the writer's stream. */
    ExportClose copyEncodedToOutput()
    {
        juce::FileInputStream in (encodedFile);
        if (! in.openedOk() || ! startsAsMp3 (in) || ! in.setPosition (0))
            return closeFailure (MixdownFailureCode::encode, noMp3Text);
        const auto encodedBytes = in.getTotalLength();
        std::vector<char> chunk (copyChunkBytes);
        juce::int64 copied = 0;
        while (copied < encodedBytes)
        {
            const auto wanted = (int) std::min<juce::int64> ((juce::int64) chunk.size(), encodedBytes - copied);
            if (in.read (chunk.data(), wanted) != wanted)
                return closeFailure (MixdownFailureCode::io, "MP3 encoding failed: the encoder's file could not be read back.");
            if (! output->write (chunk.data(), (size_t) wanted))
                return closeFailure (MixdownFailureCode::io, "Failed while writing the MP3 file.");
            copied += wanted;
        }
        return { true, MixdownFailureCode::io, {} };
    }

    juce::File pcmFile, encodedFile;
    bool pcmCreated = false, encodedCreated = false;
    std::unique_ptr<CheckedFileOutput> pcm;
    std::unique_ptr<juce::AudioFormatWriter> pcmWriter;
    juce::StringArray arguments;
    juce::int64 framesWritten = 0;
};

/** The non-empty fields under the keys given in the fields' order. */
juce::StringPairArray nonEmptyFieldsUnder (const ExportMetadata& metadata, const std::array<const char*, 6>& keys)
{
    juce::StringPairArray values;
    const auto fields = metadata.fields();
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i]->isNotEmpty())
            values.set (keys[i], *fields[i]);
    return values;
}

/** Hands the stream to a writer JUCE makes; JUCE leaves the stream with the
    caller when it makes none. */
template <typename MakeWriter>
std::unique_ptr<juce::AudioFormatWriter> takeStreamInto (std::unique_ptr<juce::OutputStream>& stream,
                                                         MakeWriter&& makeWriter)
{
    if (stream == nullptr)
        return nullptr;
    std::unique_ptr<juce::AudioFormatWriter> writer (makeWriter (stream.get()));
    if (writer != nullptr)
        (void) stream.release();
    return writer;
}

std::unique_ptr<juce::AudioFormatWriter> createWavWriter (const ExportWriterOptions& options,
                                                          const ExportMetadata& metadata,
                                                          std::unique_ptr<juce::OutputStream>& stream)
{
    const bool wantsFloat = options.sampleKind == SampleKind::floatingPoint;
    if (wantsFloat != (options.bitsPerSample == 32))
        return nullptr;
    return takeStreamInto (stream, [&] (juce::OutputStream* out) {
        return juce::WavAudioFormat().createWriterFor (out, options.sampleRateHz, (unsigned int) options.numChannels,
                                                       options.bitsPerSample, wavInfoMetadata (metadata), 0);
    });
}

std::unique_ptr<juce::AudioFormatWriter> createMp3Writer (const ExportWriterOptions& options,
                                                          const juce::File& lameExecutable,
                                                          const ExportMetadata& metadata, int bitrateKbps,
                                                          std::unique_ptr<juce::OutputStream>& stream)
{
    return takeStreamInto (stream, [&] (juce::OutputStream* out) -> juce::AudioFormatWriter* {
        auto writer = std::make_unique<LameMp3Writer> (out, options, lameExecutable, metadata, bitrateKbps);
        if (! writer->isReady())
        {
            writer->giveStreamBack();
            return nullptr;
        }
        return writer.release();
    });
}

/** FLAC and AIFF: the options as they stand, no tags, the default quality. */
std::unique_ptr<juce::AudioFormatWriter> createUntaggedWriter (juce::AudioFormat&& format,
                                                               const ExportWriterOptions& options,
                                                               std::unique_ptr<juce::OutputStream>& stream)
{
    return takeStreamInto (stream, [&] (juce::OutputStream* out) {
        return format.createWriterFor (out, options.sampleRateHz, (unsigned int) options.numChannels,
                                       options.bitsPerSample, {}, 0);
    });
}
} // namespace

std::unique_ptr<juce::AudioFormatWriter> createExportWriter (MixdownFormat format, const ExportWriterOptions& options,
                                                             const juce::File& lameExecutable,
                                                             const ExportMetadata& metadata, int bitrateKbps,
                                                             std::unique_ptr<juce::OutputStream>& stream)
{
    switch (format)
    {
        case MixdownFormat::wav: return createWavWriter (options, metadata, stream);
        case MixdownFormat::mp3: return createMp3Writer (options, lameExecutable, metadata, bitrateKbps, stream);
        case MixdownFormat::flac: return createUntaggedWriter (juce::FlacAudioFormat(), options, stream);
        case MixdownFormat::aiff: return createUntaggedWriter (juce::AiffAudioFormat(), options, stream);
    }
    return nullptr;
}

juce::StringPairArray wavInfoMetadata (const ExportMetadata& metadata)
{
    return nonEmptyFieldsUnder (metadata, { "INAM", "IART", "IPRD", "ICRD", "GENR", "ICMT" });
}

juce::StringPairArray mp3Id3Metadata (const ExportMetadata& metadata)
{
    return nonEmptyFieldsUnder (metadata, { "id3title", "id3artist", "id3album", "id3date", "id3genre", "id3comment" });
}

int mp3QualityOptionIndex (int bitrateKbps) noexcept
{
    constexpr int option192Kbps = 20;
    for (int i = 0; i < (int) std::size (constantRatesKbps); ++i)
        if (constantRatesKbps[i] == bitrateKbps)
            return firstConstantRateOption + i;
    return option192Kbps;
}

ExportClose closeExportWriter (std::unique_ptr<juce::AudioFormatWriter> writer, CheckedFileOutput& file,
                               const std::atomic<bool>& cancel)
{
    ExportClose closed { true, MixdownFailureCode::io, {} };
    if (auto* mp3 = dynamic_cast<LameMp3Writer*> (writer.get()))
        closed = mp3->encode (cancel);
    // The other writers write their last bytes and their header here; the
    // file's status keeps whatever failed on the way.
    writer.reset();
    if (! closed.ok)
        return closed;
    if (const auto finished = file.finish(); finished.failed())
        return closeFailure (MixdownFailureCode::io, "Failed while writing the output file: " + finished.getErrorMessage());
    return closed;
}

juce::String missingMp3EncoderText()
{
    return "MP3 export needs the lame encoder, which is not installed. On Debian or Ubuntu install it with "
           "\"sudo apt install lame\", then export again.";
}

bool replaceFile (const juce::File& source, const juce::File& target)
{
    // The bytes reach the disk before the new name does: a power cut after the
    // rename must not leave an empty or torn file under the target's name.
    if (const auto flushed = syncFileToDisk (source); flushed.failed())
    {
        logMessage (logWarn, "mixdown", "not replacing " + target.getFullPathName() + ": " + flushed.getErrorMessage());
        return false;
    }
    if (std::rename (source.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
        return false;
    if (const auto flushed = syncFolderToDisk (target.getParentDirectory()); flushed.failed())
        logMessage (logWarn, "mixdown", "replaced " + target.getFullPathName() + " but " + flushed.getErrorMessage());
    return true;
}

} // namespace quorvalen
