/*
 * Buffers bytes for a newly created file and keeps the first error in a status that stops later
 * writes. write() fills the buffer and calls writeOutBuffer() once it is full; setPosition()
 * empties it before moving the descriptor, so buffered bytes land at the offset they were meant
 * for. The position is computed from bufferStart and buffered, without asking the system. finish()
 * comes last: it sets fd to -1, after which writes, seeks and reservations return false.
 */
#include "core/CheckedFileOutput.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvalen
{
namespace
{
/** The owner's stream, for a writer that deletes what it was given. */
class CheckedStream final : public juce::OutputStream
{
public:
    explicit CheckedStream (CheckedFileOutput& target) : output (target) {}

    void flush() override { output.writeOutBuffer(); }
    juce::int64 getPosition() override { return output.getPosition(); }
    bool setPosition (juce::int64 position) override { return output.setPosition (position); }
    bool write (const void* data, size_t numBytes) override { return output.write (data, numBytes); }

private:
    CheckedFileOutput& output;
};
} // namespace

// The buffer holds at least one byte: with none, write() would copy zero bytes per turn and loop
// forever.
CheckedFileOutput::CheckedFileOutput (const juce::File& fileToWrite, size_t bufferBytes)
    : file (fileToWrite), buffer (std::max<size_t> (bufferBytes, 1))
{
    fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        fail ("cannot create");
}

CheckedFileOutput::~CheckedFileOutput()
{
    if (fd >= 0)
        ::close (fd);
}

// Must follow the failed system call directly, since the reason is read from errno. Returns false
// so that callers can return its result.
bool CheckedFileOutput::fail (const char* what)
{
    if (status.wasOk())
        status = juce::Result::fail (juce::String (what) + " " + file.getFullPathName() + ": " + juce::String (std::strerror (errno)));
    return false;
}

std::unique_ptr<juce::OutputStream> CheckedFileOutput::createStream()
{
    return std::make_unique<CheckedStream> (*this);
}

bool CheckedFileOutput::writeOutBuffer()
{
    if (status.failed() || fd < 0)
        return false;
    const char* bytes = buffer.data();
    auto remaining = buffered;
    while (remaining > 0)
    {
        // The system may accept only part: if it takes 10000 of 16384 bytes, the next turn sends
        // the remaining 6384.
        const auto written = ::write (fd, bytes, remaining);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
        {
            // A short write that made no progress: the disk is full (ENOSPC)
            // or the file at its limit (EFBIG); write(2) may return 0 only
            // for a zero-length request.
            if (written == 0)
                errno = ENOSPC;
            return fail ("cannot write");
        }
        bytes += written;
        remaining -= (size_t) written;
    }
    // Reached only when the whole buffer went out; after a failure getPosition() still counts the
    // buffered bytes.
    bufferStart += (juce::int64) buffered;
    buffered = 0;
    return true;
}

bool CheckedFileOutput::write (const void* data, size_t numBytes)
{
    if (status.failed() || fd < 0)
        return false;
    auto* bytes = static_cast<const char*> (data);
    while (numBytes > 0)
    {
        // A full buffer is written out only when another byte arrives. With 16384 bytes of buffer,
        // a first write of 20000 sends 16384 and keeps 3616.
        if (buffered == buffer.size() && ! writeOutBuffer())
            return false;
        const auto taken = std::min (numBytes, buffer.size() - buffered);
        std::memcpy (buffer.data() + buffered, bytes, taken);
        buffered += taken;
        bytes += taken;
        numBytes -= taken;
    }
    return true;
}

bool CheckedFileOutput::setPosition (juce::int64 position)
{
    if (position == getPosition())
        return status.wasOk() && fd >= 0;
    // The buffered bytes belong at the old offset, so they must go out before the seek.
    if (! writeOutBuffer())
        return false;
    if (::lseek (fd, (off_t) position, SEEK_SET) < 0)
        return fail ("cannot seek in");
    bufferStart = position;
    return true;
}

bool CheckedFileOutput::reserve (juce::int64 bytes)
{
    if (fd < 0 || ! reservationSupported)
        return false;
    if (bytes <= reservedBytes)
        return true;
    if (::fallocate (fd, FALLOC_FL_KEEP_SIZE, 0, (off_t) bytes) == 0)
    {
        reservedBytes = bytes;
        return true;
    }
    // Other errors, such as a full disk, leave the flag set, so a later call may try again.
    if (errno == EOPNOTSUPP || errno == ENOSYS)
        reservationSupported = false;
    return false;
}

juce::Result CheckedFileOutput::finish()
{
    if (fd < 0)
        return status.failed() ? status : juce::Result::fail ("already finished: " + file.getFullPathName());
    writeOutBuffer();
    // The room past the end goes back to the disk (best effort: the file is whole without it).
    if (reservedBytes > 0)
        if (struct stat info {}; ::fstat (fd, &info) == 0 && (juce::int64) info.st_size < reservedBytes)
            ::fallocate (fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, info.st_size, (off_t) (reservedBytes - info.st_size));
    // Some file systems report a failed write only at the flush or the close.
    if (status.wasOk() && ::fsync (fd) != 0)
        fail ("cannot flush");
    // Cleared before the close, so the destructor cannot close the same descriptor number again,
    // even if this close fails.
    const auto descriptor = std::exchange (fd, -1);
    if (::close (descriptor) != 0)
        fail ("cannot close");
    return status;
}

} // namespace quorvalen
