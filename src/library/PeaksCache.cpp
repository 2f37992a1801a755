#include "library/PeaksCache.h"

#include "core/AppFolders.h"
#include "core/Logger.h"

#include <cstring>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "peakscache";

// "QVPK" as stored: the bytes in reading order, compared as one little-endian word.
constexpr juce::uint32 peaksFileMagic = (juce::uint32) 'Q' | ((juce::uint32) 'V' << 8)
                                        | ((juce::uint32) 'P' << 16) | ((juce::uint32) 'K' << 24);
constexpr juce::uint32 peaksFileVersion = 2;
constexpr int headerBytes = 28;
constexpr juce::uint32 maxLaneCount = 8;
constexpr int writeBufferBytes = 16384;

struct PeaksFileHeader
{
    juce::uint32 magic = peaksFileMagic;
    juce::uint32 version = peaksFileVersion;
    juce::uint32 peaksPerSecond = 0;
    juce::uint32 peakCount = 0;
    juce::uint32 laneCount = 1;
    double sampleRateHz = 0.0;
};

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

    juce::uint64 rateBits;
    std::memcpy (&rateBits, &header.sampleRateHz, 8);
    rateBits = juce::ByteOrder::swapIfBigEndian (rateBits);
    std::memcpy (bytes + 20, &rateBits, 8);
}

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

/** Writes header and data in one buffered pass; the stream is closed on return,
    so the bytes are complete before the file is moved into place. */
bool writePeaksFile (const juce::File& file, const PeaksFileHeader& header, const std::vector<float>& values)
{
    juce::FileOutputStream stream (file, writeBufferBytes);
    if (! stream.openedOk())
    {
        logMessage (logError, logTag, "failed to open temp " + file.getFullPathName());
        return false;
    }

    char headerData[headerBytes];
    encodeHeader (header, headerData);
    stream.write (headerData, headerBytes);
    writeFloatsLittleEndian (stream, values);
    stream.flush();

    if (stream.getStatus().failed())
    {
        logMessage (logError, logTag, "write failed: " + stream.getStatus().getErrorMessage());
        return false;
    }
    return true;
}

/** FileInputStream reads at most an int's worth at a time. */
juce::uint64 readFully (juce::InputStream& stream, void* destination, juce::uint64 numBytes)
{
    constexpr juce::uint64 chunkBytes = 1u << 30;
    juce::uint64 done = 0;
    while (done < numBytes)
    {
        const auto wanted = juce::jmin (chunkBytes, numBytes - done);
        const auto got = stream.read (static_cast<char*> (destination) + done, (int) wanted);
        if (got <= 0)
            break;
        done += (juce::uint64) got;
    }
    return done;
}

juce::File makeTemporarySibling (const juce::File& target)
{
    const auto uuidDigits = juce::Uuid().toString().removeCharacters ("-").toLowerCase();
    return target.getSiblingFile (target.getFileName() + "." + uuidDigits + ".tmp");
}
} // namespace

juce::String makePeaksCacheKey (const juce::File& source, int peaksPerSecond)
{
    // Time before size; both read 0 when the file cannot be examined.
    return source.getFullPathName() + "|" + juce::String (source.getLastModificationTime().toMilliseconds()) + "|"
           + juce::String (source.getSize()) + "|" + juce::String (peaksPerSecond);
}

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
    const auto created = folder.createDirectory();
    if (created.failed())
        logMessage (logError, logTag,
                    "failed to create cache dir " + folder.getFullPathName() + ": " + created.getErrorMessage());
}

juce::File PeaksCache::cacheFileFor (const juce::File& source, int peaksPerSecond) const
{
    const auto hash = (juce::uint64) makePeaksCacheKey (source, peaksPerSecond).hashCode64();
    return folder.getChildFile (juce::String::toHexString (hash) + ".peaks");
}

void PeaksCache::store (const juce::File& source, const WaveformPeaks& peaks)
{
    if (peaks.isEmpty())
        return;

    const std::lock_guard<std::mutex> lock (storeLock);

    const auto target = cacheFileFor (source, peaks.peaksPerSecond);
    const auto temporary = makeTemporarySibling (target);

    PeaksFileHeader header;
    header.peaksPerSecond = (juce::uint32) peaks.peaksPerSecond;
    header.laneCount = (juce::uint32) juce::jmax (1, peaks.laneCount);
    header.peakCount = (juce::uint32) peaks.getPeakCount();
    header.sampleRateHz = peaks.sampleRateHz;

    try
    {
        if (writePeaksFile (temporary, header, peaks.values))
        {
            // Readers may be polling the target; they see the old file, none, or the new one.
            target.deleteFile();
            if (temporary.moveFileTo (target))
                logMessage (logInfo, logTag,
                            "store " + source.getFileName() + " peaks=" + juce::String (header.peakCount)
                                + " lanes=" + juce::String (header.laneCount));
            else
                logMessage (logWarn, logTag, "rename failed " + target.getFileName());
        }
    }
    catch (...)
    {
        deleteFileQuietly (temporary);
        throw;
    }

    deleteFileQuietly (temporary);  // a no-op after a successful move
}

WaveformPeaks PeaksCache::load (const juce::File& source, int peaksPerSecond) const
{
    WaveformPeaks result;
    result.peaksPerSecond = peaksPerSecond;

    const auto file = cacheFileFor (source, peaksPerSecond);
    if (! file.existsAsFile())
    {
        logMessage (logDebug, logTag, "miss " + source.getFileName());
        return result;
    }

    juce::FileInputStream stream (file);
    if (! stream.openedOk())
    {
        logMessage (logWarn, logTag, "open failed " + file.getFileName());
        return result;
    }

    char headerData[headerBytes];
    if (stream.read (headerData, headerBytes) < headerBytes)
        return result;

    const auto header = decodeHeader (headerData);
    const bool trusted = header.magic == peaksFileMagic && header.version == peaksFileVersion
                         && (juce::int64) header.peaksPerSecond == (juce::int64) peaksPerSecond
                         && header.laneCount >= 1 && header.laneCount <= maxLaneCount;
    if (! trusted)
    {
        logMessage (logInfo, logTag, "stale entry; recomputing " + source.getFileName());
        return result;
    }

    result.laneCount = (int) header.laneCount;
    const auto floatCount = (juce::uint64) header.peakCount * header.laneCount * 2;
    const auto dataBytes = floatCount * sizeof (float);

    // A corrupt peakCount must not allocate gigabytes: a file too short for its
    // header's claim is a short read before anything is sized.
    if (dataBytes > 0)
    {
        const bool fits = (juce::uint64) stream.getTotalLength() >= headerBytes + dataBytes;
        if (fits)
        {
            result.values.assign ((size_t) floatCount, 0.0f);
            if (readFully (stream, result.values.data(), dataBytes) < dataBytes)
                result.values.clear();
        }

        if (result.values.empty())
        {
            logMessage (logWarn, logTag, "short read " + file.getFileName());
            return result;
        }
        swapFloatsFromLittleEndian (result.values);
    }

    result.sampleRateHz = header.sampleRateHz;
    logMessage (logInfo, logTag, "hit " + source.getFileName() + " peaks=" + juce::String (header.peakCount));
    return result;
}

} // namespace quorvalen
