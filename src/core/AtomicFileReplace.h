#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** Replacing a file so that a reader, a crash or a power cut never sees a
    torn one: the new content goes to a sibling temporary file, is flushed to
    disk, and is renamed over the target in one step; then the folder entry
    is flushed too. (juce::File::moveFileTo deletes the target first, which
    leaves a moment with no file at all.)

    Used by the project file writer, autosaves and the mixdown and stem
    outputs. Thread: any; the calls block on disk I/O, so not the audio thread. */

/** Creates or truncates `file`, writes the bytes and flushes them to disk.
    Fails with the system's reason. */
juce::Result writeFileDurably (const juce::File& file, const void* data, size_t numBytes);

/** Flushes a file that was written by other means (an audio writer) to disk. */
juce::Result syncFileToDisk (const juce::File& file);

/** Flushes a folder's entries (a file renamed or created in it) to disk. */
juce::Result syncFolderToDisk (const juce::File& folder);

/** Flushes `source`, gives it the permissions of an existing `target`,
    renames it over `target` (same folder, so the same file system) and
    flushes the folder. On failure `target` is as it was and `source` is left
    for the caller to remove; a folder that cannot be flushed after the rename
    only logs a warning, since the new file is in place. */
juce::Result moveFileAtomically (const juce::File& source, const juce::File& target);

} // namespace quorvalen
