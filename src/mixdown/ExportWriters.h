#pragma once

#include "mixdown/MixdownRequest.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>

namespace juce
{
class AudioFormatWriter;
}

namespace quorvalen
{
class CheckedFileOutput;

/** How the final file's samples are stored. */
enum class SampleKind
{
    integral,
    floatingPoint,
};

/** What the job asks of an export writer. A WAV holds floating-point samples
    only at 32 bits and integers only below: JUCE's WAV writer chooses float
    from the bit depth alone, so other pairings get no writer. */
struct ExportWriterOptions
{
    double sampleRateHz = 44100.0;
    int numChannels = 2;
    int bitsPerSample = 16;
    SampleKind sampleKind = SampleKind::integral;
    /** The MP3 writer keeps the audio it hands the encoder, and what the
        encoder writes, beside this file under its name with this process's
        mark (OwnedTemporaries.h), so a sweep for a killed job's temporaries
        finds them; empty: in the system's temporary folder. */
    juce::File mp3TemporariesBeside;
};

/** The writer for the format; on success it owns `stream` (moved out of it),
    on failure `stream` is left to the caller and the result is null. WAV and
    MP3 carry the tags from the start; FLAC and AIFF are written without and
    tagged afterwards (ExportTags.h). The MP3 writer, given the `lame` program
    (findProgram ("lame")), always writes 16-bit integers at the bit rate of
    mp3QualityOptionIndex; it writes nothing to `stream` until closeExportWriter
    runs the encoder (destroyed without it, it encodes nothing).
    Thread: the job's. */
std::unique_ptr<juce::AudioFormatWriter> createExportWriter (MixdownFormat format, const ExportWriterOptions& options,
                                                             const juce::File& lameExecutable,
                                                             const ExportMetadata& metadata, int bitrateKbps,
                                                             std::unique_ptr<juce::OutputStream>& stream);

/** The non-empty fields under their RIFF INFO keys ("INAM", "IART", "IPRD",
    "ICRD", "GENR", "ICMT"). Thread: any. */
juce::StringPairArray wavInfoMetadata (const ExportMetadata& metadata);

/** The non-empty fields under the MP3 writer's keys ("id3title", "id3artist",
    "id3album", "id3date", "id3genre", "id3comment"). Thread: any. */
juce::StringPairArray mp3Id3Metadata (const ExportMetadata& metadata);

/** The LAME writer's quality option for a constant bit rate: 10 (32 kb/s) to
    23 (320 kb/s); a rate it has no option for gets 20 (192 kb/s). Thread: any. */
int mp3QualityOptionIndex (int bitrateKbps) noexcept;

/** How closing an export writer ended. */
struct ExportClose
{
    bool ok = false;
    MixdownFailureCode code = MixdownFailureCode::io;
    juce::String error;
};

/** Closes a writer of createExportWriter whose stream writes into `file`:
    the writer writes what it held back (the MP3 writer runs the encoder
    here, stopped by `cancel`), then the file is flushed to disk and closed.
    Ok only when the whole file is on disk; code "encode" when the encoder
    failed or wrote no MP3, "cancelled" when stopped, else "io".
    Thread: the job's (blocks on the encoder and on disk I/O). */
ExportClose closeExportWriter (std::unique_ptr<juce::AudioFormatWriter> writer, CheckedFileOutput& file,
                               const std::atomic<bool>& cancel);

/** Renames `source` over `target` in one step (whatever was at `target` is
    replaced, never left missing), with the bytes flushed to disk before and
    the folder entry after. False when the bytes could not be flushed or the
    rename failed; `source` is then where it was. Thread: the job's (blocks on disk I/O). */
bool replaceFile (const juce::File& source, const juce::File& target);

/** The text of an MP3 export without the `lame` program. Thread: any. */
juce::String missingMp3EncoderText();

} // namespace quorvalen
