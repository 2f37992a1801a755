#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <utility>
#include <vector>

namespace quorvalen
{

/** Moving files the backend wrote into a folder the user owns, where a file
    already there is the user's and must survive: nothing is ever replaced.
    Thread: any; the calls block on disk I/O, so not the audio thread. */

/** What a path itself is; a symlink is `other`, never its target. */
enum class EntryKind { missing, file, folder, other };
EntryKind entryKindOf (const juce::File& path);

/** Moves the regular file `source` to `wanted`, or, when that name is taken
    (by anything, a dangling symlink included), to the first free
    "name (2).ext", "name (3).ext", ... beside it, never replacing an entry;
    returns where the file now is. A move to another file system copies the
    file, flushes the copy to disk and only then deletes the source. A
    source that is not a regular file (a symlink is never followed) is
    refused. On failure the source is where it was and no partial copy is
    left behind. */
struct FileMoveResult
{
    juce::Result result = juce::Result::ok();
    juce::File destination;
};
FileMoveResult moveFileWithoutReplacing (const juce::File& source, const juce::File& wanted);

/** Copies the regular file `source` (a symlink is never followed) to
    `target`, which must not exist yet (nothing, a dangling symlink included,
    is ever replaced); the copy is flushed to disk before this returns. On
    failure no partial copy is left behind. `stopRequested`, when given, is
    asked between chunks of the copy; once it answers true the copy fails. */
juce::Result copyFileWithoutReplacing (const juce::File& source, const juce::File& target,
                                       const std::function<bool()>& stopRequested = {});

/** What moveDirectoryContents did: each moved file's old and new place, and
    the entries that stay where they were, each with the reason. */
struct FolderMoveReport
{
    std::vector<std::pair<juce::File, juce::File>> moved;
    juce::StringArray failures;
    /** The entries left where they were because the caller asked to. */
    juce::Array<juce::File> keptInPlace;
};

/** Moves every entry below `source` (hidden ones included) to the same
    relative place below `target`, created when missing, file by file with
    moveFileWithoutReplacing; a folder of the same name in `target` is merged
    into. Symlinks are neither followed nor moved, and like anything else
    that is not a file or a folder they stay and count as failures. A failure
    does not stop the others. Emptied folders are left in place. Returns
    whether everything moved; a `source` that is not a folder has nothing to
    move. An entry for which `keepInPlace` answers true stays where it is,
    with everything below it, and is no failure. */
bool moveDirectoryContents (const juce::File& source, const juce::File& target, FolderMoveReport& report,
                            const std::function<bool (const juce::File& entry)>& keepInPlace = {});

/** Removes `folder` and the folders below it that hold nothing, deepest
    first; never a file, never through a symlink. What still holds an entry
    stays. */
void removeEmptyFolders (const juce::File& folder);

/** Removes the entry at `path` and, when it is a folder, everything below it.
    Nothing is followed: a symlink is removed itself, never what it points to,
    and nothing outside the entry is read, changed or removed. The only change
    besides removals: a folder inside the entry (the entry itself included)
    whose owner lacks the write bit gets it, since its entries could not go
    otherwise. Returns whether nothing is left at `path`; what could not go
    stays, the rest is removed. */
bool removeEntryWithoutFollowing (const juce::File& path);

} // namespace quorvalen
