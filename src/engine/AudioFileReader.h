#pragma once

#include "core/RegularFileInput.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <memory>

namespace quorvalen
{

/** Which formats get a try at a file, in the order tried. */
enum class FormatSearch
{
    byExtension,            // those claiming the file's extension, as the format manager picks them for a file
    byContent,              // every registered format: the extension may lie
    byExtensionThenContent  // the extension's formats, then the others (some formats only know their content)
};

/** How a reader is opened. */
struct AudioFileOpening
{
    FormatSearch search = FormatSearch::byExtension;
    /** Asked before every read of the file; once true, reads give nothing, so a
        decoder scanning a huge file for a header gives up (see RegularFileInput). */
    RegularFileInput::StopCheck shouldStop {};
    /** Above 0: reads go through a buffer this large, for decoders that ask for a few bytes at a time. */
    int bufferBytes = 0;
};

/** A reader of a user's audio file; the one way the backend opens one. Only a
    regular file is read, decided on the opened descriptor (RegularFileInput):
    a FIFO, a device or a folder gives null at once instead of holding the
    calling thread until something writes into it. Null too when the file is
    missing, no tried format reads it, or the stop check ended the attempt.
    The reader owns the file; the stop check is called on the reading thread
    for as long as the reader lives. Thread: any but audio (blocking file I/O). */
std::unique_ptr<juce::AudioFormatReader> openAudioFileReader (juce::AudioFormatManager& formats, const juce::File& file,
                                                              const AudioFileOpening& opening = {});

/** Whether the reader's format stores every sample in full at a place of
    its own (PCM: WAV, AIFF), so any range of it reads on its own exactly as
    within the whole; a compressed format decodes from where it can start. */
bool storesSamplesInFull (const juce::AudioFormatReader& reader);

/** The most samples per channel the reader's file can really hold, from its
    size on disk: a header may claim any length, and readers pad what lies
    past the file's end with silence. PCM (WAV, AIFF) stores every sample in
    full; a compressed format is granted maxCompressedSamplesPerByte. No
    bound for a reader without a stream of its own (one over another reader).
    Thread: the reader's. */
juce::int64 samplesTheFileCanHold (juce::AudioFormatReader& reader);

/** Cuts the reader's length to what its file can hold (samplesTheFileCanHold)
    and returns the length its header claimed. A PCM reader keeps that claim
    for headerClaimedSamples, so a file cut short behind its header still
    tells how much of its audio is gone. Thread: the reader's. */
juce::int64 cutToWhatTheFileCanHold (juce::AudioFormatReader& reader);

/** The length a PCM reader's header claimed before cutToWhatTheFileCanHold
    cut it; the reader's length for any other (a compressed header's length
    is an estimate, no claim about the file's size). Thread: any. */
juce::int64 headerClaimedSamples (const juce::AudioFormatReader& reader);

/** Whether the reader's decoder has asked its file for more than the file
    holds: it has decoded all there is, and from then on gives the silence
    it pads up to its header's length with, which a compressed header may
    claim far beyond the audio, within samplesTheFileCanHold (a FLAC of a
    quarter megabyte may claim 2^31 frames). A read that began once this
    was true gives no sample of the file beyond what the reader had decoded
    before (at most the rest of one frame), so a reader of a whole file
    stops after it. Only readers from openAudioFileReader tell; any other
    gives false. Thread: the reader's. */
bool hasRunOutOfInput (const juce::AudioFormatReader& reader);

/** Above what any codec the format manager reads can reach: the densest FLAC
    frame (one constant value for 65535 samples) takes about 12 bytes. */
constexpr juce::int64 maxCompressedSamplesPerByte = 8192;

} // namespace quorvalen
