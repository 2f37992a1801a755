#include "recording/TakeChannels.h"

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
    if (reader == nullptr || reader->numChannels != channels || ! (reader->sampleRate > 0.0))
        return {};
    return reader;
}
} // namespace

bool duplicateTakeToStereo (const juce::File& source, const juce::File& destination, juce::AudioFormatManager& formats)
{
    auto reader = readerOf (source, formats, 1);
    if (reader == nullptr)
        return false;
    auto writer = makeTakeWavWriter (destination, reader->sampleRate, 2);
    if (writer == nullptr)
    {
        destination.deleteFile();
        return false;
    }

    juce::AudioBuffer<float> block (2, blockSamples);
    for (juce::int64 position = 0; position < reader->lengthInSamples; position += blockSamples)
    {
        const auto count = (int) std::min<juce::int64> (blockSamples, reader->lengthInSamples - position);
        if (! reader->read (&block, 0, count, position, true, false))
        {
            writer.reset();
            destination.deleteFile();
            return false;
        }
        block.copyFrom (1, 0, block, 0, 0, count);
        if (! writer->writeFromAudioSampleBuffer (block, 0, count))
        {
            writer.reset();
            destination.deleteFile();
            return false;
        }
    }
    writer.reset();
    logMessage (logInfo, "recording", "duplicated " + source.getFileName() + " to stereo as " + destination.getFileName());
    return true;
}

bool splitStereoFile (const juce::File& source, const juce::File& left, const juce::File& right,
                      juce::AudioFormatManager& formats)
{
    if (left == right)
        return false;
    auto reader = readerOf (source, formats, 2);
    if (reader == nullptr)
        return false;

    const auto fail = [&] (std::unique_ptr<juce::AudioFormatWriter>& a, std::unique_ptr<juce::AudioFormatWriter>& b)
    {
        a.reset();
        b.reset();
        left.deleteFile();
        right.deleteFile();
        return false;
    };
    auto leftWriter = makeTakeWavWriter (left, reader->sampleRate, 1);
    auto rightWriter = makeTakeWavWriter (right, reader->sampleRate, 1);
    if (leftWriter == nullptr || rightWriter == nullptr)
        return fail (leftWriter, rightWriter);

    juce::AudioBuffer<float> block (2, blockSamples);
    for (juce::int64 position = 0; position < reader->lengthInSamples; position += blockSamples)
    {
        const auto count = (int) std::min<juce::int64> (blockSamples, reader->lengthInSamples - position);
        if (! reader->read (&block, 0, count, position, true, true))
            return fail (leftWriter, rightWriter);
        const float* leftChannel[] = { block.getReadPointer (0) };
        const float* rightChannel[] = { block.getReadPointer (1) };
        if (! leftWriter->writeFromFloatArrays (leftChannel, 1, count) || ! rightWriter->writeFromFloatArrays (rightChannel, 1, count))
            return fail (leftWriter, rightWriter);
    }
    leftWriter.reset();
    rightWriter.reset();
    logMessage (logInfo, "recording", "split " + source.getFileName() + " into " + left.getFileName() + " and " + right.getFileName());
    return true;
}

} // namespace quorvalen
