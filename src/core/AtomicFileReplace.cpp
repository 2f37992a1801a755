#include "core/AtomicFileReplace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace quorvalen
{
namespace
{
juce::Result systemFailure (const juce::String& what, const juce::File& file)
{
    return juce::Result::fail (what + " " + file.getFullPathName() + ": " + juce::String (std::strerror (errno)));
}

/** Closes the descriptor on every path out. */
struct Descriptor
{
    int fd = -1;
    ~Descriptor() { if (fd >= 0) ::close (fd); }
};

juce::Result syncPath (const juce::File& path, int openFlags)
{
    Descriptor descriptor { ::open (path.getFullPathName().toRawUTF8(), openFlags | O_CLOEXEC) };
    if (descriptor.fd < 0)
        return systemFailure ("cannot open", path);
    if (::fsync (descriptor.fd) != 0)
        return systemFailure ("cannot flush", path);
    return juce::Result::ok();
}
} // namespace

juce::Result writeFileDurably (const juce::File& file, const void* data, size_t numBytes)
{
    Descriptor descriptor { ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) };
    if (descriptor.fd < 0)
        return systemFailure ("cannot open", file);

    auto* bytes = static_cast<const char*> (data);
    while (numBytes > 0)
    {
        const auto written = ::write (descriptor.fd, bytes, numBytes);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return systemFailure ("cannot write", file);
        }
        bytes += written;
        numBytes -= static_cast<size_t> (written);
    }

    if (::fsync (descriptor.fd) != 0)
        return systemFailure ("cannot flush", file);

    const auto fd = descriptor.fd;
    descriptor.fd = -1;
    if (::close (fd) != 0)
        return systemFailure ("cannot close", file);
    return juce::Result::ok();
}

juce::Result syncFileToDisk (const juce::File& file)
{
    return syncPath (file, O_RDONLY);
}

juce::Result moveFileAtomically (const juce::File& source, const juce::File& target)
{
    if (auto flushed = syncFileToDisk (source); flushed.failed())
        return flushed;

    if (::rename (source.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
        return systemFailure ("cannot rename over", target);

    // Without this the rename itself may be lost in a power cut, bringing the
    // old file back after the caller was told the save succeeded.
    return syncPath (target.getParentDirectory(), O_RDONLY | O_DIRECTORY);
}

} // namespace quorvalen
