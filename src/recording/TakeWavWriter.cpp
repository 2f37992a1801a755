#include "recording/TakeWavWriter.h"

namespace quorvalen
{
namespace
{
constexpr int bitsPerSample = 24;
} // namespace

std::unique_ptr<juce::AudioFormatWriter> makeTakeWavWriter (std::unique_ptr<juce::OutputStream> stream, double rateHz,
                                                            int channels)
{
    if (stream == nullptr || channels < 1)
        return {};
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), rateHz, (unsigned int) channels, bitsPerSample, {}, 0));
    if (writer != nullptr)
        stream.release();  // the writer owns it now
    return writer;
}

std::unique_ptr<juce::AudioFormatWriter> makeTakeWavWriter (const juce::File& file, double rateHz, int channels)
{
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (file, takeStreamBufferBytes);
    if (stream->failedToOpen())
        return {};
    return makeTakeWavWriter (std::move (stream), rateHz, channels);
}

} // namespace quorvalen
