#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{
class FoldersInUse;

/** The artefact folders a project's own files go to, in the order the first
    save moves them. "scratch-cache" (prepared scratch sources) is not among
    them: it is the backend's cache, never an item's file. */
inline constexpr const char* artefactFolderNames[] = { "stems", "samples", "channels", "scratches", "recordings" };

/** The folder a project that has no file yet keeps its artefacts in (the
    user's private "Quorvalen/unsaved" cache folder, see temporaryDataFolder),
    created with mode 0700 when missing. An invalid juce::File (logged as an
    error) when it cannot be used: a symlink, not a folder, someone else's.
    Callers check for that before using it; never delete from it otherwise.
    Thread: any. */
juce::File projectTempRoot();

/** Where the backend writes a project's artefacts of one kind (`sub`:
    "stems", "samples", "channels", "recordings", "scratches" or
    "scratch-cache"): beside the project file for a saved project, else in
    projectTempRoot (an invalid juce::File when that is unusable). The folder
    itself may not exist yet; the callers create it when they write.
    Thread: any. */
juce::File projectWorkDir (const juce::String& projectPath, const juce::String& sub);

/** Removes the artefact folders of the project that had no file from
    `tempRoot` (projectTempRoot), when another project takes its place: all
    of them, but the folders running jobs write into (`inUse`), which stay
    whole until their jobs are done, with the folders above them. Nothing is
    followed through a symlink. Thread: message (a job's hold is checked
    just before its folder would go). */
void removeUnsavedArtefacts (const juce::File& tempRoot, const FoldersInUse& inUse);

/** Removes what processes killed while writing left in a project's folders:
    the marked temporary files and staging folders (OwnedTemporaries.h) beside
    the project file, in its "metadata" and "covers" folders, in its artefact
    folders and in the folders directly inside those; the work in progress of
    a process still running (another backend's too) stays. `projectPath`
    empty: the temporary folder of a project that has no file, left alone
    when it is missing or unusable. Returns how many entries went.
    Thread: any but audio (disk I/O; callers hand it to the pool). */
int removeAbandonedProjectTemporaries (const juce::String& projectPath);

} // namespace quorvalen
