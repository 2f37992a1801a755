#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <sys/types.h>

namespace quorvalen
{

/** Putting a file in its place so that a reader, a crash or a power cut never
    sees a torn one: the new content goes to a new file beside the target, is
    flushed to disk, and is renamed over the target in one step; then the
    folder entry is flushed too. (juce::File::moveFileTo deletes the target
    first, which leaves a moment with no file at all.)

    Used by every writer of a whole file: the project file and its autosaves,
    the plugin catalogue, the decoded-audio and peaks caches, samples and
    channel splits, copies that must not replace anything. Thread: any; the
    calls block on disk I/O, so not the audio thread. */

/** The new content of one target, in a file of its own beside it. The file
    is created exclusively (O_CREAT | O_EXCL | O_NOFOLLOW) under a name of its
    own (makeOwnedTemporaryName of the target's name), so whatever lies beside
    the target, a planted symlink or a stale or another writer's temporary, is
    never opened, followed, replaced or deleted. A writer killed before the
    install leaves only that name, which removeAbandonedTemporaries clears.
    The destructor removes the file unless it was installed.
    Thread: the one writing it. */
class ReplacementFile
{
public:
    /** Creates the file (`mode` less the umask); getStatus tells whether it could. */
    explicit ReplacementFile (const juce::File& target, mode_t mode = 0644);
    ~ReplacementFile();

    ReplacementFile (const ReplacementFile&) = delete;
    ReplacementFile& operator= (const ReplacementFile&) = delete;

    /** Ok once the file exists; else the system's reason ("Permission denied"). */
    const juce::Result& getStatus() const noexcept { return status; }
    const juce::File& getTarget() const noexcept { return target; }
    /** The new file's path, for a program that writes it by name. */
    const juce::File& getFile() const noexcept { return file; }
    int getDescriptor() const noexcept { return fd; }

    /** Writes all the bytes at the descriptor's position. */
    juce::Result write (const void* data, size_t numBytes);

    /** A seekable stream writing through the descriptor, for the audio
        writers; it must be gone before the file is installed. Null when the
        file could not be created. */
    std::unique_ptr<juce::OutputStream> createOutputStream();

    enum class ExistingTarget
    {
        replace,  // an existing target is replaced, its permissions taken over
        keep,     // anything at the target's name (a dangling symlink too) makes the install fail
    };

    /** Flushes the content and renames the file to the target's name, then
        flushes the folder (a failure there is only logged: the file is in
        place). On failure the target is as it was and the file stays for the
        destructor to remove; with ExistingTarget::keep, wasNameTaken then
        tells whether the name was the cause. */
    juce::Result install (ExistingTarget existing);
    bool wasNameTaken() const noexcept { return nameTaken; }

private:
    juce::File target, file;
    int fd = -1;
    juce::Result status = juce::Result::ok();
    bool installed = false, nameTaken = false;
};

/** rename(2) of `source` to `target` that fails with EEXIST instead of
    replacing anything (a dangling symlink included); on a file system without
    RENAME_NOREPLACE, a hard link and an unlink. 0 or -1 with errno. */
int renameWithoutReplacing (const juce::File& source, const juce::File& target);

/** Flushes a folder's entries (a file renamed or created in it) to disk. */
juce::Result syncFolderToDisk (const juce::File& folder);

/** Flushes a closed file's bytes, then its folder's entry, to disk. */
juce::Result syncFileToDisk (const juce::File& file);

} // namespace quorvalen
