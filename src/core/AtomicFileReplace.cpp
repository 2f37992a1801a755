#include "core/AtomicFileReplace.h"

#include "core/Logger.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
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

juce::Result syncFolderToDisk (const juce::File& folder)
{
    return syncPath (folder, O_RDONLY | O_DIRECTORY);
}

juce::Result moveFileAtomically (const juce::File& source, const juce::File& target)
{
    if (auto flushed = syncFileToDisk (source); flushed.failed())
        return flushed;

    // The replacement keeps the target's permissions: a project the user made
    // private (0600) must not become readable by others on the next save.
    struct stat existing {};
    if (::stat (target.getFullPathName().toRawUTF8(), &existing) == 0
        && ::chmod (source.getFullPathName().toRawUTF8(), existing.st_mode & 07777) != 0)
        return systemFailure ("cannot copy the permissions of", target);

    if (::rename (source.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
        return systemFailure ("cannot rename over", target);

    // Without this the rename itself may be lost in a power cut, bringing the
    // old file back. The new file is in place all the same, so a failure here
    // is reported as a warning, not as a failed replace.
    if (const auto folderFlushed = syncFolderToDisk (target.getParentDirectory()); folderFlushed.failed())
        logMessage (logWarn, "file", "replaced " + target.getFullPathName() + " but " + folderFlushed.getErrorMessage());
    return juce::Result::ok();
}

} // namespace quorvalen
