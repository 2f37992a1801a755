#include "engine/AudioFileReader.h"

#include <limits>

namespace quorvalen
{
bool storesSamplesInFull (const juce::AudioFormatReader& reader)
{
    static const juce::String wavName = juce::WavAudioFormat().getFormatName();
    static const juce::String aiffName = juce::AiffAudioFormat().getFormatName();
    return reader.getFormatName() == wavName || reader.getFormatName() == aiffName;
}

std::unique_ptr<juce::AudioFormatReader> openAudioFileReader (juce::AudioFormatManager& formats, const juce::File& file,
                                                              const AudioFileOpening& opening)
{
    auto input = RegularFileInput::open (file, opening.shouldStop);
    if (input == nullptr)
        return {};

    const auto* fileInput = input.get();  // owned by `stream`, then by the reader
    std::unique_ptr<juce::InputStream> stream;
    if (opening.bufferBytes > 0)
        stream = std::make_unique<juce::BufferedInputStream> (input.release(), opening.bufferBytes, true);
    else
        stream = std::move (input);

    auto tryFormat = [&] (juce::AudioFormat& format) -> std::unique_ptr<juce::AudioFormatReader>
    {
        if (auto* reader = format.createReaderFor (stream.get(), false))
        {
            stream.release();  // the reader owns it now
            return std::unique_ptr<juce::AudioFormatReader> (reader);
        }
        stream->setPosition (0);
        return {};
    };

    const bool extensionFirst = opening.search != FormatSearch::byContent;
    const bool contentToo = opening.search != FormatSearch::byExtension;
    for (int pass = 0; pass < 2; ++pass)
    {
        const bool extensionPass = pass == 0;
        if ((extensionPass && ! extensionFirst) || (! extensionPass && ! contentToo))
            continue;

        for (int i = 0; i < formats.getNumKnownFormats(); ++i)
        {
            auto* format = formats.getKnownFormat (i);
            // The content pass skips the formats the extension pass has tried.
            if (extensionFirst && format->canHandleFile (file) != extensionPass)
                continue;
            if (auto reader = tryFormat (*format))
                return reader;
            if (fileInput->wasStopped())
                return {};
        }
    }
    return {};
}

juce::int64 samplesTheFileCanHold (juce::AudioFormatReader& reader)
{
    constexpr auto largest = std::numeric_limits<juce::int64>::max();
    // A reader over another reader reads no file of its own.
    if (reader.input == nullptr)
        return largest;

    const auto fileBytes = juce::jmax ((juce::int64) 0, reader.input->getTotalLength());
    if (storesSamplesInFull (reader))
    {
        const auto frameBits = (juce::int64) reader.bitsPerSample * (juce::int64) reader.numChannels;
        return frameBits > 0 ? fileBytes * 8 / frameBits : 0;
    }
    return fileBytes > largest / maxCompressedSamplesPerByte ? largest : fileBytes * maxCompressedSamplesPerByte;
}

} // namespace quorvalen
