// The steps of taking library items of another saved project into this one
// (see ProjectImport.h). An import is all or nothing: the files are copied
// into a hidden staging folder and moved into place by a pool job (a stem may
// take gigabytes: the message thread goes on answering meanwhile), and the
// document is changed last, on the message thread, through the job
// completion; a failure anywhere deletes what was created and takes back
// what was added.
#include "project/ProjectImport.h"

#include "core/FileMoves.h"
#include "core/Logger.h"
#include "core/OwnedTemporaries.h"
#include "core/PoolJob.h"
#include "core/PayloadReaders.h"
#include "core/RealPaths.h"
#include "core/RegularFileInput.h"
#include "core/Replies.h"
#include "core/Services.h"
#include "project/ImportSourceProject.h"
#include "project/JobCompletion.h"
#include "project/ProjectFile.h"
#include "project/ProjectLifecycle.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectState.h"
#include "project/ProjectTreeUtils.h"
#include "project/ProjectWorkDir.h"
#include "project/ScratchPattern.h"
#include "scratch/ScratchNames.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sys/stat.h>

#include <juce_events/juce_events.h>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "project-import";

const juce::String ownProjectError { "Choose a different project to import from" };
const juce::String stageAudioError { "Could not stage imported audio" };
const juce::String stageArtifactsError { "Could not stage imported project artifacts" };
const juce::String scratchSourceError { "A selected scratch source is unavailable" };
const juce::String stageScratchError { "Could not stage scratch artifacts" };
const juce::String metadataError { "Could not copy imported metadata" };
const juce::String coverError { "Could not copy imported cover art" };
const juce::String projectChangedError { "The open project changed during the import" };

const juce::String scratchesFolder { "scratches" };
const juce::String scratchSourceName { "source.wav" };

std::optional<PathComponents> realPathOfFile (const juce::File& path)
{
    if (path == juce::File())
        return std::nullopt;
    return realPathOf (path.getFullPathName().toStdString());
}

juce::File fileAt (const PathComponents& components)
{
    return juce::File (juce::String::fromUTF8 (joinPath (components).c_str()));
}

/** A file absolute path, or nothing for text that names none. */
std::optional<juce::File> absoluteFile (const juce::String& path)
{
    return juce::File::isAbsolutePath (path) ? std::optional<juce::File> (juce::File (path)) : std::nullopt;
}

/** Copies `source` to `target` unless something is already at `target`
    (which is then kept, whatever it is); false only when the copy fails. */
bool copyWhenMissing (const juce::File& source, const juce::File& target)
{
    if (entryKindOf (target) != EntryKind::missing)
        return true;
    return copyFileWithoutReplacing (source, target).wasOk();
}

/** copyWhenMissing into `folder` under `name`, the folder made first. */
bool copyIntoFolderWhenMissing (const juce::File& source, const juce::File& folder, const juce::String& name)
{
    return folder.createDirectory() && copyWhenMissing (source, folder.getChildFile (name));
}

/** The last name of a path written on any system ("a/b.png", "a\\b.png"). */
juce::String lastPathName (const juce::String& path)
{
    return path.fromLastOccurrenceOf ("/", false, false).fromLastOccurrenceOf ("\\", false, false);
}

/** A finite number, or `fallback` for anything else (a string included). */
double numberOr (const juce::var& value, double fallback)
{
    if (! (value.isInt() || value.isInt64() || value.isDouble()))
        return fallback;
    const auto number = (double) value;
    return std::isfinite (number) ? number : fallback;
}

/** A whole number in int range, 0 for anything else. */
int countOr0 (const juce::var& value)
{
    const auto number = numberOr (value, 0.0);
    if (number < (double) std::numeric_limits<int>::min() || number > (double) std::numeric_limits<int>::max())
        return 0;
    return (int) number;
}

/** Only JSON true. */
bool isTrue (const juce::var& object, const char* key)
{
    const auto value = object.getProperty (key, {});
    return value.isBool() && (bool) value;
}

/** A property as text; an object, an array or nothing gives empty text. */
juce::String textOf (const juce::var& object, const char* key)
{
    const auto value = object.getProperty (key, {});
    if (value.isVoid() || value.isObject() || value.isArray() || value.isMethod() || value.isBinaryData())
        return {};
    return value.toString();
}

/** The parsed JSON of a small file of the source project; void when it does
    not parse or is larger than a project file may be. */
juce::var readJsonFile (const juce::File& file)
{
    const auto input = RegularFileInput::open (file);
    if (input == nullptr || input->getTotalLength() > maxProjectFileBytes)
        return {};
    const auto text = input->readEntireStreamAsString();
    juce::var parsed;
    if (project_tree::parseJsonBounded (std::string_view (text.toRawUTF8(), text.getNumBytesAsUTF8()), parsed).failed())
        return {};
    return parsed;
}

//==============================================================================
/** Deletes what an import wrote into this project's folders: its staging
    folder and the folders it moved into place. Failed deletes are not
    reported: the user's answer is the import's error. */
void removeImportFiles (const juce::File& staging, const juce::Array<juce::File>& createdPaths)
{
    if (staging != juce::File())
        staging.deleteRecursively();
    for (const auto& path : createdPaths)
        path.deleteRecursively();
}

/** The context of one import on the message thread: what a failure must undo. */
struct ImportRollback
{
    ProjectState& project;
    Replies& replies;
    juce::String sourceProjectPath;
    juce::File staging;
    juce::Array<juce::File> createdPaths;
    /** Set once the document is about to change: where the open undo step stood. */
    std::optional<ProjectState::UndoStepMark> documentMark;
    juce::StringArray addedItemIds;
    juce::StringArray addedPatternIds;
};

/** Takes the import's own writes out of the document. When the open step is
    the import's alone it is reverted and dropped; when an explicit group's
    earlier edits share it, those stay, and the import's items and patterns
    are removed again through the undo manager, so the group's step still
    undoes and redoes as one without ever bringing them back. */
void takeBackDocumentChanges (ImportRollback& context)
{
    auto& project = context.project;
    if (project.revertOpenUndoStepTo (*context.documentMark))
        return;

    bool complete = true;
    for (int i = context.addedPatternIds.size(); --i >= 0;)
        if (project.hasScratchPattern (context.addedPatternIds[i]))
            complete = project.deleteScratchPattern (context.addedPatternIds[i]) && complete;
    for (int i = context.addedItemIds.size(); --i >= 0;)
        if (project.hasLibraryItem (context.addedItemIds[i]))
            complete = project.removeLibraryItem (context.addedItemIds[i]) && complete;
    if (! complete)
        logMessage (logWarn, logTag, "Could not roll back a failed project asset import");
}

void rollBackImport (ImportRollback& context, const juce::String& error)
{
    if (context.documentMark)
        takeBackDocumentChanges (context);
    removeImportFiles (context.staging, context.createdPaths);
    logMessage (logWarn, logTag, "PROJECT_IMPORT_ASSETS failed: " + error + " source=" + clientText (context.sourceProjectPath));
    context.replies.broadcast ("PROJECT_IMPORT_COMPLETED", buildImportFailurePayload (false, context.sourceProjectPath, error));
}

/** The folder an asset of this kind and source folder goes to here. */
juce::String categoryHere (const ImportSourceAsset& asset)
{
    if (asset.kind == "stem")
        return "stems";
    return asset.category == "recordings" ? "recordings" : "samples";
}

/** The checks that come before anything is written: the error text, empty
    when the import may go on; the patterns the samples need, in id order. */
juce::String checkImportRequest (const ImportSourceProject& source, const juce::StringArray& ids,
                                 const juce::File& sourceFolder, std::set<juce::String>& patternIds)
{
    for (const auto& id : ids)
        if (source.items.count (id) == 0)
            return "A selected source asset is unavailable";

    for (const auto& id : ids)
    {
        const auto patternId = textOf (source.items.at (id).json, "scratchPatternId");
        if (patternId.isEmpty())
            continue;
        // The id becomes a folder name in both projects.
        if (! isSafeImportName (patternId) || source.patterns.count (patternId) == 0)
            return scratchSourceError;
        const auto snapshot = scratchPatternFolder (sourceFolder.getChildFile (scratchesFolder), patternId).getChildFile (scratchSourceName);
        if (! realRegularFileBelow (snapshot, sourceFolder))
            return "A selected scratch source snapshot is unavailable";
        patternIds.insert (patternId);
    }
    return {};
}

/** The pattern as it will be stored here: the new id, no provenance (the
    clip and item it names are the other project's). */
std::optional<juce::var> reidentifiedPattern (const juce::var& stored, const juce::String& newPatternId)
{
    auto pattern = parseScratchPattern (stored);
    if (! pattern)
        return std::nullopt;
    pattern->id = newPatternId;
    pattern->provenance.reset();
    return writeScratchPattern (*pattern);
}

bool stagePattern (const juce::File& sourceFolder, const juce::String& patternId, const juce::var& stored,
                   const juce::File& staging, const juce::File& scratchesHere, StagedImportPattern& staged,
                   juce::String& error, const std::function<bool()>& stopRequested)
{
    staged.sourcePatternId = patternId;
    staged.newPatternId = makeImportId();
    staged.stagedFolder = scratchPatternFolder (staging.getChildFile (scratchesFolder), staged.newPatternId);
    staged.finalFolder = scratchPatternFolder (scratchesHere, staged.newPatternId);

    const auto source = scratchPatternFolder (sourceFolder.getChildFile (scratchesFolder), patternId);
    const auto kind = entryKindOf (source);
    if (kind == EntryKind::other || kind == EntryKind::file)
    {
        error = "A selected scratch artifact is invalid";
        return false;
    }
    if (kind == EntryKind::folder)
    {
        const auto real = realPathOfFile (source);
        const auto realSource = realPathOfFile (sourceFolder);
        if (! real || ! realSource || ! isBelow (*real, *realSource) || ! copyFolderWithoutLinks (fileAt (*real), staged.stagedFolder, stopRequested))
        {
            error = stageScratchError;
            return false;
        }
    }

    const auto pattern = reidentifiedPattern (stored, staged.newPatternId);
    if (! pattern)
    {
        error = stageScratchError;
        return false;
    }
    staged.patternJson = *pattern;
    return true;
}

/** Links a new scratch sample to the new copy of its pattern. */
bool linkScratchSample (ProjectState& project, const StagedImportAsset& asset, const std::vector<StagedImportPattern>& patterns)
{
    const auto patternId = textOf (asset.item, "scratchPatternId");
    if (patternId.isEmpty())
        return true;
    for (const auto& pattern : patterns)
        if (pattern.sourcePatternId == patternId)
        {
            const auto snapshot = pattern.finalFolder.getChildFile (scratchSourceName);
            return entryKindOf (snapshot) == EntryKind::file
                   && project.setLibraryItemScratchSource (asset.newId, pattern.newPatternId, snapshot.getFullPathName(), true);
        }
    return false;
}
} // namespace

//==============================================================================
bool isSafeImportName (const juce::String& name)
{
    return name.isNotEmpty() && name != "." && name != ".." && ! name.containsAnyOf ("/\\")
           && ! name.containsChar (0);
}

juce::String makeImportId()
{
    return juce::Uuid().toString().removeCharacters ("-").toLowerCase();
}

juce::var buildImportFailurePayload (bool ok, const juce::String& sourceProjectPath, const juce::String& error)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("ok", ok);
    payload->setProperty ("sourceProjectPath", sourceProjectPath);
    if (error.isNotEmpty())
        payload->setProperty ("error", error);
    return juce::var (payload);
}

juce::var buildImportSourceManifest (const juce::String& sourceProjectPath, const ImportSourceProject& source)
{
    juce::Array<juce::var> stems, samples, recordings;
    for (const auto& [id, asset] : source.items)
    {
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("id", id);
        entry->setProperty ("name", asset.json.hasProperty ("name") ? textOf (asset.json, "name")
                                                                    : juce::File (asset.filePath).getFileNameWithoutExtension());
        auto& list = asset.kind == "stem" ? stems : asset.category == "recordings" ? recordings : samples;
        list.add (juce::var (entry));
    }

    auto* payload = new juce::DynamicObject();
    payload->setProperty ("sourceProjectPath", sourceProjectPath);
    payload->setProperty ("name", source.name);
    payload->setProperty ("stems", stems);
    payload->setProperty ("samples", samples);
    payload->setProperty ("recordings", recordings);
    return juce::var (payload);
}

bool copyFolderWithoutLinks (const juce::File& source, const juce::File& target, const std::function<bool()>& stopRequested)
{
    if (entryKindOf (source) != EntryKind::folder || entryKindOf (target) != EntryKind::missing)
        return false;
    if (! target.getParentDirectory().createDirectory() || ::mkdir (target.getFullPathName().toRawUTF8(), 0777) != 0)
        return false;

    for (const auto& entry : source.findChildFiles (juce::File::findFilesAndDirectories, false, "*",
                                                    juce::File::FollowSymlinks::no))
    {
        const auto copy = target.getChildFile (entry.getFileName());
        switch (entryKindOf (entry))
        {
            case EntryKind::folder:
                if (! copyFolderWithoutLinks (entry, copy, stopRequested))
                    return false;
                break;
            case EntryKind::file:
                if (copyFileWithoutReplacing (entry, copy, stopRequested).failed())
                    return false;
                break;
            case EntryKind::other:  // a symlink may lead anywhere; a FIFO would block the copy
            case EntryKind::missing:
                logMessage (logDebug, logTag, "not copied (not a file or folder): " + entry.getFullPathName());
                break;
        }
    }
    return true;
}

bool stageImportFiles (const juce::String& filePath, const juce::String& categoryFolder, const juce::File& stagedFolder,
                       juce::String& error, const std::function<bool()>& stopRequested)
{
    const auto fail = [&error] (const juce::String& text)
    {
        error = text;
        return false;
    };

    // Where the file and the category folder really are: a symlink or ".."
    // in the source project must not make this copy another folder of the disk.
    const auto category = absoluteFile (categoryFolder);
    const auto entry = juce::File::isAbsolutePath (filePath) ? resolveEntry (filePath) : std::nullopt;
    if (! category || ! entry || ! isSafeImportName (juce::String::fromUTF8 (entry->name.c_str())))
        return fail (stageArtifactsError);
    const auto realCategory = realPathOfFile (*category);
    const auto realSource = realPathOfFile (category->getParentDirectory());
    if (! realCategory || ! realSource || ! isBelow (*realCategory, *realSource))
        return fail (stageArtifactsError);

    const auto fileName = juce::String::fromUTF8 (entry->name.c_str());
    if (entry->folder == *realCategory)
    {
        if (! stagedFolder.createDirectory() || copyFileWithoutReplacing (entry->file(), stagedFolder.getChildFile (fileName), stopRequested).failed())
            return fail (stageAudioError);
        return true;
    }

    // In a folder of its own (one stem separation run): the folder comes
    // along whole, and the asset must be a file of it, not a link.
    if (! isBelow (entry->folder, *realCategory) || ! copyFolderWithoutLinks (fileAt (entry->folder), stagedFolder, stopRequested)
        || entryKindOf (stagedFolder.getChildFile (fileName)) != EntryKind::file)
        return fail (stageArtifactsError);
    return true;
}

bool moveIntoPlace (const juce::File& from, const juce::File& to)
{
    if (! to.getParentDirectory().createDirectory())
        return false;

    const auto fromPath = from.getFullPathName();
    const auto toPath = to.getFullPathName();
    if (::renameat2 (AT_FDCWD, fromPath.toRawUTF8(), AT_FDCWD, toPath.toRawUTF8(), RENAME_NOREPLACE) == 0)
        return true;
    const auto reason = errno;
    if (entryKindOf (to) != EntryKind::missing)
        return false;
    if (reason == EINVAL || reason == ENOSYS)  // a file system without the no-replace flag
        return ::rename (fromPath.toRawUTF8(), toPath.toRawUTF8()) == 0;
    if (reason != EXDEV)
        return false;

    // Another file system: file by file, each on disk before its original goes.
    if (entryKindOf (from) == EntryKind::file)
    {
        const auto moved = moveFileWithoutReplacing (from, to);
        return moved.result.wasOk() && moved.destination == to;
    }
    FolderMoveReport report;
    if (moveDirectoryContents (from, to, report))
    {
        removeEmptyFolders (from);
        return true;
    }
    logMessage (logWarn, logTag, "move across file systems incomplete: " + report.failures.joinIntoString ("; "));
    to.deleteRecursively();
    return false;
}

bool copyImportedMetadata (const std::vector<StagedImportAsset>& assets, const juce::File& sourceProjectFile,
                           const juce::File& root, juce::String& error)
{
    const auto sourceFolder = sourceProjectFile.getParentDirectory();
    std::set<juce::String> mediaIds;
    for (const auto& asset : assets)
        if (const auto mediaId = textOf (asset.item, "mediaId"); mediaId.isNotEmpty())
            mediaIds.insert (mediaId);

    for (const auto& mediaId : mediaIds)
    {
        const auto fileName = mediaId + ".json";
        if (! isSafeImportName (mediaId))
        {
            logMessage (logWarn, logTag, "media metadata not copied: unusable media id " + clientText (mediaId));
            continue;
        }
        const auto source = realRegularFileBelow (sourceFolder.getChildFile ("metadata").getChildFile (fileName), sourceFolder);
        if (! source)
            continue;

        if (! copyIntoFolderWhenMissing (*source, root.getChildFile ("metadata"), fileName))
        {
            error = metadataError;
            return false;
        }

        const auto coverName = lastPathName (textOf (readJsonFile (*source).getProperty ("cover", {}), "file"));
        if (! isSafeImportName (coverName))
            continue;
        const auto cover = realRegularFileBelow (sourceFolder.getChildFile ("covers").getChildFile (coverName), sourceFolder);
        if (! cover)
            continue;
        if (! copyIntoFolderWhenMissing (*cover, root.getChildFile ("covers"), coverName))
        {
            error = coverError;
            return false;
        }
    }
    return true;
}

bool buildImportedLibraryItem (ProjectState& project, const StagedImportAsset& asset)
{
    const auto& item = asset.item;
    const auto finalPath = asset.finalFile.getFullPathName();
    LibraryItemRecord record;
    record.itemId = asset.newId;
    record.filePath = finalPath;
    record.fileName = asset.finalFile.getFileName();
    record.durationMs = numberOr (item.getProperty ("durationMs", {}), 0.0);
    record.sampleRateHz = countOr0 (item.getProperty ("sampleRate", {}));
    record.channelCount = countOr0 (item.getProperty ("channelCount", {}));
    record.playbackFilePath = finalPath;
    record.key = textOf (item, "key");
    record.kind = asset.kind;
    record.displayName = textOf (item, "name");
    record.sourceItemId = asset.kind == "stem" ? asset.newId : juce::String();
    record.mediaId = textOf (item, "mediaId");
    if (! project.upsertLibraryItem (record))
        return false;

    // The audio type first: a "simple" item then takes no tempo data.
    if (const auto audioType = textOf (item, "audioType"); audioType == "simple" || audioType == "music")
        project.setLibraryItemAudioType (asset.newId, audioType);
    if (const auto bpm = numberOr (item.getProperty ("bpm", {}), 0.0); bpm > 0.0)
        project.setLibraryItemBpm (asset.newId, bpm);
    if (const auto* beats = item.getProperty ("beats", {}).getArray())
    {
        juce::Array<double> times;
        for (const auto& beat : *beats)
            if (const auto time = numberOr (beat, -1.0); time >= 0.0)
                times.add (time);
        project.setLibraryItemBeats (asset.newId, times);
    }
    if (const auto anchorSec = numberOr (item.getProperty ("beatAnchorSec", 0.0), std::nan ("")); std::isfinite (anchorSec))
        project.setLibraryItemBeatAnchor (asset.newId, anchorSec);
    if (isTrue (item, "variableTempo"))
        project.setLibraryItemVariableTempo (asset.newId, true);
    if (isTrue (item, "lowConfidence"))
        project.setLibraryItemLowConfidence (asset.newId, true);
    if (isTrue (item, "recordingOrigin"))
        return project.setLibraryItemRecordingOrigin (asset.newId, true);
    return true;
}

//==============================================================================
namespace
{
/** What the import's pool job is handed: the checked request, every name and
    folder decided on the message thread; nothing of the live project. */
struct ImportFilesJob
{
    juce::String sourceProjectPath;
    juce::File sourceFile;
    juce::File root;           // the folder of this project's artefact folders
    juce::File staging;        // root / ".import-staging-" + a new id
    juce::File scratchesHere;  // projectWorkDir ("scratches")
    std::vector<StagedImportAsset> assets;       // stagedFolder, finalFolder and finalFile decided
    std::map<juce::String, juce::var> patterns;  // the source patterns the samples need, by id
};

/** What the job did: the patterns it staged and the folders it moved into
    place; after a failure the user's error text, with nothing it wrote left. */
struct ImportFilesResult
{
    juce::String error;
    std::vector<StagedImportPattern> patterns;
    juce::Array<juce::File> createdPaths;
};

/** Stages every asset and pattern, moves them into place and copies the
    media metadata. Thread: pool. */
void placeImportFiles (const ImportFilesJob& job, ImportFilesResult& result, const std::function<bool()>& stopRequested)
{
    const auto fail = [&] (const juce::String& error)
    {
        removeImportFiles (job.staging, result.createdPaths);
        result.createdPaths.clear();
        result.error = error;
    };

    const auto sourceFolder = job.sourceFile.getParentDirectory();
    juce::String error;
    for (const auto& asset : job.assets)
        if (! stageImportFiles (asset.filePath, asset.categoryFolder, asset.stagedFolder, error, stopRequested))
            return fail (error);

    for (const auto& [patternId, stored] : job.patterns)
    {
        StagedImportPattern staged;
        if (! stagePattern (sourceFolder, patternId, stored, job.staging, job.scratchesHere, staged, error, stopRequested))
            return fail (error);
        result.patterns.push_back (std::move (staged));
    }

    for (const auto& asset : job.assets)
    {
        if (! moveIntoPlace (asset.stagedFolder, asset.finalFolder))
            return fail ("Could not copy imported audio into this project");
        result.createdPaths.add (asset.finalFolder);
    }
    for (const auto& pattern : result.patterns)
    {
        if (entryKindOf (pattern.stagedFolder) != EntryKind::missing && ! moveIntoPlace (pattern.stagedFolder, pattern.finalFolder))
            return fail ("Could not copy imported scratch artifacts into this project");
        if (pattern.finalFolder.exists())
            result.createdPaths.add (pattern.finalFolder);
    }
    if (! copyImportedMetadata (job.assets, job.sourceFile, job.root, error))
        return fail (error);
}

/** The document's part, once the files are in place: the new items and
    patterns in an undo step of their own (or in the explicit group that is
    open), then the answers. Thread: message. */
void finishImport (Services& services, Replies& replies, const ImportFilesJob& job, ImportFilesResult placed)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& project = services.project;
    ImportRollback context { project, replies, job.sourceProjectPath, job.staging, placed.createdPaths, {}, {}, {} };
    if (placed.error.isNotEmpty())
        return rollBackImport (context, placed.error);
    // A project loaded, created or saved elsewhere meanwhile keeps its
    // artefacts in another folder: the files are not this document's.
    if (projectWorkDir (services.currentProjectPath, "samples").getParentDirectory() != job.root)
        return rollBackImport (context, projectChangedError);
    for (const auto& asset : job.assets)
        if (entryKindOf (asset.finalFile) != EntryKind::file)
            return rollBackImport (context, "Could not copy imported audio into this project");

    // The job's completion: a step of its own, or the open group's.
    juce::String failure;
    const auto addToDocument = [&]
    {
        const auto fail = [&failure] (const char* error)
        {
            failure = error;
            return false;
        };
        // The rollback takes back every write from here on, also those of an
        // item that failed halfway.
        context.documentMark = project.markOpenUndoStep();
        for (const auto& asset : job.assets)
        {
            context.addedItemIds.add (asset.newId);
            if (! buildImportedLibraryItem (project, asset))
                return fail ("Could not add an imported library item");
            if (! linkScratchSample (project, asset, placed.patterns))
                return fail ("Could not link an imported scratch sample");
        }
        for (const auto& pattern : placed.patterns)
        {
            context.addedPatternIds.add (pattern.newPatternId);
            if (! project.saveScratchPattern (pattern.patternJson))
                return fail ("Could not add an imported scratch pattern");
        }

        job.staging.deleteRecursively();
        replies.broadcast ("PROJECT_STATE",
                           buildProjectStatePayload (services.currentProjectPath, project, ProjectStateKind::update));
        replies.broadcast ("PROJECT_IMPORT_COMPLETED", buildImportFailurePayload (true, job.sourceProjectPath, {}));
        return true;
    };
    if (! completeJobEdit (project, replies, projectImportUndoLabel, addToDocument))
        return rollBackImport (context, failure);
    logMessage (logInfo, logTag, "PROJECT_IMPORT_ASSETS ok items=" + juce::String ((int) job.assets.size()) + " patterns="
                                     + juce::String ((int) placed.patterns.size()) + " source=" + clientText (job.sourceProjectPath));
}

/** The copies of one import on a pool job. Its completion reaches the
    project through a weak reference, and removes the copies when the project
    has gone (no recipient is named, so that step always runs); the services
    and replies it uses live as long as the app, which ends the pool before
    any of them goes. */
void queueImportFiles (ImportFilesJob job, Services& services, Replies& replies)
{
    // Shared by the work and its failure step, which removes what was made.
    auto result = std::make_shared<ImportFilesResult>();
    PoolJob poolJob;
    poolJob.name = "project-import";
    poolJob.logTag = logTag;
    poolJob.failureText = "PROJECT_IMPORT_ASSETS threw";
    poolJob.work = [job, result, &services, &replies, project = juce::WeakReference<ProjectState> (&services.project)] (
                       const JobContext& context)
    {
        placeImportFiles (job, *result, context.stopCheck());

        // Shut-down: nobody will take the files, so none is left.
        if (context.stopRequested())
            return removeImportFiles (job.staging, result->createdPaths);

        context.deliver ([project, &services, &replies, job, result]() mutable
                         {
                             if (project.get() != nullptr)
                                 finishImport (services, replies, job, std::move (*result));
                             else
                                 removeImportFiles (job.staging, result->createdPaths);
                         });
    };
    poolJob.onFailure = [job, result, &services, &replies, project = juce::WeakReference<ProjectState> (&services.project)] (
                            const JobContext& context)
    {
        removeImportFiles (job.staging, result->createdPaths);
        if (context.stopRequested())
            return;
        context.deliver ([project, &services, &replies, job]
                         {
                             if (project.get() != nullptr)
                                 finishImport (services, replies, job, { stageAudioError, {}, {} });
                         });
    };
    runPoolJob (services.pool, std::move (poolJob));
}

/** What the message thread does once the pool has read an import's source. */
using ImportSourceStep = std::function<void()>;

/** Reads the source on the pool, as a large load is read: a project file may
    be hundreds of megabytes, and the message thread must go on answering
    meanwhile. `whenRead` runs on the pool too, with what was read (nothing,
    and the reader's error, on failure), and returns the step the message
    thread runs; `whenThrown` is that step when the read threw. Nothing of the
    open project is read, so no request needs to wait for it. */
void readImportSourceOnPool (const juce::String& path, Services& services, Replies& replies,
                             std::function<ImportSourceStep (std::optional<ImportSourceProject>, const juce::String&)> whenRead,
                             ImportSourceStep whenThrown)
{
    PoolJob job;
    job.name = "import-source-read";
    job.logTag = logTag;
    job.failureText = "reading the import source " + clientText (path) + " threw";
    job.jumpsTheQueue = true;  // the user waits on it, not behind thousands of peaks
    job.work = [path, whenRead = std::move (whenRead)] (const JobContext& context)
    {
        juce::String error;
        auto source = readImportSourceProject (clientFile (path), error);
        if (context.stopRequested())
            return;
        context.deliver (whenRead (std::move (source), error));
    };
    job.onFailure = [whenThrown = std::move (whenThrown)] (const JobContext& context) { context.deliver (whenThrown); };
    runPoolJob (services.pool, std::move (job), JobRecipients (services.project, replies));
}

/** What an import request asked for. */
struct ImportRequest
{
    juce::String sourcePath;
    juce::StringArray ids;
    juce::String targetProjectPath;  // the open project's path when it was asked for
};

/** The import once its source was read: the checks, then the copies queued. Thread: message. */
void importFromSource (Services& services, Replies& replies, const ImportRequest& request,
                       const std::optional<ImportSourceProject>& source, const juce::String& readError)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& project = services.project;
    const auto& sourcePath = request.sourcePath;
    const auto& ids = request.ids;
    const auto refuse = [&] (const juce::String& error)
    { replies.broadcast ("PROJECT_IMPORT_COMPLETED", buildImportFailurePayload (false, sourcePath, error)); };

    if (! source)
        return refuse (readError);
    // The assets were asked for the project open then; one loaded, created
    // or saved elsewhere while the source was read is another.
    if (services.currentProjectPath != request.targetProjectPath)
        return refuse (projectChangedError);

    const auto sourceFile = clientFile (sourcePath);
    const auto sourceFolder = sourceFile.getParentDirectory();
    std::set<juce::String> patternIds;
    if (const auto refusal = checkImportRequest (*source, ids, sourceFolder, patternIds); refusal.isNotEmpty())
        return refuse (refusal);

    const auto workDir = [&services] (const juce::String& sub) { return projectWorkDir (services.currentProjectPath, sub); };
    ImportRollback context { project, replies, sourcePath, {}, {}, {}, {}, {} };
    // No usable folder for this project's artefacts: nothing can be staged.
    if (workDir ("samples") == juce::File())
        return rollBackImport (context, stageAudioError);
    const auto root = workDir ("samples").getParentDirectory();
    // Marked as this process's: should the process be killed before the
    // folder goes, the next sweep of this project's folders removes it.
    context.staging = root.getChildFile (makeOwnedTemporaryName (".import-staging", {}));

    ImportFilesJob job { sourcePath, sourceFile, root, context.staging, workDir ("scratches"), {}, {} };
    for (const auto& id : ids)
    {
        const auto& asset = source->items.at (id);
        StagedImportAsset staged { asset.json, asset.id, asset.kind, asset.category, asset.filePath, asset.folderPath,
                                   makeImportId(), {}, {}, {} };
        const auto category = categoryHere (asset);
        staged.stagedFolder = context.staging.getChildFile (category).getChildFile (staged.newId);
        staged.finalFolder = workDir (category).getChildFile ("import-" + staged.newId);
        staged.finalFile = staged.finalFolder.getChildFile (juce::File (asset.filePath).getFileName());
        job.assets.push_back (std::move (staged));
    }
    for (const auto& patternId : patternIds)
        job.patterns.emplace (patternId, source->patterns.at (patternId));

    logMessage (logInfo, logTag, "PROJECT_IMPORT_ASSETS copying items=" + juce::String ((int) job.assets.size())
                                     + " source=" + clientText (sourcePath));
    queueImportFiles (std::move (job), services, replies);
}

} // namespace

//==============================================================================
void inspectImportSource (const juce::String& sourceProjectPath, Services& services, Replies& replies)
{
    const auto& path = sourceProjectPath;
    const auto fail = [&] (const juce::String& error)
    { replies.broadcast ("PROJECT_IMPORT_SOURCE_FAILED", buildImportFailurePayload (false, path, error)); };

    if (path == services.currentProjectPath)
        return fail (ownProjectError);

    const auto broadcast = [&replies] (const char* type, juce::var payload) -> ImportSourceStep
    { return [&replies, type, payload] { replies.broadcast (type, payload); }; };
    // The manifest is built on the pool as well: the source may list a great many items.
    readImportSourceOnPool (
        path, services, replies,
        [broadcast, path] (std::optional<ImportSourceProject> source, const juce::String& error)
        {
            if (! source)
                return broadcast ("PROJECT_IMPORT_SOURCE_FAILED", buildImportFailurePayload (false, path, error));
            return broadcast ("PROJECT_IMPORT_SOURCE_MANIFEST", buildImportSourceManifest (path, *source));
        },
        broadcast ("PROJECT_IMPORT_SOURCE_FAILED", buildImportFailurePayload (false, path, "Could not read " + path)));
}

void importProjectAssets (const juce::String& sourceProjectPath, const juce::StringArray& ids, Services& services,
                          Replies& replies)
{
    const auto& path = sourceProjectPath;
    const auto refuse = [&] (const juce::String& error)
    { replies.broadcast ("PROJECT_IMPORT_COMPLETED", buildImportFailurePayload (false, path, error)); };

    if (ids.isEmpty())
        return refuse ("Select at least one asset to import");
    if (path == services.currentProjectPath)
        return refuse (ownProjectError);

    readImportSourceOnPool (
        path, services, replies,
        [&services, &replies, path, ids, target = services.currentProjectPath] (
            std::optional<ImportSourceProject> source, const juce::String& error)
        {
            auto read = std::make_shared<std::optional<ImportSourceProject>> (std::move (source));
            return ImportSourceStep ([&services, &replies, path, ids, target, read, error]
                                     { importFromSource (services, replies, { path, ids, target }, *read, error); });
        },
        [&replies, path]
        { replies.broadcast ("PROJECT_IMPORT_COMPLETED", buildImportFailurePayload (false, path, "Could not read " + path)); });
}

} // namespace quorvalen
