#include "mixdown/ExportWriters.h"

#include "core/AtomicFileReplace.h"
#include "core/Logger.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdio>
#include <iterator>

namespace quorvalen
{
namespace
{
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
    constexpr int mp3BitsPerSample = 16;
    return takeStreamInto (stream, [&] (juce::OutputStream* out) {
        return juce::LAMEEncoderAudioFormat (lameExecutable)
            .createWriterFor (out, options.sampleRateHz, (unsigned int) options.numChannels, mp3BitsPerSample,
                              mp3Id3Metadata (metadata), mp3QualityOptionIndex (bitrateKbps));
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
    // The LAME writer's options 10 to 23 are these constant rates in order.
    constexpr int constantRatesKbps[] = { 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 };
    constexpr int firstConstantRateOption = 10;
    constexpr int option192Kbps = 20;
    for (int i = 0; i < (int) std::size (constantRatesKbps); ++i)
        if (constantRatesKbps[i] == bitrateKbps)
            return firstConstantRateOption + i;
    return option192Kbps;
}

std::unique_ptr<juce::OutputStream> openExportOutput (const juce::File& file)
{
    constexpr int bufferBytes = 16384;
    auto stream = std::make_unique<juce::FileOutputStream> (file, bufferBytes);
    if (! stream->openedOk() || ! stream->setPosition (0) || stream->truncate().failed())
        return nullptr;
    return stream;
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
