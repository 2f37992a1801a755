/*
 * Keeps computed waveform peaks on disk so that they need not be computed again. The source's
 * path, modification time and size, joined with the peak rate, are hashed into the entry's file
 * name, so a source whose time or size changed is looked up under another name. Storing writes a
 * fixed header and the raw floats to a replacement file and renames it into place, one writer at a
 * time within a cache object. Loading takes no lock: it opens the entry, checks the header against
 * the real file length, and only then reads the data. A load that fails returns empty peaks, which
 * callers treat as a miss.
 */
#include "library/PeaksCache.h"

#include "core/AppFolders.h"
#include "core/AtomicFileReplace.h"
#include "core/Logger.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "peakscache";

// "QVPK" as stored: the bytes in reading order, compared as one little-endian word.
constexpr juce::uint32 peaksFileMagic = (juce::uint32) 'Q' | ((juce::uint32) 'V' << 8)
                                        | ((juce::uint32) 'P' << 16) | ((juce::uint32) 'K' << 24);
// Loading refuses an entry with another version, so a change to the header or data layout needs a
// new number here; old entries then read as stale.
constexpr juce::uint32 peaksFileVersion = 2;
// Five 4-byte words and one 8-byte double: 5 * 4 + 8 = 28. This is not sizeof (PeaksFileHeader),
// which usually comes to 32 because the double is padded to an 8-byte boundary.
constexpr int headerBytes = 28;
constexpr juce::uint32 maxLaneCount = 8;

// Holds the header in memory only; its bytes are laid out by encodeHeader. The defaults supply
// magic and version, so store fills in just the rest.
struct PeaksFileHeader
{
    juce::uint32 magic = peaksFileMagic;
    juce::uint32 version = peaksFileVersion;
    juce::uint32 peaksPerSecond = 0;
    juce::uint32 peakCount = 0;
    juce::uint32 laneCount = 1;
    double sampleRateHz = 0.0;
};

// Offsets here and in decodeHeader must stay in step. Taking the array by reference lets the
// compiler refuse a buffer of another length.
void encodeHeader (const PeaksFileHeader& header, char (&bytes)[headerBytes])
{
    auto putWord = [&bytes] (int offset, juce::uint32 value)
    {
        value = juce::ByteOrder::swapIfBigEndian (value);
        std::memcpy (bytes + offset, &value, 4);
    };
    putWord (0, header.magic);
    putWord (4, header.version);
    putWord (8, header.peaksPerSecond);
    putWord (12, header.peakCount);
    putWord (16, header.laneCount);

    // The double travels as its 64-bit pattern so that its bytes can be swapped like an integer's.
    // Offset 20 is not a multiple of 8, hence memcpy and not a pointer cast.
    juce::uint64 rateBits;
    std::memcpy (&rateBits, &header.sampleRateHz, 8);
    rateBits = juce::ByteOrder::swapIfBigEndian (rateBits);
    std::memcpy (bytes + 20, &rateBits, 8);
}

// Only decodes; load judges whether the values can be used.
PeaksFileHeader decodeHeader (const char (&bytes)[headerBytes])
{
    PeaksFileHeader header;
    header.magic = juce::ByteOrder::littleEndianInt (bytes);
    header.version = juce::ByteOrder::littleEndianInt (bytes + 4);
    header.peaksPerSecond = juce::ByteOrder::littleEndianInt (bytes + 8);
    header.peakCount = juce::ByteOrder::littleEndianInt (bytes + 12);
    header.laneCount = juce::ByteOrder::littleEndianInt (bytes + 16);

    const auto rateBits = juce::ByteOrder::littleEndianInt64 (bytes + 20);
    std::memcpy (&header.sampleRateHz, &rateBits, 8);
    return header;
}

// Where memory already has the file's byte order, the whole block goes out in one write. Elsewhere
// each value goes through writeFloat, which JUCE defines as little-endian.
bool writeFloatsLittleEndian (juce::OutputStream& stream, const std::vector<float>& values)
{
   #if JUCE_LITTLE_ENDIAN
    return stream.write (values.data(), values.size() * sizeof (float));
   #else
    for (auto value : values)
        if (! stream.writeFloat (value))
            return false;
    return true;
   #endif
}

// Swaps in place on big-endian machines and does nothing on others. The swap works on integer
// bits, so a half-converted pattern is never handled as a float.
void swapFloatsFromLittleEndian (std::vector<float>& values)
{
   #if JUCE_BIG_ENDIAN
    for (auto& value : values)
    {
        juce::uint32 bits;
        std::memcpy (&bits, &value, 4);
        bits = juce::ByteOrder::swap (bits);
        std::memcpy (&value, &bits, 4);
    }
   #else
    juce::ignoreUnused (values);
   #endif
}

/** Writes header and data into the replacement, which is complete before it is installed. */
bool writePeaksFile (ReplacementFile& replacement, const PeaksFileHeader& header, const std::vector<float>& values)
{
    auto stream = replacement.createOutputStream();
    if (stream == nullptr)
    {
        logMessage (logError, logTag, "failed to open temp beside " + replacement.getTarget().getFileName() + ": "
                                          + replacement.getStatus().getErrorMessage());
        return false;
    }

    char headerData[headerBytes];
    encodeHeader (header, headerData);
    if (! stream->write (headerData, headerBytes) || ! writeFloatsLittleEndian (*stream, values))
    {
        logMessage (logError, logTag, "write failed " + replacement.getFile().getFileName() + ": " + juce::String (std::strerror (errno)));
        return false;
    }
    return true;
}

/** An entry opened for reading. Its length is taken from the descriptor, not
    the path: a store may rename a new file over the path after the open. */
struct OpenEntry
{
    // -1 means nothing is open. The destructor closes the descriptor on each way out of load, so
    // an entry must not be copied: both copies would close the same descriptor.
    int fd = -1;
    ~OpenEntry()
    {
        if (fd >= 0)
            ::close (fd);
    }
};

// Returns the bytes really read; fewer than asked means the end of the file or an error. Requests
// are cut to 1 GiB because systems limit what one read call takes: 2.5 GiB needs at least three
// calls.
juce::uint64 readFully (int fd, void* destination, juce::uint64 numBytes)
{
    constexpr juce::uint64 chunkBytes = 1u << 30;
    juce::uint64 done = 0;
    while (done < numBytes)
    {
        const auto got = ::read (fd, static_cast<char*> (destination) + done, (size_t) juce::jmin (chunkBytes, numBytes - done));
        // A signal interrupted the call before any byte arrived, so the same read is tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += (juce::uint64) got;
    }
    return done;
}

} // namespace

juce::String makePeaksCacheKey (const juce::File& source, int peaksPerSecond)
{
    // Time before size; both read 0 when the file cannot be examined.
    return source.getFullPathName() + "|" + juce::String (source.getLastModificationTime().toMilliseconds()) + "|"
           + juce::String (source.getSize()) + "|" + juce::String (peaksPerSecond);
}

// An exception leaving a noexcept function would end the program, so it is swallowed here, and a
// failed delete goes unreported.
void deleteFileQuietly (const juce::File& file) noexcept
{
    try
    {
        file.deleteFile();
    }
    catch (...)
    {
    }
}

PeaksCache::PeaksCache() : PeaksCache (userDataFolder().getChildFile ("peaks")) {}

PeaksCache::PeaksCache (juce::File cacheFolder) : folder (std::move (cacheFolder))
{
    // A failure is only logged, and the cache object is still built.
    const auto created = folder.createDirectory();
    if (created.failed())
        logMessage (logError, logTag,
                    "failed to create cache dir " + folder.getFullPathName() + ": " + created.getErrorMessage());
}

// Reads the source's time and size on each call, so the answer changes once the source does. The
// entry itself need not exist.
juce::File PeaksCache::cacheFileFor (const juce::File& source, int peaksPerSecond) const
{
    const auto hash = (juce::uint64) makePeaksCacheKey (source, peaksPerSecond).hashCode64();
    return folder.getChildFile (juce::String::toHexString (hash) + ".peaks");
}

bool PeaksCache::store (const juce::File& source, const WaveformPeaks& peaks)
{
    if (peaks.isEmpty())
        return false;

    // Serialises writers only; readers rely on the rename instead.
    const std::lock_guard<std::mutex> lock (storeLock);

    // The entry is filed under the rate the peaks have, not the one asked for: peaks that came at
    // 250 a second are not found by a load at 500.
    const auto target = cacheFileFor (source, peaks.peaksPerSecond);

    PeaksFileHeader header;
    header.peaksPerSecond = (juce::uint32) peaks.peaksPerSecond;
    // A lane count of 0 is written as 1, because load refuses a header without lanes.
    header.laneCount = (juce::uint32) juce::jmax (1, peaks.laneCount);
    header.peakCount = (juce::uint32) peaks.getPeakCount();
    header.sampleRateHz = peaks.sampleRateHz;

    // Whatever leaves this function early, an exception included, the
    // replacement's destructor removes its file unless it was installed.
    ReplacementFile replacement (target);
    if (! writePeaksFile (replacement, header, peaks.values))
        return false;

    // rename(2) over the entry: readers polling it see the old file or the new one.
    const auto installed = replacement.install (ReplacementFile::ExistingTarget::replace);
    if (installed.failed())
    {
        logMessage (logWarn, logTag, "rename failed " + target.getFileName() + ": " + installed.getErrorMessage());
        return false;
    }
    logMessage (logInfo, logTag,
                "store " + source.getFileName() + " peaks=" + juce::String (header.peakCount)
                    + " lanes=" + juce::String (header.laneCount));
    return true;
}

WaveformPeaks PeaksCache::load (const juce::File& source, int peaksPerSecond) const
{
    WaveformPeaks result;
    result.peaksPerSecond = peaksPerSecond;

    const auto file = cacheFileFor (source, peaksPerSecond);
    OpenEntry entry { ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC) };
    if (entry.fd < 0)
    {
        // No entry yet is the normal case for a new source, so it is logged at debug level; other
        // errors are warnings.
        if (errno == ENOENT)
            logMessage (logDebug, logTag, "miss " + source.getFileName());
        else
            logMessage (logWarn, logTag, "open failed " + file.getFileName() + ": " + juce::String (std::strerror (errno)));
        return result;
    }

    struct stat status {};
    // A directory can also be opened read-only, so the type is checked as well.
    if (::fstat (entry.fd, &status) != 0 || ! S_ISREG (status.st_mode))
    {
        logMessage (logWarn, logTag, "not a readable file " + file.getFileName());
        return result;
    }

    // Everything the header claims is checked against the file before anything
    // is sized, so a damaged or foreign file cannot make this allocate gigabytes.
    auto stale = [&]
    {
        // Both uses come before any data is read, so the result returned is still empty and
        // carries just the requested rate.
        logMessage (logInfo, logTag, "stale entry; recomputing " + source.getFileName());
        return result;
    };

    char headerData[headerBytes];
    if (readFully (entry.fd, headerData, headerBytes) < (juce::uint64) headerBytes)
        return stale();

    const auto header = decodeHeader (headerData);
    // Two floats per peak and lane: 1000 peaks in 2 lanes make 1000 * 2 * 2 * 4 = 16000 bytes, so
    // the file must be exactly 16028 long. A huge lane count could wrap the product, but the lane
    // bound below refuses it.
    const auto dataBytes = (juce::uint64) header.peakCount * header.laneCount * 2 * sizeof (float);
    const bool trusted = header.magic == peaksFileMagic && header.version == peaksFileVersion
                         && (juce::int64) header.peaksPerSecond == (juce::int64) peaksPerSecond
                         && header.laneCount >= 1 && header.laneCount <= maxLaneCount
                         && dataBytes <= maxPeaksDataBytes
                         && (juce::uint64) status.st_size == headerBytes + dataBytes;
    if (! trusted)
        return stale();

    result.laneCount = (int) header.laneCount;
    if (dataBytes > 0)
    {
        // The buffer must have its full size before the read, which writes straight into it.
        result.values.assign ((size_t) (dataBytes / sizeof (float)), 0.0f);
        if (readFully (entry.fd, result.values.data(), dataBytes) < dataBytes)
        {
            // The length matched, so the file shrank under the read or the disk failed.
            logMessage (logWarn, logTag, "short read " + file.getFileName());
            // Drops the part that was read, so that the zeros behind it are not taken for silence.
            result.values.clear();
            result.laneCount = 1;
            return result;
        }
        swapFloatsFromLittleEndian (result.values);
    }

    result.sampleRateHz = header.sampleRateHz;
    logMessage (logInfo, logTag, "hit " + source.getFileName() + " peaks=" + juce::String (header.peakCount));
    return result;
}

} // namespace quorvalen
