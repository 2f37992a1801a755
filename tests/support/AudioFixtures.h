#pragma once

#include "core/ExternalProgram.h"
#include "support/ScriptedWavFormat.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include <unistd.h>

namespace quorvalen::test
{

/** Writes the signal in the format, replacing the file. */
inline void writeAudioFile (juce::AudioFormat& format, const juce::File& file, const juce::AudioBuffer<float>& signal,
                            double rateHz, int bitsPerSample)
{
    file.deleteFile();
    std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (
        new juce::FileOutputStream (file), rateHz, (unsigned int) signal.getNumChannels(), bitsPerSample, {}, 0));
    ASSERT_NE (writer, nullptr) << file.getFullPathName();
    ASSERT_TRUE (writer->writeFromAudioSampleBuffer (signal, 0, signal.getNumSamples()));
}

/** Everything an audio file holds, read with the basic formats; empty when
    it cannot be read. `bitsPerSample`, when given, gets the file's sample size. */
inline juce::AudioBuffer<float> readAudioFile (const juce::File& file, unsigned int* bitsPerSample = nullptr)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return {};
    if (bitsPerSample != nullptr)
        *bitsPerSample = reader->bitsPerSample;
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
    return buffer;
}

/** Writes the signal as a WAV; 32 bits are float, so samples read back exactly. */
inline void writeWav (const juce::File& file, const juce::AudioBuffer<float>& signal, double rateHz, int bitsPerSample = 32)
{
    juce::WavAudioFormat wav;
    writeAudioFile (wav, file, signal, rateHz, bitsPerSample);
}

/** Writes the signal as a 16-bit FLAC. */
inline void writeFlac (const juce::File& file, const juce::AudioBuffer<float>& signal, double rateHz)
{
    juce::FlacAudioFormat flac;
    writeAudioFile (flac, file, signal, rateHz, 16);
}

//==============================================================================
// Headers that claim more audio than their file holds.

/** The file's bytes, `patch`ed in place. */
inline void patchFile (const juce::File& file, const std::function<void (juce::MemoryBlock&)>& patch)
{
    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    patch (bytes);
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
}

/** The WAV's data chunk claims `dataBytes` of samples. */
inline void claimWavDataBytes (juce::MemoryBlock& bytes, juce::uint32 dataBytes)
{
    for (size_t at = 12; at + 8 <= bytes.getSize(); ++at)
        if (std::memcmp (static_cast<const char*> (bytes.getData()) + at, "data", 4) == 0)
        {
            const auto littleEndian = juce::ByteOrder::swapIfBigEndian (dataBytes);
            bytes.copyFrom (&littleEndian, (int) at + 4, 4);
            return;
        }
    FAIL() << "no data chunk";
}

/** The FLAC's stream info claims `samples` per channel: the low 36 bits of
    the big-endian word 10 bytes into the block that follows "fLaC" and its header. */
inline void claimFlacSamples (juce::MemoryBlock& bytes, juce::uint64 samples)
{
    ASSERT_EQ (std::memcmp (bytes.getData(), "fLaC", 4), 0);
    constexpr int wordAt = 4 + 4 + 10;
    auto word = juce::ByteOrder::bigEndianInt64 (static_cast<const char*> (bytes.getData()) + wordAt);
    constexpr juce::uint64 sampleBits = ((juce::uint64) 1 << 36) - 1;
    word = (word & ~sampleBits) | (samples & sampleBits);
    const auto bigEndian = juce::ByteOrder::swapIfLittleEndian (word);
    bytes.copyFrom (&bigEndian, wordAt, 8);
}

/** The FLAC's stream info claims `rateHz` (its field holds 20 bits: up to 1 048 575 Hz). */
inline void claimFlacRate (juce::MemoryBlock& bytes, juce::uint32 rateHz)
{
    ASSERT_EQ (std::memcmp (bytes.getData(), "fLaC", 4), 0);
    constexpr int wordAt = 4 + 4 + 10;
    auto word = juce::ByteOrder::bigEndianInt64 (static_cast<const char*> (bytes.getData()) + wordAt);
    constexpr int rateShift = 64 - 20;
    constexpr juce::uint64 rateBits = (((juce::uint64) 1 << 20) - 1) << rateShift;
    word = (word & ~rateBits) | (((juce::uint64) rateHz << rateShift) & rateBits);
    const auto bigEndian = juce::ByteOrder::swapIfLittleEndian (word);
    bytes.copyFrom (&bigEndian, wordAt, 8);
}

/** About 2^31 frames: the largest even data chunk a WAV can claim (2^31 - 1
    frames of 16-bit mono), and 2^31 samples in a FLAC's stream info. */
constexpr juce::uint32 largestWavDataBytes = 0xfffffffe;
constexpr juce::uint64 twoToThe31Samples = (juce::uint64) 1 << 31;

/** A PCM WAV whose header truly states `dataBytes` of samples, all zero
    bytes: the file is extended to its full length without writing them, so a
    file of gigabytes takes no disk. Zero bytes read as silence at 16 bits and
    as full negative scale at 8 (which is unsigned). */
inline void writeSparseWav (const juce::File& file, double rateHz, int channels, int bitsPerSample, juce::uint32 dataBytes)
{
    constexpr int headerBytes = 44;
    juce::MemoryOutputStream header;
    const auto blockAlign = channels * bitsPerSample / 8;
    header.write ("RIFF", 4);
    header.writeInt ((int) juce::jmin ((juce::uint64) 0xffffffffu, (juce::uint64) dataBytes + headerBytes - 8));
    header.write ("WAVEfmt ", 8);
    header.writeInt (16);
    header.writeShort (1);  // PCM
    header.writeShort ((short) channels);
    header.writeInt ((int) rateHz);
    header.writeInt ((int) rateHz * blockAlign);
    header.writeShort ((short) blockAlign);
    header.writeShort ((short) bitsPerSample);
    header.write ("data", 4);
    header.writeInt ((int) dataBytes);
    ASSERT_EQ ((int) header.getDataSize(), headerBytes);

    ASSERT_TRUE (file.replaceWithData (header.getData(), header.getDataSize()));
    ASSERT_EQ (::truncate (file.getFullPathName().toRawUTF8(), (off_t) headerBytes + (off_t) dataBytes), 0);
}

/** Encodes the WAV as a 128 kbit/s MP3 with the installed lame. Empty when it
    worked, else why not; a test without lame skips (scripts/setup installs it). */
inline juce::String encodeMp3WithLame (const juce::File& wav, const juce::File& mp3)
{
    const auto lame = findProgram ("lame");
    if (lame == juce::File())
        return "lame is not installed";
    const auto run = runProgram ({ lame.getFullPathName(), "--quiet", "-b", "128", wav.getFullPathName(), mp3.getFullPathName() },
                                 60000);
    return run.succeeded() ? juce::String() : "lame failed: " + run.output;
}

} // namespace quorvalen::test
