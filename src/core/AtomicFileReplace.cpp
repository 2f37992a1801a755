#include "core/AtomicFileReplace.h"

#include "core/Logger.h"
#include "core/OwnedTemporaries.h"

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
// A random part that collides this often is a broken random source, not bad luck.
constexpr int maxNameAttempts = 8;

juce::String reason() { return juce::String (std::strerror (errno)); }

juce::Result systemFailure (const juce::String& what, const juce::File& file)
{
    return juce::Result::fail (what + " " + file.getFullPathName() + ": " + reason());
}

bool writeAll (int fd, const void* data, size_t numBytes)
{
    auto* bytes = static_cast<const char*> (data);
    while (numBytes > 0)
    {
        const auto written = ::write (fd, bytes, numBytes);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        numBytes -= static_cast<size_t> (written);
    }
    return true;
}

/** Writes at a descriptor it does not own; seeks for a writer that goes back
    to fill in a header. */
class DescriptorOutput final : public juce::OutputStream
{
public:
    explicit DescriptorOutput (int descriptor) : fd (descriptor), position (::lseek (descriptor, 0, SEEK_CUR)) {}

    void flush() override {}
    juce::int64 getPosition() override { return position; }

    bool setPosition (juce::int64 newPosition) override
    {
        if (::lseek (fd, (off_t) newPosition, SEEK_SET) < 0)
            return false;
        position = newPosition;
        return true;
    }

    bool write (const void* data, size_t numBytes) override
    {
        if (! writeAll (fd, data, numBytes))
            return false;
        position += (juce::int64) numBytes;
        return true;
    }

private:
    const int fd;
    juce::int64 position;
};

} // namespace

int renameWithoutReplacing (const juce::File& source, const juce::File& target)
{
    const auto from = source.getFullPathName().toRawUTF8();
    const auto to = target.getFullPathName().toRawUTF8();
    if (::renameat2 (AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // A file system without the flag: a hard link never replaces either.
    if (::link (from, to) != 0)
        return -1;
    ::unlink (from);
    return 0;
}

ReplacementFile::ReplacementFile (const juce::File& targetFile, mode_t mode) : target (targetFile)
{
    if (target.getFullPathName().isEmpty())
    {
        status = juce::Result::fail ("no file to replace");
        return;
    }

    for (int attempt = 0; attempt < maxNameAttempts; ++attempt)
    {
        file = target.getSiblingFile (makeOwnedTemporaryName (target.getFileName(), ".tmp"));
        fd = ::open (file.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
        if (fd >= 0 || errno != EEXIST)
            break;
    }
    if (fd < 0)
    {
        status = juce::Result::fail (reason());
        file = juce::File();
    }
}

ReplacementFile::~ReplacementFile()
{
    if (fd >= 0)
        ::close (fd);
    // The name is this object's alone, so whatever holds it is its own file.
    if (! installed && file != juce::File())
        ::unlink (file.getFullPathName().toRawUTF8());
}

juce::Result ReplacementFile::write (const void* data, size_t numBytes)
{
    if (fd < 0)
        return status.failed() ? status : juce::Result::fail ("already installed: " + target.getFullPathName());
    return writeAll (fd, data, numBytes) ? juce::Result::ok() : systemFailure ("cannot write", file);
}

std::unique_ptr<juce::OutputStream> ReplacementFile::createOutputStream()
{
    if (fd < 0)
        return {};
    return std::make_unique<DescriptorOutput> (fd);
}

juce::Result ReplacementFile::install (ExistingTarget existing)
{
    nameTaken = false;
    if (fd < 0)
        return status.failed() ? status : juce::Result::fail ("already installed: " + target.getFullPathName());

    if (::fsync (fd) != 0)
        return systemFailure ("cannot flush", file);

    // The replacement keeps the target's permissions: a project the user made
    // private (0600) must not become readable by others on the next save. A
    // symlink in the target's place lends none (its own mode is 0777).
    struct stat previous {};
    if (existing == ExistingTarget::replace && ::lstat (target.getFullPathName().toRawUTF8(), &previous) == 0
        && S_ISREG (previous.st_mode) && ::fchmod (fd, previous.st_mode & 07777) != 0)
        return systemFailure ("cannot copy the permissions of", target);

    // Some file systems report a failed write only here.
    const auto descriptor = fd;
    fd = -1;
    if (::close (descriptor) != 0)
        return systemFailure ("cannot close", file);

    const auto renamed = existing == ExistingTarget::replace
                             ? ::rename (file.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8())
                             : renameWithoutReplacing (file, target);
    if (renamed != 0)
    {
        nameTaken = existing == ExistingTarget::keep && errno == EEXIST;
        return systemFailure (nameTaken ? "already exists:" : "cannot rename over", target);
    }
    installed = true;

    // Without this the rename itself may be lost in a power cut, bringing the
    // old file back. The new file is in place all the same, so a failure here
    // is reported as a warning, not as a failed install.
    if (const auto folderFlushed = syncFolderToDisk (target.getParentDirectory()); folderFlushed.failed())
        logMessage (logWarn, "file", "replaced " + target.getFullPathName() + " but " + folderFlushed.getErrorMessage());
    return juce::Result::ok();
}

juce::Result syncFolderToDisk (const juce::File& folder)
{
    const int fd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return systemFailure ("cannot open", folder);
    const bool flushed = ::fsync (fd) == 0;
    const auto error = errno;
    ::close (fd);
    if (flushed)
        return juce::Result::ok();
    errno = error;
    return systemFailure ("cannot flush", folder);
}

juce::Result syncFileToDisk (const juce::File& file)
{
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return systemFailure ("cannot open", file);
    const bool flushed = ::fsync (fd) == 0;
    const auto error = errno;
    ::close (fd);
    if (! flushed)
    {
        errno = error;
        return systemFailure ("cannot flush", file);
    }
    return syncFolderToDisk (file.getParentDirectory());
}

} // namespace quorvalen
