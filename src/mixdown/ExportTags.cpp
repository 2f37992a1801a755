/*
 * Adds tags to finished FLAC and AIFF files by rebuilding their bytes in memory. Each writer
 * checks the file's leading ids, builds the tag bytes, joins them with the old content and hands
 * the result to one shared replace step. For FLAC a walk over the metadata blocks first finds
 * where to cut and insert; for AIFF the place is fixed and the size in the header is recomputed.
 * The size limits are checked before any length is narrowed to its field, and nothing is written
 * to disk until the whole new content exists.
 */
#include "mixdown/ExportTags.h"

#include "core/AtomicFileReplace.h"
#include "core/Logger.h"

#include <cstring>
#include <limits>
#include <optional>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "mixdown";
constexpr size_t flacBlockHeaderBytes = 4;
constexpr size_t maxFlacBlockPayloadBytes = 0xFFFFFF;  // its length field has 24 bits
constexpr juce::uint8 flacLastBlockFlag = 0x80;
constexpr juce::uint8 flacVorbisCommentType = 4;
// The "FORM" id, a 32-bit size and the form type, four bytes each.
constexpr size_t aiffHeaderBytes = 12;

const juce::uint8* bytesOf (const juce::MemoryBlock& block)
{
    return static_cast<const juce::uint8*> (block.getData());
}

bool hasTextAt (const juce::MemoryBlock& block, size_t offset, const char* text)
{
    // The size test comes first, so a short block gives false and memcmp does not read past its
    // end.
    return block.getSize() >= offset + 4 && std::memcmp (bytesOf (block) + offset, text, 4) == 0;
}

void appendBytes (juce::MemoryBlock& out, const juce::MemoryBlock& from, size_t begin, size_t end)
{
    // Copies from `begin` up to but not including `end`; `begin` must not be past `end`, or the
    // unsigned length wraps.
    out.append (bytesOf (from) + begin, end - begin);
}

void writeVorbisField (juce::MemoryOutputStream& out, const char* name, const juce::String& value)
{
    if (value.isEmpty())
        return;
    const auto text = juce::String (name) + "=" + value;
    // Counts UTF-8 bytes, not characters, and no terminating zero: "TITLE=Abc" is written as the
    // little-endian length 9 and then nine bytes.
    const auto length = text.getNumBytesAsUTF8();
    out.writeInt ((int) length);
    out.write (text.toRawUTF8(), length);
}

/** The "ANNO" text: album, then "Year: " and "Genre: " parts joined by " | ". */
juce::String aiffAnnotation (const ExportMetadata& metadata)
{
    auto text = metadata.album;
    // The separator appears only when text is already there: album "Blue" and year "1999" give
    // "Blue | Year: 1999", while the year alone gives "Year: 1999".
    const auto join = [&text] (const char* label, const juce::String& value) {
        if (value.isNotEmpty())
            text += (text.isEmpty() ? juce::String() : juce::String (" | ")) + label + value;
    };
    join ("Year: ", metadata.year);
    join ("Genre: ", metadata.genre);
    return text;
}

enum class Rewrite
{
    done,
    tempNotWritten,
    notRenamed,
};

/** The new content in a file beside the target, renamed over it; when
    anything fails the file beside is removed and the target is untouched. */
Rewrite replaceContent (const juce::File& target, const juce::MemoryBlock& content)
{
    ReplacementFile replacement (target);
    if (replacement.getStatus().failed() || replacement.write (content.getData(), content.getSize()).failed())
        return Rewrite::tempNotWritten;
    return replacement.install (ReplacementFile::ExistingTarget::replace).wasOk() ? Rewrite::done
                                                                                  : Rewrite::notRenamed;
}

// Returns false so that a tag writer can log and give up in one return statement.
bool warn (const char* text)
{
    logMessage (logWarn, logTag, text);
    return false;
}

/** Where the metadata blocks of a FLAC file lie. */
struct FlacMetadataLayout
{
    size_t lastKept = 4;  // header of the last block that is not a VORBIS_COMMENT
    std::optional<std::pair<size_t, size_t>> comment;  // the last VORBIS_COMMENT met: begin, end
    size_t metadataEnd = 0;                            // end of the block flagged last
};

/** Walks the blocks from after "fLaC"; a warning text when the walk fails. */
const char* walkFlacMetadata (const juce::MemoryBlock& file, FlacMetadataLayout& layout)
{
    const auto* bytes = bytesOf (file);
    for (size_t position = 4;;)
    {
        // `position` starts within the file and each later one was checked against its size, so
        // the subtraction cannot wrap. A file that ends exactly after a block without the last
        // flag stops here.
        if (file.getSize() - position < flacBlockHeaderBytes)
            return "FLAC metadata: no last-block flag found; skipping tags";
        const auto header = bytes[position];
        // The length is 24-bit big-endian and leaves out the block's own header: bytes 00 01 02
        // mean 258, so a block at 4 ends at 4 + 4 + 258 = 266.
        const size_t length = ((size_t) bytes[position + 1] << 16) | ((size_t) bytes[position + 2] << 8)
                              | (size_t) bytes[position + 3];
        const auto end = position + flacBlockHeaderBytes + length;
        if (end > file.getSize())
            return "FLAC metadata: block walk overran file; skipping tags";
        // The top bit is the last-block flag and the other seven are the type, so 0x84 is a
        // VORBIS_COMMENT that is also the last block.
        if ((header & ~flacLastBlockFlag) == flacVorbisCommentType)
            layout.comment = std::make_pair (position, end);
        else
            layout.lastKept = position;
        position = end;
        if ((header & flacLastBlockFlag) != 0)
        {
            layout.metadataEnd = end;
            return nullptr;
        }
    }
}

/** The file with its last VORBIS_COMMENT replaced by `payload` as the last metadata block. */
juce::MemoryBlock spliceFlacComment (const juce::MemoryBlock& file, FlacMetadataLayout layout,
                                     const juce::MemoryBlock& payload)
{
    juce::MemoryBlock result;
    if (layout.comment)
    {
        const auto [begin, end] = *layout.comment;
        appendBytes (result, file, 0, begin);
        appendBytes (result, file, end, layout.metadataEnd);
        // Offsets behind the cut move forward by its length. With a comment at 42 to 142 and the
        // last kept block at 142, that block's header now sits at 42. `layout` is a copy, and its
        // metadataEnd still refers to the old file.
        if (layout.lastKept > begin)
            layout.lastKept -= end - begin;
    }
    else
    {
        appendBytes (result, file, 0, layout.metadataEnd);
    }
    // The new block follows, so the last kept one must lose its flag or a reader would stop before
    // the tags. If the old comment carried the flag, this changes nothing.
    result[layout.lastKept] = (char) (bytesOf (result)[layout.lastKept] & ~flacLastBlockFlag);

    const auto length = payload.getSize();
    // The casts keep the low 24 bits, high byte first: 300 becomes 00 01 2C. A longer payload
    // would be cut silently, which is why writeFlacTags checks the size before calling.
    const juce::uint8 header[] = { flacLastBlockFlag | flacVorbisCommentType, (juce::uint8) (length >> 16),
                                   (juce::uint8) (length >> 8), (juce::uint8) length };
    result.append (header, sizeof (header));
    result.append (payload.getData(), length);
    // The audio frames follow unchanged, taken from their place in the old file.
    appendBytes (result, file, layout.metadataEnd, file.getSize());
    return result;
}

juce::MemoryBlock aiffTextChunks (const ExportMetadata& metadata)
{
    juce::MemoryBlock chunks;
    writeAiffTextChunk (chunks, "NAME", metadata.title);
    writeAiffTextChunk (chunks, "AUTH", metadata.artist);
    writeAiffTextChunk (chunks, "(c) ", metadata.comment);
    writeAiffTextChunk (chunks, "ANNO", aiffAnnotation (metadata));
    return chunks;
}
} // namespace

juce::MemoryBlock buildVorbisCommentBlock (const ExportMetadata& metadata)
{
    constexpr const char* vendor = "Quorvalen / JUCE FLAC";
    juce::MemoryOutputStream out (256);
    out.writeInt ((int) std::strlen (vendor));
    out.write (vendor, std::strlen (vendor));

    // Paired with `fields` by index, so this order must stay that of ExportMetadata::fields().
    constexpr const char* names[] = { "TITLE", "ARTIST", "ALBUM", "DATE", "GENRE", "COMMENT" };
    const auto fields = metadata.fields();
    int count = 0;
    // The count precedes the fields and must match what is written, so it uses the same emptiness
    // test as writeVorbisField: title and genre alone give 2.
    for (const auto* field : fields)
        count += field->isNotEmpty() ? 1 : 0;
    out.writeInt (count);
    for (size_t i = 0; i < fields.size(); ++i)
        writeVorbisField (out, names[i], *fields[i]);
    return out.getMemoryBlock();
}

void writeAiffTextChunk (juce::MemoryBlock& out, const char* id, const juce::String& text)
{
    if (text.isEmpty())
        return;
    const auto length = text.getNumBytesAsUTF8();
    // Opened to append, so earlier chunks stay. The stream may over-allocate `out` and trims it to
    // the written size when it is destroyed at the end of this function.
    juce::MemoryOutputStream chunk (out, true);
    chunk.write (id, 4);
    chunk.writeIntBigEndian ((int) length);
    chunk.write (text.toRawUTF8(), length);
    // The pad byte is not counted in the length field: "Abc" has length 3 but takes 4 + 4 + 3 + 1
    // = 12 bytes. Chunks must start at even offsets, so without it the next one would be misread.
    if (length % 2 != 0)
        chunk.writeByte (0);
}

bool writeFlacTags (const juce::File& flacFile, const ExportMetadata& metadata)
{
    if (metadata.isEmpty())
        return true;
    juce::MemoryBlock file;
    if (! flacFile.loadFileAsData (file))
        return warn ("FLAC metadata: failed to read file for rewrite");
    // Eight bytes are the magic and one block header, the least the walk needs to begin.
    if (file.getSize() < 8 || ! hasTextAt (file, 0, "fLaC"))
        return warn ("FLAC metadata: file missing fLaC magic; skipping tags");

    FlacMetadataLayout layout;
    if (const auto* failure = walkFlacMetadata (file, layout))
        return warn (failure);

    const auto payload = buildVorbisCommentBlock (metadata);
    // Checked before splicing, while the full length is still known.
    if (payload.getSize() > maxFlacBlockPayloadBytes)
        return warn ("FLAC metadata: payload too large for one block; skipping tags");

    switch (replaceContent (flacFile, spliceFlacComment (file, layout, payload)))
    {
        case Rewrite::tempNotWritten: return warn ("FLAC metadata: failed to write temp; tags not applied");
        case Rewrite::notRenamed: return warn ("FLAC metadata: failed to rename temp over output");
        case Rewrite::done: break;
    }
    logMessage (logInfo, logTag,
                "FLAC metadata: wrote VORBIS_COMMENT block (" + juce::String ((juce::int64) payload.getSize())
                    + " bytes)");
    return true;
}

bool writeAiffTags (const juce::File& aiffFile, const ExportMetadata& metadata)
{
    if (metadata.isEmpty())
        return true;
    juce::MemoryBlock file;
    if (! aiffFile.loadFileAsData (file))
        return warn ("AIFF metadata: failed to read file for rewrite");
    // The form type must be exactly "AIFF", so an AIFF-C file, whose type is "AIFC", is left
    // untagged.
    if (file.getSize() < aiffHeaderBytes || ! hasTextAt (file, 0, "FORM") || ! hasTextAt (file, 8, "AIFF"))
        return warn ("AIFF metadata: file missing FORM/AIFF header; skipping tags");

    const auto chunks = aiffTextChunks (metadata);
    // The FORM size field has 32 bits; the sum includes the 8 bytes that field does not count, so
    // the limit errs on the strict side.
    if (chunks.getSize() + file.getSize() > std::numeric_limits<juce::uint32>::max())
        return warn ("AIFF metadata: insertion would overflow FORM size; skipping tags");

    juce::MemoryBlock content;
    appendBytes (content, file, 0, aiffHeaderBytes);
    content.append (chunks.getData(), chunks.getSize());
    appendBytes (content, file, aiffHeaderBytes, file.getSize());
    // The FORM size leaves out its own id and size field and is stored big-endian: a 1000-byte
    // file given 12 bytes of chunks becomes 1012 bytes and stores 1004. It overwrites the old size
    // at offset 4, after everything has been appended.
    const auto formSize = juce::ByteOrder::swapIfLittleEndian ((juce::uint32) (content.getSize() - 8));
    content.copyFrom (&formSize, 4, sizeof (formSize));

    switch (replaceContent (aiffFile, content))
    {
        case Rewrite::tempNotWritten: return warn ("AIFF metadata: failed to write temp; tags not applied");
        case Rewrite::notRenamed: return warn ("AIFF metadata: failed to rename temp over output");
        case Rewrite::done: break;
    }
    logMessage (logInfo, logTag,
                "AIFF metadata: wrote text chunks (" + juce::String ((juce::int64) chunks.getSize()) + " bytes)");
    return true;
}

} // namespace quorvalen
