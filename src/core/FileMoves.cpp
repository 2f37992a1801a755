#include "core/FileMoves.h"

#include "core/AtomicFileReplace.h"
#include "core/Logger.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quorvalen
{
namespace
{
constexpr int maxFreeNameAttempts = 10000;
constexpr size_t copyChunkBytes = 1 << 20;


juce::String errorText() { return juce::String (std::strerror (errno)); }

/** `wanted` for attempt 1, then "name (n).ext" beside it. */
juce::File candidateName (const juce::File& wanted, int attempt)
{
    if (attempt == 1)
        return wanted;
    return wanted.getSiblingFile (wanted.getFileNameWithoutExtension() + " (" + juce::String (attempt) + ")"
                                  + wanted.getFileExtension());
}

/** rename(2) that fails with EEXIST instead of replacing. */
int renameWithoutReplacing (const char* from, const char* to)
{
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

struct Descriptor
{
    int fd = -1;
    ~Descriptor() { if (fd >= 0) ::close (fd); }
};

bool copyAll (int from, int to, const std::function<bool()>& stopRequested)
{
    std::vector<char> buffer (copyChunkBytes);
    for (;;)
    {
        if (stopRequested && stopRequested())
            return false;
        const auto got = ::read (from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0;
        for (ssize_t done = 0; done < got;)
        {
            const auto written = ::write (to, buffer.data() + done, (size_t) (got - done));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return false;
            done += written;
        }
    }
}

enum class CopyOutcome { copied, nameTaken, failed };

/** Copies the open source to `target`, which must not exist yet; the copy is
    on disk when this returns `copied`. A partial copy is removed. */
CopyOutcome copyToNewFile (int sourceFd, mode_t mode, const juce::File& target, juce::String& error,
                           const std::function<bool()>& stopRequested)
{
    const auto path = target.getFullPathName();
    Descriptor out { ::open (path.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777) };
    if (out.fd < 0)
    {
        if (errno == EEXIST)
            return CopyOutcome::nameTaken;
        error = "cannot create " + path + ": " + errorText();
        return CopyOutcome::failed;
    }

    const auto failed = [&] (const juce::String& what)
    {
        error = what + " " + path + ": " + errorText();
        ::unlink (path.toRawUTF8());
        return CopyOutcome::failed;
    };
    if (::lseek (sourceFd, 0, SEEK_SET) != 0 || ! copyAll (sourceFd, out.fd, stopRequested))
        return failed ("cannot copy into");
    if (::fsync (out.fd) != 0)
        return failed ("cannot flush");
    const auto fd = out.fd;
    out.fd = -1;
    if (::close (fd) != 0)
        return failed ("cannot close");
    return CopyOutcome::copied;
}

/** The copy-then-delete move to another file system. */
FileMoveResult copyThenDelete (const juce::File& source, const juce::File& wanted)
{
    Descriptor in { ::open (source.getFullPathName().toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) };
    struct stat status {};
    if (in.fd < 0 || ::fstat (in.fd, &status) != 0)
        return { juce::Result::fail ("cannot open " + source.getFullPathName() + ": " + errorText()), {} };
    if (! S_ISREG (status.st_mode))
        return { juce::Result::fail ("not a regular file: " + source.getFullPathName()), {} };

    for (int attempt = 1; attempt <= maxFreeNameAttempts; ++attempt)
    {
        const auto target = candidateName (wanted, attempt);
        juce::String error;
        const auto outcome = copyToNewFile (in.fd, status.st_mode, target, error, {});
        if (outcome == CopyOutcome::copied)
        {
            syncFolderToDisk (target.getParentDirectory());
            // The copy is safe on disk: a source that will not go only wastes space.
            if (::unlink (source.getFullPathName().toRawUTF8()) != 0)
            {
                const auto reason = errorText();
                logMessage (logWarn, "file", "copied " + source.getFullPathName() + " to " + target.getFullPathName()
                                                 + " but cannot delete the original: " + reason);
            }
            return { juce::Result::ok(), target };
        }
        if (outcome == CopyOutcome::failed)
            return { juce::Result::fail (error), {} };
    }
    return { juce::Result::fail ("no free name beside " + wanted.getFullPathName()), {} };
}
} // namespace

EntryKind entryKindOf (const juce::File& path)
{
    struct stat status {};
    if (::lstat (path.getFullPathName().toRawUTF8(), &status) != 0)
        return EntryKind::missing;
    return S_ISREG (status.st_mode) ? EntryKind::file : S_ISDIR (status.st_mode) ? EntryKind::folder : EntryKind::other;
}

FileMoveResult moveFileWithoutReplacing (const juce::File& source, const juce::File& wanted)
{
    if (entryKindOf (source) != EntryKind::file)
        return { juce::Result::fail ("not a regular file: " + source.getFullPathName()), {} };

    for (int attempt = 1; attempt <= maxFreeNameAttempts; ++attempt)
    {
        const auto target = candidateName (wanted, attempt);
        if (renameWithoutReplacing (source.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) == 0)
        {
            if (const auto flushed = syncFolderToDisk (target.getParentDirectory()); flushed.failed())
                logMessage (logWarn, "file", "moved " + source.getFullPathName() + " but " + flushed.getErrorMessage());
            return { juce::Result::ok(), target };
        }
        const auto error = errno;
        if (error == EXDEV)
            return copyThenDelete (source, wanted);
        if (error != EEXIST && error != ENOTEMPTY && error != EISDIR)
            return { juce::Result::fail ("cannot move " + source.getFullPathName() + " to " + target.getFullPathName()
                                         + ": " + juce::String (std::strerror (error))), {} };
    }
    return { juce::Result::fail ("no free name beside " + wanted.getFullPathName()), {} };
}

juce::Result copyFileWithoutReplacing (const juce::File& source, const juce::File& target,
                                       const std::function<bool()>& stopRequested)
{
    Descriptor in { ::open (source.getFullPathName().toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) };
    struct stat status {};
    if (in.fd < 0 || ::fstat (in.fd, &status) != 0)
        return juce::Result::fail ("cannot open " + source.getFullPathName() + ": " + errorText());
    if (! S_ISREG (status.st_mode))
        return juce::Result::fail ("not a regular file: " + source.getFullPathName());

    juce::String error;
    switch (copyToNewFile (in.fd, status.st_mode, target, error, stopRequested))
    {
        case CopyOutcome::copied:
            syncFolderToDisk (target.getParentDirectory());
            return juce::Result::ok();
        case CopyOutcome::nameTaken:
            return juce::Result::fail ("already exists: " + target.getFullPathName());
        case CopyOutcome::failed:
            break;
    }
    return juce::Result::fail (error);
}

namespace
{
/** `wanted`, or the first free "name (n)" beside it when something other
    than a folder holds the name; created. Invalid when none can be made. */
juce::File folderToMergeInto (const juce::File& wanted)
{
    for (int attempt = 1; attempt <= maxFreeNameAttempts; ++attempt)
    {
        const auto candidate = candidateName (wanted, attempt);
        if (entryKindOf (candidate) == EntryKind::missing || candidate.isDirectory())
            return candidate.createDirectory() ? candidate : juce::File();
    }
    return {};
}
} // namespace

bool moveDirectoryContents (const juce::File& source, const juce::File& target, FolderMoveReport& report)
{
    if (entryKindOf (source) != EntryKind::folder)
        return true;

    if (! target.createDirectory())
    {
        report.failures.add ("cannot create the folder " + target.getFullPathName());
        return false;
    }

    bool complete = true;
    for (const auto& entry : source.findChildFiles (juce::File::findFilesAndDirectories, false, "*",
                                                    juce::File::FollowSymlinks::no))
    {
        const auto dest = target.getChildFile (entry.getFileName());
        switch (entryKindOf (entry))
        {
            case EntryKind::folder:
            {
                const auto merged = folderToMergeInto (dest);
                if (merged == juce::File())
                {
                    report.failures.add ("cannot create the folder " + dest.getFullPathName());
                    complete = false;
                }
                else if (! moveDirectoryContents (entry, merged, report))
                {
                    complete = false;
                }
                break;
            }
            case EntryKind::file:
            {
                const auto moved = moveFileWithoutReplacing (entry, dest);
                if (moved.result.wasOk())
                    report.moved.emplace_back (entry, moved.destination);
                else
                    report.failures.add (moved.result.getErrorMessage());
                complete = complete && moved.result.wasOk();
                break;
            }
            case EntryKind::missing:
                report.failures.add ("vanished before it could move: " + entry.getFullPathName());
                complete = false;
                break;
            case EntryKind::other:
                report.failures.add ("not a file or folder, left in place: " + entry.getFullPathName());
                complete = false;
                break;
        }
    }
    return complete;
}

void removeEmptyFolders (const juce::File& folder)
{
    if (entryKindOf (folder) != EntryKind::folder)
        return;
    for (const auto& entry : folder.findChildFiles (juce::File::findDirectories, false, "*", juce::File::FollowSymlinks::no))
        if (entryKindOf (entry) == EntryKind::folder)
            removeEmptyFolders (entry);
    // rmdir removes nothing but an empty folder, whatever appeared meanwhile.
    ::rmdir (folder.getFullPathName().toRawUTF8());
}

} // namespace quorvalen
