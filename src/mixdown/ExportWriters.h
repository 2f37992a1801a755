#pragma once

#include "mixdown/MixdownRequest.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace juce
{
class AudioFormatWriter;
}

namespace quorvalen
{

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
};

/** The writer for the format; on success it owns `stream` (moved out of it),
    on failure `stream` is left to the caller and the result is null. WAV and
    MP3 carry the tags from the start; FLAC and AIFF are written without and
    tagged afterwards (ExportTags.h). The MP3 writer, given the `lame` program
    (findProgram ("lame")), always writes 16-bit integers at the bit rate of
    mp3QualityOptionIndex; its file is complete only once it is destroyed.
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

/** Renames `source` over `target` in one step (whatever was at `target` is
    replaced, never left missing), with the bytes flushed to disk before and
    the folder entry after. False when the bytes could not be flushed or the
    rename failed; `source` is then where it was. Thread: the job's (blocks on disk I/O). */
bool replaceFile (const juce::File& source, const juce::File& target);

/** A buffered stream writing `file` from its start, whatever was there (a
    juce::FileOutputStream alone appends); null when it cannot be opened.
    Both passes write their files through one. Thread: the job's. */
std::unique_ptr<juce::OutputStream> openExportOutput (const juce::File& file);

} // namespace quorvalen
