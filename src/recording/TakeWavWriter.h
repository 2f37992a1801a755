#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <memory>
#include <vector>

namespace quorvalen
{

/** The buffer of the stream a take file is written through. */
constexpr int takeStreamBufferBytes = 32768;
/** Every take file is 24-bit PCM. */
constexpr int takeBytesPerSample = 3;

/** A 24-bit WAV writer on the stream, which it takes over; null (the stream
    gone with it) when the stream is null or the writer cannot be made.
    Every file a take becomes is written through one. Thread: any. */
std::unique_ptr<juce::AudioFormatWriter> makeTakeWavWriter (std::unique_ptr<juce::OutputStream> stream, double rateHz,
                                                            int channels);

/** A block of a take's samples as its file holds them: integers,
    left-justified in 32 bits. A copy that goes through floats is no copy:
    the WAV reader scales a 24-bit sample by 2^-23 and the writer by
    2^23 - 1, so every positive sample above half scale comes back one step
    lower. Copies of a take (head trim, stereo duplicate, channel split)
    move these integers instead. Only for readers of integer data (every
    take file is 24-bit PCM). Thread: the one using it. */
class TakeSampleBlock
{
public:
    TakeSampleBlock (int channels, int capacitySamples);

    /** Reads `count` samples (at most the capacity) of every channel at
        `position`; past the file's end they read as silence. False when the
        reader fails or holds floating-point data. */
    bool read (juce::AudioFormatReader& reader, juce::int64 position, int count);

    /** Writes the first `count` samples of every channel. */
    bool write (juce::AudioFormatWriter& writer, int count) const;
    /** Writes the first `count` samples of one channel as each of the
        writer's first `copies` channels (a mono take onto both sides: 2). */
    bool writeChannel (juce::AudioFormatWriter& writer, int channel, int copies, int count) const;

    int getNumChannels() const noexcept { return (int) samples.size(); }

private:
    std::vector<std::vector<int>> samples;
    std::vector<int*> pointers;  // with a null after the last, as the writer takes them
};

} // namespace quorvalen
