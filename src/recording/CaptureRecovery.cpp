/*
 * Turns raw captures that no writer claims into finished takes, by mending their WAV sizes on disk
 * and renaming them. The recovery loop skips claimed files, repairs the header, opens the result
 * through the format manager to measure it, and then moves it to a free take name. The repair
 * walks the RIFF chunks on a plain descriptor and derives both sizes from the file's length.
 * Writing a lost header anew needs the format from the caller and ends in that same repair.
 */
#include "recording/CaptureRecovery.h"

#include "core/AtomicFileReplace.h"
#include "core/Logger.h"
#include "recording/RecordingWriter.h"
#include "recording/TakeFinalising.h"
#include "recording/TakeWavWriter.h"

#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvalen
{
namespace
{
constexpr const char* tag = "recording";
constexpr off_t riffHeaderBytes = 12;
constexpr off_t chunkHeaderBytes = 8;
// The format body starts with a 2-byte tag, a 2-byte channel count, a 4-byte sample rate and a
// 4-byte byte rate, which puts the block align at 12.
constexpr off_t blockAlignOffsetInFormat = 12;

uint32_t readLittle32 (const unsigned char* bytes)
{
    return (uint32_t) bytes[0] | ((uint32_t) bytes[1] << 8) | ((uint32_t) bytes[2] << 16) | ((uint32_t) bytes[3] << 24);
}

void writeLittle32 (unsigned char* bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = (unsigned char) (value >> (8 * i));
}

// A short read counts as a failure, so a chunk cut off by the file's end is not parsed from
// half-filled bytes.
bool readAt (int fd, void* data, size_t bytes, off_t position)
{
    return ::pread (fd, data, bytes, position) == (ssize_t) bytes;
}

bool writeSize (int fd, off_t position, uint32_t value)
{
    unsigned char bytes[4];
    writeLittle32 (bytes, value);
    return ::pwrite (fd, bytes, 4, position) == 4;
}

/** The repair on an open descriptor; the caller flushes and closes. */
bool repairWavLengthAt (int fd)
{
    struct stat status {};
    unsigned char riff[riffHeaderBytes];
    if (::fstat (fd, &status) != 0 || ! readAt (fd, riff, sizeof (riff), 0) || std::memcmp (riff, "RIFF", 4) != 0
        || std::memcmp (riff + 8, "WAVE", 4) != 0)
        return false;

    uint32_t blockAlign = 0;
    for (off_t position = riffHeaderBytes; position + chunkHeaderBytes <= status.st_size;)
    {
        unsigned char chunk[chunkHeaderBytes];
        if (! readAt (fd, chunk, sizeof (chunk), position))
            return false;
        const auto size = readLittle32 (chunk + 4);
        if (std::memcmp (chunk, "fmt ", 4) == 0)
        {
            unsigned char align[2];
            if (! readAt (fd, align, sizeof (align), position + chunkHeaderBytes + blockAlignOffsetInFormat))
                return false;
            blockAlign = (uint32_t) align[0] | ((uint32_t) align[1] << 8);
        }
        else if (std::memcmp (chunk, "data", 4) == 0)
        {
            // The format chunk has to come before the data chunk; a frame size of zero would
            // divide by zero below.
            if (blockAlign == 0)
                return false;
            const auto dataStart = position + chunkHeaderBytes;
            // The stored data size is ignored: the length on disk decides, rounded down to whole
            // frames. With data starting at 44, 6-byte frames and a 1000-byte file, 956 / 6 gives
            // 159 frames, so 954 data bytes and a RIFF size of 44 - 8 + 954 = 990.
            const auto frames = (uint64_t) (status.st_size - dataStart) / blockAlign;
            const auto dataBytes = frames * blockAlign;
            const auto riffBytes = (uint64_t) dataStart - chunkHeaderBytes + dataBytes + (dataBytes & 1);
            if (riffBytes > 0xffffffffu)
                return false;  // past what a RIFF header can count
            return writeSize (fd, position + 4, (uint32_t) dataBytes) && writeSize (fd, 4, (uint32_t) riffBytes);
        }
        // Chunks are padded to an even length: one of 17 bytes moves the position by 8 + 17 + 1 =
        // 26.
        position += chunkHeaderBytes + (off_t) size + (off_t) (size & 1);
    }
    return false;
}
} // namespace

bool repairWavLength (const juce::File& file)
{
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool repaired = repairWavLengthAt (fd) && ::fsync (fd) == 0;
    // The close stands first in the condition so that the descriptor is released even when the
    // repair failed.
    return ::close (fd) == 0 && repaired;
}

bool rewriteCaptureHeader (const juce::File& file, double sampleRate, int channels)
{
    // The header the writer starts a capture with, and rewrites in place:
    // its size is where the capture's audio begins.
    juce::MemoryBlock header;
    if (makeTakeWavWriter (std::make_unique<juce::MemoryOutputStream> (header, false), sampleRate, channels) == nullptr)
        return false;

    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status {};
    // The size check precedes the write, so a file no longer than the header is left untouched.
    const bool written = ::fstat (fd, &status) == 0 && status.st_size > (off_t) header.getSize()
                         && ::pwrite (fd, header.getData(), header.getSize(), 0) == (ssize_t) header.getSize()
                         && ::fsync (fd) == 0;
    // The fresh header describes an empty take; the repair then fills in the sizes from the file's
    // length.
    return ::close (fd) == 0 && written && repairWavLength (file);
}

std::vector<RecoveredTake> recoverAbandonedCaptures (const juce::File& folder, juce::AudioFormatManager& formats,
                                                     const std::function<juce::String()>& nextName)
{
    std::vector<RecoveredTake> recovered;
    if (! folder.isDirectory())
        return recovered;
    for (const auto& capture : folder.findChildFiles (juce::File::findFiles, false, "capture-*.wav", juce::File::FollowSymlinks::no))
    {
        // Claimed: a take being recorded or finished, here or by another backend.
        if (RecordingWriter::isCaptureClaimed (capture) || ! repairWavLength (capture))
            continue;
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (capture));
        // The negated comparison also rejects a NaN rate.
        if (reader == nullptr || reader->lengthInSamples < 1 || ! (reader->sampleRate > 0.0))
            continue;

        RecoveredTake take;
        take.sampleRate = reader->sampleRate;
        take.channelCount = (int) reader->numChannels;
        take.durationMs = (double) reader->lengthInSamples * 1000.0 / reader->sampleRate;
        reader.reset();
        // Asked for after the capture proved readable, so captures skipped above use up no name.
        take.name = nextName();
        take.file = moveUnderFreeTakeName (capture, finishedTakeFile (folder, take.name));
        if (take.file == juce::File())
        {
            logMessage (logWarn, tag, "interrupted take not recovered (could not rename it): " + capture.getFullPathName());
            continue;
        }
        logMessage (logInfo, tag, "recovered a take interrupted by a kill: " + capture.getFileName() + " is "
                                      + take.file.getFileName() + " (" + juce::String (take.durationMs / 1000.0, 1) + " s)");
        recovered.push_back (std::move (take));
    }
    return recovered;
}

} // namespace quorvalen
