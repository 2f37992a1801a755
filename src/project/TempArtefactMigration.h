#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{
class FoldersInUse;
class ProjectState;
struct Services;

/** What the first save of a project moved out of the temporary artefact
    folder (projectTempRoot) into the folder of its new file. */
struct TempArtefactMigration
{
    int movedFiles = 0;
    int failedEntries = 0;
    int rewrittenPaths = 0;
    /** The temporary artefact folders whose every entry moved, emptied but
        still there until removeEmptiedTempFolders. */
    juce::Array<juce::File> emptiedFolders;
};

/** The first save of a project that had no file, once `projectPath` is known
    and before the file is written. When the temporary root holds any of the
    artefact folders: stops the transport, takes every clip out of the
    engine, moves the folders' files into the same folders beside
    `projectPath` (moveTempArtefacts) and rebuilds the engine from the
    rewritten document (the caller seeks back to the playhead afterwards).
    Nothing else in the temporary root moves or goes (the scratch cache,
    captures), nor does a folder a running job writes into (FoldersInUse):
    it stays, with its temporaries, and its job's results follow the
    project once the job is done. Call
    removeEmptiedTempFolders with the result once the project file is
    written. Thread: message. */
TempArtefactMigration migrateTempArtifacts (const juce::String& projectPath, Services& services);

/** The file part of the migration: each artefact folder of `tempRoot` in the
    order of artefactFolderNames, moved file by file into `projectFolder`'s
    folder of the same name by moveDirectoryContents (a name already taken
    there gets a free one; nothing there is replaced). Every path in the
    document that named a moved file (filePath, playbackFilePath,
    scratchSourcePath; compared by real location) then names the file where
    it is now, on the live tree only. A file that did not move, and its
    paths, stay as they were, and so does every folder `inUse` holds, with
    what is in it (none when null). Nothing moves when `projectFolder` is
    `tempRoot` or lies inside it. Thread: message. */
TempArtefactMigration moveTempArtefacts (const juce::File& tempRoot, const juce::File& projectFolder, ProjectState& project,
                                         const FoldersInUse* inUse = nullptr);

/** Removes the emptied folders of a migration, only once the project file
    that names the files' new places is written: only folders, and only
    empty ones, so a file that arrived since (a job's output) stays.
    Thread: message. */
void removeEmptiedTempFolders (const TempArtefactMigration& migration);

} // namespace quorvalen
