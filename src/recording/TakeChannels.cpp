/*
 * Copies a take block by block into new WAV files, either one mono channel into both channels of a
 * stereo file or two channels into one mono file each. Both functions open the source through the
 * same check, write into replacement files, and install these only after the last block is
 * written. A failure before that returns early, with nothing yet put under a destination name.
 */
#include "recording/TakeChannels.h"

#include "core/AtomicFileReplace.h"
#include "core/Logger.h"
#include "recording/TakeWavWriter.h"

namespace quorvalen
{
namespace
{
constexpr int blockSamples = 8192;

std::unique_ptr<juce::AudioFormatReader> readerOf (const juce::File& source, juce::AudioFormatManager& formats, unsigned int channels)
{
    if (! source.existsAsFile())
        return {};
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (source));
    // A take is integer PCM: its samples are copied as the integers they are.
    if (reader == nullptr || reader->numChannels != channels || ! (reader->sampleRate > 0.0) || reader->usesFloatingPointData)
        return {};
    return reader;
}

/** One file a copy writes: beside its destination until it is whole and flushed. */
struct CopyTarget
{
    CopyTarget (const juce::File& destination, double rateHz, int channels)
        : file (destination), writer (makeTakeWavWriter (file.createOutputStream(), rateHz, channels))
    {
    }

    /** Completes the header and puts the file in its place, which must be
        free: a copy never replaces a file (another take's, or the user's). */
    bool install()
    {
        // Must come before the install: destroying the writer is what completes the WAV header, so
        // a file installed earlier would carry an unfinished one.
        writer.reset();
        if (const auto installed = file.install (ReplacementFile::ExistingTarget::keep); installed.failed())
        {
            logMessage (logWarn, "recording", "take copy not installed: " + installed.getErrorMessage());
            return false;
        }
        return true;
    }

    // Declared before the writer because members are built in this order and the writer's stream
    // comes from this file. On destruction the writer therefore goes first.
    ReplacementFile file;
    std::unique_ptr<juce::AudioFormatWriter> writer;
};
} // namespace

bool duplicateTakeToStereo (const juce::File& source, const juce::File& destination, juce::AudioFormatManager& formats)
{
    auto reader = readerOf (source, formats, 1);
    if (reader == nullptr)
        return false;
    CopyTarget copy (destination, reader->sampleRate, 2);
    if (copy.writer == nullptr)
        return false;

    TakeSampleBlock block (1, blockSamples);
    for (juce::int64 position = 0; position < reader->lengthInSamples; position += blockSamples)
    {
        // The last block is cut to what remains: 20000 samples go as 8192, 8192 and 3616. A source
        // of no samples skips the loop and goes straight to the install.
        const auto count = (int) std::min<juce::int64> (blockSamples, reader->lengthInSamples - position);
        if (! block.read (*reader, position, count) || ! block.writeChannel (*copy.writer, 0, 2, count))
            return false;
    }
    if (! copy.install())
        return false;
    logMessage (logInfo, "recording", "duplicated " + source.getFileName() + " to stereo as " + destination.getFileName());
    return true;
}

bool splitStereoFile (const juce::File& source, const juce::File& left, const juce::File& right,
                      juce::AudioFormatManager& formats)
{
    // One path for both sides could hold only one of them, so it is refused before anything is
    // opened.
    if (left == right)
        return false;
    auto reader = readerOf (source, formats, 2);
    if (reader == nullptr)
        return false;

    CopyTarget sides[] = { { left, reader->sampleRate, 1 }, { right, reader->sampleRate, 1 } };
    if (sides[0].writer == nullptr || sides[1].writer == nullptr)
        return false;

    TakeSampleBlock block (2, blockSamples);
    for (juce::int64 position = 0; position < reader->lengthInSamples; position += blockSamples)
    {
        const auto count = (int) std::min<juce::int64> (blockSamples, reader->lengthInSamples - position);
        if (! block.read (*reader, position, count) || ! block.writeChannel (*sides[0].writer, 0, 1, count)
            || ! block.writeChannel (*sides[1].writer, 1, 1, count))
            return false;
    }
    if (! sides[0].install())
        return false;
    if (! sides[1].install())
    {
        // The left side is already in place here. Its install succeeds only where no file was, so
        // this deletes the copy just made and not somebody's earlier file.
        left.deleteFile();
        return false;
    }
    logMessage (logInfo, "recording", "split " + source.getFileName() + " into " + left.getFileName() + " and " + right.getFileName());
    return true;
}

} // namespace quorvalen
