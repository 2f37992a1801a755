#include "engine/AudioFileReader.h"

#include <limits>

namespace quorvalen
{
namespace
{
/** The stream a reader reads, noting when its decoder found nothing left
    to read: a read that came back empty, or the question whether the
    stream is exhausted answered yes (libFLAC asks it instead of reading).
    A decoder asks for more only once it has decoded what it holds. A seek
    back within the file makes it decode again. */
class EndWatchingInput final : public juce::InputStream
{
public:
    explicit EndWatchingInput (std::unique_ptr<juce::InputStream> streamToWatch) : stream (std::move (streamToWatch)) {}

    bool hasRunOut() const noexcept { return ranOut; }

    juce::int64 getTotalLength() override { return stream->getTotalLength(); }
    bool isExhausted() override
    {
        const bool exhausted = stream->isExhausted();
        ranOut = ranOut || exhausted;
        return exhausted;
    }
    juce::int64 getPosition() override { return stream->getPosition(); }

    int read (void* destBuffer, int maxBytesToRead) override
    {
        const auto bytesRead = stream->read (destBuffer, maxBytesToRead);
        if (maxBytesToRead > 0 && bytesRead <= 0)
            ranOut = true;
        return bytesRead;
    }

    bool setPosition (juce::int64 newPosition) override
    {
        const auto moved = stream->setPosition (newPosition);
        if (moved && newPosition < stream->getTotalLength())
            ranOut = false;
        return moved;
    }

private:
    const std::unique_ptr<juce::InputStream> stream;
    bool ranOut = false;
};

/** Where a PCM header's claim is kept among the reader's metadata; no
    format reads or writes a key of this form. */
const char* const headerClaimedSamplesKey = "quorvalen.headerClaimedSamples";
} // namespace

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
    // Watched where the decoder reads, above any buffer: hasRunOutOfInput.
    stream = std::make_unique<EndWatchingInput> (std::move (stream));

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

juce::int64 cutToWhatTheFileCanHold (juce::AudioFormatReader& reader)
{
    const auto claimedSamples = reader.lengthInSamples;
    reader.lengthInSamples = juce::jmin (claimedSamples, samplesTheFileCanHold (reader));
    if (reader.lengthInSamples < claimedSamples && storesSamplesInFull (reader))
        reader.metadataValues.set (headerClaimedSamplesKey, juce::String (claimedSamples));
    return claimedSamples;
}

juce::int64 headerClaimedSamples (const juce::AudioFormatReader& reader)
{
    const auto kept = reader.metadataValues.getValue (headerClaimedSamplesKey, {});
    return kept.isNotEmpty() ? kept.getLargeIntValue() : reader.lengthInSamples;
}

bool hasRunOutOfInput (const juce::AudioFormatReader& reader)
{
    const auto* watched = dynamic_cast<const EndWatchingInput*> (reader.input);
    return watched != nullptr && watched->hasRunOut();
}

} // namespace quorvalen
