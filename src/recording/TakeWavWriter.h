#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <memory>

namespace quorvalen
{

/** The buffer of the stream a take file is written through. */
constexpr int takeStreamBufferBytes = 32768;

/** A 24-bit WAV writer on the stream, which it takes over; null (the stream
    gone with it) when the stream is null or the writer cannot be made.
    Every file a take becomes is written through one. Thread: any. */
std::unique_ptr<juce::AudioFormatWriter> makeTakeWavWriter (std::unique_ptr<juce::OutputStream> stream, double rateHz,
                                                            int channels);

/** The same on a new file at `file` (whatever was there is replaced);
    null when it cannot be created. */
std::unique_ptr<juce::AudioFormatWriter> makeTakeWavWriter (const juce::File& file, double rateHz, int channels);

} // namespace quorvalen
