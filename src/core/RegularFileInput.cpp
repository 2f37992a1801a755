#include "core/RegularFileInput.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvalen
{

std::unique_ptr<RegularFileInput> RegularFileInput::open (const juce::File& file, StopCheck shouldStop, FinalLink finalLink)
{
    // O_NONBLOCK: opening a FIFO for reading waits for a writer without it.
    // O_NOCTTY: a terminal device must not become the backend's controlling terminal.
    // O_NOFOLLOW decides on the link itself, so one swapped in after a check is refused too.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (finalLink == FinalLink::refuse ? O_NOFOLLOW : 0);
    const int fd = ::open (file.getFullPathName().toRawUTF8(), flags);
    if (fd < 0)
        return {};

    struct stat status {};
    if (::fstat (fd, &status) != 0 || ! S_ISREG (status.st_mode))
    {
        ::close (fd);
        return {};
    }

    return std::unique_ptr<RegularFileInput> (new RegularFileInput (fd, (juce::int64) status.st_size, std::move (shouldStop)));
}

RegularFileInput::RegularFileInput (int descriptor, juce::int64 lengthBytes, StopCheck check)
    : fd (descriptor), totalLengthBytes (lengthBytes), shouldStop (std::move (check))
{
}

RegularFileInput::~RegularFileInput()
{
    ::close (fd);
}

bool RegularFileInput::mustStop()
{
    if (! stopped && shouldStop && shouldStop())
        stopped = true;
    return stopped;
}

bool RegularFileInput::isExhausted()
{
    return positionBytes >= totalLengthBytes || mustStop();
}

int RegularFileInput::read (void* destBuffer, int maxBytesToRead)
{
    if (maxBytesToRead <= 0 || mustStop())
        return 0;

    // pread keeps the position here, so a failed read never leaves the
    // descriptor's offset and positionBytes apart.
    for (;;)
    {
        const auto bytesRead = ::pread (fd, destBuffer, (size_t) maxBytesToRead, (off_t) positionBytes);
        if (bytesRead >= 0)
        {
            positionBytes += bytesRead;
            return (int) bytesRead;
        }
        if (errno != EINTR)
            return 0;
    }
}

bool RegularFileInput::setPosition (juce::int64 newPositionBytes)
{
    positionBytes = juce::jmax ((juce::int64) 0, newPositionBytes);
    return true;
}

bool isRegularFile (const juce::File& file)
{
    struct stat status {};
    return ::stat (file.getFullPathName().toRawUTF8(), &status) == 0 && S_ISREG (status.st_mode);
}

} // namespace quorvalen
