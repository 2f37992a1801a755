#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <vector>

namespace quorvalen
{
class ProjectState;
class Replies;
struct ImportSourceProject;
struct Services;

/*  Taking library items of another project into this one: the steps behind
    "PROJECT_IMPORT_SOURCE_INSPECT" and "PROJECT_IMPORT_ASSETS", whose
    handlers (ProjectImportHandlers.cpp) only read the fields and call
    inspectImportSource or importProjectAssets.

    The source project is another user's file and is trusted in nothing: a
    name it gives becomes a file or folder name only when isSafeImportName
    holds, nothing is read from outside its folder (through ".." or a symlink),
    and folder copies never follow a symlink. Everything written lies in this
    project's folder ("root": the folder holding its artefact folders), under
    names this code made or checked, and no existing file is replaced.

    Threads: the request's checks and the document on the message thread;
    the copies, moves and metadata on a pool job, which hands its outcome
    back to the message thread. A copy asks `stopRequested` (the job's
    shouldExit) between files and between chunks of one, and fails once it
    answers true. */

/** "PROJECT_IMPORT_SOURCE_INSPECT": refuses the open project itself, else
    reads the source on the pool (a project file may be hundreds of
    megabytes) and answers "PROJECT_IMPORT_SOURCE_MANIFEST" or
    "PROJECT_IMPORT_SOURCE_FAILED". Thread: message. */
void inspectImportSource (const juce::String& sourceProjectPath, Services& services, Replies& replies);

/** "PROJECT_IMPORT_ASSETS" for the items `ids` (each once) of the source:
    refuses an empty choice and the open project itself, reads the source
    on the pool, checks the choice, and hands the copies to a pool job. The
    document changes and "PROJECT_IMPORT_COMPLETED" come on the message
    thread once the files are in place, through completeJobEdit, in a step
    named projectImportUndoLabel (or the open group's). Thread: message. */
void importProjectAssets (const juce::String& sourceProjectPath, const juce::StringArray& ids, Services& services,
                          Replies& replies);

/** One requested library item on its way in. */
struct StagedImportAsset
{
    juce::var item;            // the source item's properties (ImportSourceAsset::json)
    juce::String id;           // its id in the source project
    juce::String kind;         // "stem" or "sample"
    juce::String category;     // the source folder: "stems", "samples", "scratches" or "recordings"
    juce::String filePath;     // its audio file in the source project
    juce::String categoryFolder;
    juce::String newId;        // its id here
    juce::File stagedFolder;   // staging / category here / newId
    juce::File finalFolder;    // projectWorkDir (category here) / ("import-" + newId)
    juce::File finalFile;      // finalFolder / the audio file's name
};

/** One scratch pattern the chosen scratch samples were made from. */
struct StagedImportPattern
{
    juce::String sourcePatternId;
    juce::var patternJson;     // as it will be stored: the new id, no provenance
    juce::String newPatternId;
    juce::File stagedFolder;   // staging / "scratches" / newPatternId
    juce::File finalFolder;    // projectWorkDir ("scratches") / newPatternId
};

/** A name from the source project that may become one file or folder name
    here: not empty, not "." or "..", no '/', '\\' or NUL. */
bool isSafeImportName (const juce::String& name);

/** A new id: a random version-4 UUID as 32 lower-case hex digits. */
juce::String makeImportId();

/** {"ok", "sourceProjectPath", "error"}; "error" left out when empty. */
juce::var buildImportFailurePayload (bool ok, const juce::String& sourceProjectPath, const juce::String& error);

/** The "PROJECT_IMPORT_SOURCE_MANIFEST" payload: the source's stems, samples
    (scratch samples among them) and recordings, each {"id", "name"}, in id
    order. Thread: any. */
juce::var buildImportSourceManifest (const juce::String& sourceProjectPath, const ImportSourceProject& source);

/** Copies an asset's file into `stagedFolder`: the file alone when it lies
    directly in `categoryFolder`, else the whole folder it lies in (a stem
    run's folder, its siblings included). Both are taken where they really
    lie: a file or category folder that a symlink or ".." leads out of the
    source project (the category folder's parent) is refused. False with the
    user's error text in `error`. */
bool stageImportFiles (const juce::String& filePath, const juce::String& categoryFolder, const juce::File& stagedFolder,
                       juce::String& error, const std::function<bool()>& stopRequested = {});

/** Copies the folder `source`, recursively, to `target` (created; must not
    exist): folders and regular files only, symlinks and anything else left
    out, nothing followed. */
bool copyFolderWithoutLinks (const juce::File& source, const juce::File& target, const std::function<bool()>& stopRequested = {});

/** Moves `from` (a file or folder) to `to`, which must not exist, creating
    `to`'s parent: one rename on one file system; across file systems file by
    file, each copied, flushed and only then deleted. On failure nothing is
    left at `to`. */
bool moveIntoPlace (const juce::File& from, const juce::File& to);

/** Copies the media metadata of the assets' items ("metadata/" + mediaId +
    ".json") and the cover art it names ("covers/" + file name) from the
    source project's folder into `root`, when missing here: an existing file
    is never overwritten, and a media id or cover name that is not a safe name
    is skipped. False with the user's error text when a copy fails. */
bool copyImportedMetadata (const std::vector<StagedImportAsset>& assets, const juce::File& sourceProjectFile,
                           const juce::File& root, juce::String& error);

/** Adds the asset's new library item (id newId, file finalFile) with what
    the source item knew of it: kind, names, format, key, media, audio type,
    tempo data, the recording mark. False when the project refuses it. */
bool buildImportedLibraryItem (ProjectState& project, const StagedImportAsset& asset);

} // namespace quorvalen
