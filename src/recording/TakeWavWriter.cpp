/*
 * Creates the 24-bit writer for take files and carries blocks of integer samples from a reader to
 * a writer. A block is filled by read, then written whole or as repeats of one channel; the writes
 * do not check count, so it must stay within what was read.
 */
#include "recording/TakeWavWriter.h"

namespace quorvalen
{
namespace
{
constexpr int bitsPerSample = takeBytesPerSample * 8;
constexpr int maxCopies = 2;
} // namespace

std::unique_ptr<juce::AudioFormatWriter> makeTakeWavWriter (std::unique_ptr<juce::OutputStream> stream, double rateHz,
                                                            int channels)
{
    if (stream == nullptr || channels < 1)
        return {};
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), rateHz, (unsigned int) channels, bitsPerSample, {}, 0));
    // Without the release, both the writer and the pointer would delete the stream. When no writer
    // was made, the pointer still owns it and deletes it.
    if (writer != nullptr)
        stream.release();  // the writer owns it now
    return writer;
}

TakeSampleBlock::TakeSampleBlock (int channels, int capacitySamples)
    : samples ((size_t) std::max (channels, 1), std::vector<int> ((size_t) std::max (capacitySamples, 1)))
{
    for (auto& channel : samples)
        pointers.push_back (channel.data());
    pointers.push_back (nullptr);
}

bool TakeSampleBlock::read (juce::AudioFormatReader& reader, juce::int64 position, int count)
{
    // A larger count would run past the channel vectors, and a floating-point reader would leave
    // float bits in these integers.
    if (reader.usesFloatingPointData || count < 0 || count > (int) samples.front().size())
        return false;
    return reader.read (pointers.data(), getNumChannels(), position, count, false);
}

bool TakeSampleBlock::write (juce::AudioFormatWriter& writer, int count) const
{
    return writer.write (const_cast<const int**> (pointers.data()), count);
}

bool TakeSampleBlock::writeChannel (juce::AudioFormatWriter& writer, int channel, int copies, int count) const
{
    if (channel < 0 || channel >= getNumChannels() || copies < 1 || copies > maxCopies)
        return false;
    // Zero-filled and one longer than maxCopies, so a null follows the last pointer: 2 copies give
    // data, data, null.
    const int* chosen[maxCopies + 1] = {};
    for (int i = 0; i < copies; ++i)
        chosen[i] = samples[(size_t) channel].data();
    return writer.write (chosen, count);
}

} // namespace quorvalen
