#pragma once

#include "mixdown/MixdownRequest.h"

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** Tags for the formats whose JUCE writers take none: a finished FLAC or
    AIFF is read whole, the tags are spliced in, and the new content replaces
    the file in one rename (ReplacementFile). Tagging never fails an export:
    every problem is logged under "mixdown", the file stays as it was, and
    the caller sees false. Thread: the job's (blocks on disk I/O). */

/** The VORBIS_COMMENT payload (no framing bit): vendor "Quorvalen / JUCE
    FLAC", then TITLE, ARTIST, ALBUM, DATE, GENRE, COMMENT, empty ones left
    out; lengths 32-bit little-endian. */
juce::MemoryBlock buildVorbisCommentBlock (const ExportMetadata& metadata);

/** Appends one AIFF chunk: id, big-endian UTF-8 length, text, and a zero pad
    byte when the length is odd; nothing for an empty text. `id` is four characters. */
void writeAiffTextChunk (juce::MemoryBlock& out, const char* id, const juce::String& text);

/** True when the tags are in the file or there were none to write; the new
    VORBIS_COMMENT becomes the last metadata block, every other block kept in
    its order. */
bool writeFlacTags (const juce::File& flacFile, const ExportMetadata& metadata);

/** True when the tags are in the file or there were none to write; the text
    chunks go right after the FORM header. */
bool writeAiffTags (const juce::File& aiffFile, const ExportMetadata& metadata);

} // namespace quorvalen
