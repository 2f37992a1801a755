/*
 * Moves, copies and removes files and folders without overwriting what is already at the
 * destination. A move first tries a rename that refuses a taken name, steps through numbered names
 * on a clash, and turns to copy-then-delete when the target is on another file system. Folder
 * moves merge recursively on top of the single-file move and collect successes and failures in one
 * report, carrying on after a failed entry. Removal works through folder descriptors and does not
 * follow links. Many steps report through errno, so it has to be read before another call can
 * change it.
 */
#include "core/FileMoves.h"

#include "core/AtomicFileReplace.h"
#include "core/Logger.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace quorvalen
{
namespace
{
// Bounds each search for a free name, so a crowded folder ends in an error instead of an endless
// loop.
constexpr int maxFreeNameAttempts = 10000;
constexpr size_t copyChunkBytes = 1 << 20;


// Reads errno as it stands, so call it straight after the step that failed.
juce::String errorText() { return juce::String (std::strerror (errno)); }

/** `wanted` for attempt 1, then "name (n).ext" beside it. */
juce::File candidateName (const juce::File& wanted, int attempt)
{
    // For "take.wav" the attempts give "take.wav", "take (2).wav", "take (3).wav"; there is no
    // "(1)".
    if (attempt == 1)
        return wanted;
    return wanted.getSiblingFile (wanted.getFileNameWithoutExtension() + " (" + juce::String (attempt) + ")"
                                  + wanted.getFileExtension());
}

struct Descriptor
{
    int fd = -1;
    ~Descriptor() { if (fd >= 0) ::close (fd); }
};

// Copies from the current offset of `from` to its end. The stop request is asked once per chunk,
// so a stop takes effect after at most one chunk of 1 MiB.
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
        // 0 is the end of the file and means success; a negative count is a read error, with errno
        // left for the caller's message.
        if (got <= 0)
            return got == 0;
        for (ssize_t done = 0; done < got;)
        {
            // write may accept fewer bytes than offered, so the rest is offered again from `done`
            // until the chunk is out.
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
    on disk when this returns `copied`. It is written beside the target and
    takes the name only when complete, so neither a failure, a stop nor a kill
    leaves a partial copy at the target (a kill leaves a marked temporary). */
CopyOutcome copyToNewFile (int sourceFd, mode_t mode, const juce::File& target, juce::String& error,
                           const std::function<bool()>& stopRequested)
{
    // A taken name is passed over before the copy; one taken meanwhile shows at the install.
    if (entryKindOf (target) != EntryKind::missing)
        return CopyOutcome::nameTaken;

    ReplacementFile copy (target, mode);
    if (copy.getStatus().failed())
    {
        error = "cannot create a file beside " + target.getFullPathName() + ": " + copy.getStatus().getErrorMessage();
        return CopyOutcome::failed;
    }
    // The rewind matters when copyThenDelete tries a second name with the same descriptor: an
    // earlier attempt may have read it to the end, and the next copy would come out empty.
    if (::lseek (sourceFd, 0, SEEK_SET) != 0 || ! copyAll (sourceFd, copy.getDescriptor(), stopRequested))
    {
        error = "cannot copy into " + copy.getFile().getFullPathName() + ": " + errorText();
        return CopyOutcome::failed;
    }
    if (const auto installed = copy.install (ReplacementFile::ExistingTarget::keep); installed.failed())
    {
        // Another process can take the name while the bytes are being copied. That is reported
        // apart from real failures so the caller can try the next name.
        if (copy.wasNameTaken())
            return CopyOutcome::nameTaken;
        error = installed.getErrorMessage();
        return CopyOutcome::failed;
    }
    return CopyOutcome::copied;
}

/** The copy-then-delete move to another file system. */
FileMoveResult copyThenDelete (const juce::File& source, const juce::File& wanted)
{
    // O_NOFOLLOW makes the open fail when the source itself is a symbolic link.
    Descriptor in { ::open (source.getFullPathName().toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) };
    struct stat status {};
    // The type and mode come from the open descriptor, not the path, so they describe the very
    // file that will be copied even if the path is changed meanwhile.
    if (in.fd < 0 || ::fstat (in.fd, &status) != 0)
        return { juce::Result::fail ("cannot open " + source.getFullPathName() + ": " + errorText()), {} };
    if (! S_ISREG (status.st_mode))
        return { juce::Result::fail ("not a regular file: " + source.getFullPathName()), {} };

    for (int attempt = 1; attempt <= maxFreeNameAttempts; ++attempt)
    {
        const auto target = candidateName (wanted, attempt);
        juce::String error;
        // The empty function means no stop is ever asked for: a move is carried through or fails.
        const auto outcome = copyToNewFile (in.fd, status.st_mode, target, error, {});
        if (outcome == CopyOutcome::copied)
        {
            // The copy is safe on disk: a source that will not go only wastes space.
            if (::unlink (source.getFullPathName().toRawUTF8()) != 0)
            {
                // Taken before the message is built and logged, as those calls may change errno.
                const auto reason = errorText();
                logMessage (logWarn, "file", "copied " + source.getFullPathName() + " to " + target.getFullPathName()
                                                 + " but cannot delete the original: " + reason);
            }
            // Also reached when the original could not be deleted: the move counts as done, and
            // the file then exists in both places.
            return { juce::Result::ok(), target };
        }
        // A taken name falls through to the next attempt; other failures would not be cured by a
        // new name.
        if (outcome == CopyOutcome::failed)
            return { juce::Result::fail (error), {} };
    }
    return { juce::Result::fail ("no free name beside " + wanted.getFullPathName()), {} };
}
} // namespace

EntryKind entryKindOf (const juce::File& path)
{
    struct stat status {};
    // lstat looks at the entry itself, so a link is `other` even when it points to a file or
    // folder, and a dangling link is not `missing`. Any lstat failure gives `missing`, including a
    // path that may not be searched.
    if (::lstat (path.getFullPathName().toRawUTF8(), &status) != 0)
        return EntryKind::missing;
    return S_ISREG (status.st_mode) ? EntryKind::file : S_ISDIR (status.st_mode) ? EntryKind::folder : EntryKind::other;
}

// Tries the wanted name and then the numbered ones until a rename succeeds. The name is claimed by
// the rename itself, not by a check beforehand, so a file that appears in between is not
// overwritten. The result holds the name really used, which may differ from `wanted`.
FileMoveResult moveFileWithoutReplacing (const juce::File& source, const juce::File& wanted)
{
    if (entryKindOf (source) != EntryKind::file)
        return { juce::Result::fail ("not a regular file: " + source.getFullPathName()), {} };

    for (int attempt = 1; attempt <= maxFreeNameAttempts; ++attempt)
    {
        const auto target = candidateName (wanted, attempt);
        if (renameWithoutReplacing (source, target) == 0)
        {
            // The file already has its new name here, so a failed flush is only logged and the
            // move still succeeds.
            if (const auto flushed = syncFolderToDisk (target.getParentDirectory()); flushed.failed())
                logMessage (logWarn, "file", "moved " + source.getFullPathName() + " but " + flushed.getErrorMessage());
            return { juce::Result::ok(), target };
        }
        // Saved at once, since the comparisons and the message below need the value the rename
        // left.
        const auto error = errno;
        // The target folder is on another file system. Every candidate lies in that folder, so
        // further names would fail alike; the copy starts its own numbering from the wanted name.
        if (error == EXDEV)
            return copyThenDelete (source, wanted);
        // These three codes mean that something already holds the name, so the loop goes on to the
        // next number. Any other error ends the move.
        if (error != EEXIST && error != ENOTEMPTY && error != EISDIR)
            return { juce::Result::fail ("cannot move " + source.getFullPathName() + " to " + target.getFullPathName()
                                         + ": " + juce::String (std::strerror (error))), {} };
    }
    return { juce::Result::fail ("no free name beside " + wanted.getFullPathName()), {} };
}

juce::Result copyFileWithoutReplacing (const juce::File& source, const juce::File& target,
                                       const std::function<bool()>& stopRequested)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the source is a named pipe; the
    // regular-file check below then refuses it.
    Descriptor in { ::open (source.getFullPathName().toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) };
    struct stat status {};
    if (in.fd < 0 || ::fstat (in.fd, &status) != 0)
        return juce::Result::fail ("cannot open " + source.getFullPathName() + ": " + errorText());
    if (! S_ISREG (status.st_mode))
        return juce::Result::fail ("not a regular file: " + source.getFullPathName());

    juce::String error;
    // Unlike a move, a copy tries only the one name: a taken target is an error for the caller,
    // not a reason to number it.
    switch (copyToNewFile (in.fd, status.st_mode, target, error, stopRequested))
    {
        case CopyOutcome::copied:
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
        // isDirectory follows links, so a link to a folder is merged into as well. createDirectory
        // succeeds for a folder that already exists, which lets one call serve both cases.
        if (entryKindOf (candidate) == EntryKind::missing || candidate.isDirectory())
            return candidate.createDirectory() ? candidate : juce::File();
    }
    return {};
}
} // namespace

// Merges the contents of `source` into `target`, calling itself for subfolders. It returns false
// if any entry could not be moved, yet still tries the others. Entries held back by keepInPlace do
// not count as failures. The source folders stay behind, emptied or not; removeEmptyFolders can
// clear them.
bool moveDirectoryContents (const juce::File& source, const juce::File& target, FolderMoveReport& report,
                            const std::function<bool (const juce::File& entry)>& keepInPlace)
{
    // A source that is missing, or is not a real folder, has nothing to move and counts as
    // success.
    if (entryKindOf (source) != EntryKind::folder)
        return true;

    if (! target.createDirectory())
    {
        report.failures.add ("cannot create the folder " + target.getFullPathName());
        return false;
    }

    bool complete = true;
    // The listing is complete before the first move, so moving entries out does not disturb the
    // loop. It covers one level; deeper ones are handled by the recursion.
    for (const auto& entry : source.findChildFiles (juce::File::findFilesAndDirectories, false, "*",
                                                    juce::File::FollowSymlinks::no))
    {
        // Asked before the entry's kind is looked at, so keeping a folder keeps everything below
        // it.
        if (keepInPlace && keepInPlace (entry))
        {
            report.keptInPlace.add (entry);
            continue;
        }
        const auto dest = target.getChildFile (entry.getFileName());
        switch (entryKindOf (entry))
        {
            case EntryKind::folder:
            {
                const auto merged = folderToMergeInto (dest);
                // The empty file is folderToMergeInto's sign of failure. The subfolder is then
                // left untouched and the loop moves on.
                if (merged == juce::File())
                {
                    report.failures.add ("cannot create the folder " + dest.getFullPathName());
                    complete = false;
                }
                else if (! moveDirectoryContents (entry, merged, report, keepInPlace))
                {
                    // The inner call has already added its failures to the shared report; only the
                    // flag has to be passed up.
                    complete = false;
                }
                break;
            }
            case EntryKind::file:
            {
                // On a name clash the file lands beside the existing one under a number, so the
                // report records the destination returned, not `dest`.
                const auto moved = moveFileWithoutReplacing (entry, dest);
                if (moved.result.wasOk())
                    report.moved.emplace_back (entry, moved.destination);
                else
                    report.failures.add (moved.result.getErrorMessage());
                complete = complete && moved.result.wasOk();
                break;
            }
            case EntryKind::missing:
                // The entry was in the listing but lstat no longer finds it.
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

// Works from the deepest folders up: once its empty subfolders are gone, a folder that held
// nothing else is empty too and goes in the same pass. A folder with a file in it stays, and so do
// its parents.
void removeEmptyFolders (const juce::File& folder)
{
    if (entryKindOf (folder) != EntryKind::folder)
        return;
    // The kind is checked again for each entry so that a link to a folder is not entered.
    for (const auto& entry : folder.findChildFiles (juce::File::findDirectories, false, "*", juce::File::FollowSymlinks::no))
        if (entryKindOf (entry) == EntryKind::folder)
            removeEmptyFolders (entry);
    // rmdir removes nothing but an empty folder, whatever appeared meanwhile.
    ::rmdir (folder.getFullPathName().toRawUTF8());
}

namespace
{
/** removeEntryWithoutFollowing for the entry `name` of the folder open at
    `folderFd`. Every step names the entry relative to its folder's
    descriptor and refuses links (O_NOFOLLOW, AT_SYMLINK_NOFOLLOW), so an
    entry swapped for a symlink meanwhile is not followed either. */
bool removeEntryAt (int folderFd, const char* name)
{
    struct stat status {};
    // An entry that is already gone counts as removed, here and in the unlink steps below, since
    // the wanted end state is reached.
    if (::fstatat (folderFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    // Anything but a folder is unlinked by name; for a link this removes the link and not its
    // target.
    if (! S_ISDIR (status.st_mode))
        return ::unlinkat (folderFd, name, 0) == 0 || errno == ENOENT;

    // Without the write bit no entry of the folder can go. glibc refuses a
    // symlink here rather than change its target.
    if ((status.st_mode & S_IWUSR) == 0)
        ::fchmodat (folderFd, name, (status.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW);

    const int fd = ::openat (folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // On success the stream owns fd and closedir closes it; only when this fails must fd be closed
    // by hand.
    auto* folder = ::fdopendir (fd);
    if (folder == nullptr)
    {
        ::close (fd);
        return false;
    }

    // Names are copied out first because each readdir may overwrite the last entry, and because
    // deleting during the scan could affect what it returns.
    std::vector<std::string> names;
    while (const auto* child = ::readdir (folder))
        if (std::strcmp (child->d_name, ".") != 0 && std::strcmp (child->d_name, "..") != 0)
            names.emplace_back (child->d_name);
    bool complete = true;
    // The recursive call stands left of && so that it runs even after an earlier failure; the
    // other way round, the first failure would leave the remaining entries untried.
    for (const auto& child : names)
        complete = removeEntryAt (::dirfd (folder), child.c_str()) && complete;
    ::closedir (folder);

    // The folder itself is tried only when all its entries went; AT_REMOVEDIR makes unlinkat act
    // as rmdir.
    return complete && (::unlinkat (folderFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}
} // namespace

bool removeEntryWithoutFollowing (const juce::File& path)
{
    // The full path is absolute, so AT_FDCWD is only a placeholder here and the working directory
    // plays no part.
    return removeEntryAt (AT_FDCWD, path.getFullPathName().toRawUTF8());
}

} // namespace quorvalen
