/*
 * Moves a project's artefact files from the temporary root to the folder of its project file and
 * makes the document name them there. migrateTempArtifacts first takes the clips out of the
 * engine, then lets moveTempArtefacts move one artefact folder after another into a shared report.
 * The moved pairs in that report become a lookup from old real location to new path, through which
 * the document's paths are rewritten, and the engine is rebuilt from the result. Folders left
 * empty are only noted in the returned migration; removeEmptiedTempFolders deletes them in a
 * separate, later call.
 */
#include "project/TempArtefactMigration.h"

#include "core/FileMoves.h"
#include "core/FoldersInUse.h"
#include "core/Logger.h"
#include "core/LongJobs.h"
#include "core/RealPaths.h"
#include "core/Services.h"
#include "engine/clips/ClipPlayer.h"
#include "engine/transport/Transport.h"
#include "project/ProjectEngineSync.h"
#include "project/ProjectState.h"
#include "project/ProjectWorkDir.h"

#include <map>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "project";

/** The real location of an entry, the key a moved file and a document path
    are matched by however either spells it. Empty when it cannot be known. */
std::string realEntryPath (const juce::String& path)
{
    const auto entry = resolveEntry (path);
    return entry ? entry->path() : std::string();
}

bool isSameOrBelow (const juce::File& inner, const juce::File& outer)
{
    const auto realInner = realFolder (splitPath (inner.getFullPathName().toStdString()));
    const auto realOuter = realFolder (splitPath (outer.getFullPathName().toStdString()));
    // A folder that cannot be resolved counts as inside, so the caller moves nothing when it
    // cannot tell the two apart.
    return ! realInner || ! realOuter || *realInner == *realOuter || isBelow (*realInner, *realOuter);
}

bool hasArtefactFolder (const juce::File& tempRoot)
{
    // A root that holds nothing but symlinks under these names does not count, so it causes no
    // engine teardown for a move that would skip them all.
    for (const auto* name : artefactFolderNames)
        if (const auto folder = tempRoot.getChildFile (name); folder.isDirectory() && ! isSymlink (folder))
            return true;
    return false;
}

int rewriteMovedPaths (ProjectState& project, const std::vector<std::pair<juce::File, juce::File>>& moved)
{
    // Sources that cannot be resolved are left out, so the empty string is never a key. That
    // matters for the lookup below: a document path that cannot be resolved also yields an empty
    // string, and must not match some moved file.
    std::map<std::string, juce::String> newPlace;
    for (const auto& [from, to] : moved)
        if (const auto key = realEntryPath (from.getFullPathName()); ! key.empty())
            newPlace[key] = to.getFullPathName();
    if (newPlace.empty())
        return 0;

    return project.rewritePaths ([&newPlace] (const juce::String& value)
    {
        const auto found = newPlace.find (realEntryPath (value));
        return found != newPlace.end() ? found->second : juce::String();
    });
}
} // namespace

TempArtefactMigration moveTempArtefacts (const juce::File& tempRoot, const juce::File& projectFolder, ProjectState& project,
                                         const FoldersInUse* inUse)
{
    JUCE_ASSERT_MESSAGE_THREAD

    TempArtefactMigration migration;
    // Checked before anything is touched, since the move would otherwise put the folders into the
    // tree it is emptying. The result returned here has all its counts at 0.
    if (isSameOrBelow (projectFolder, tempRoot))
    {
        logMessage (logWarn, logTag, "project folder lies inside the temporary artifact folder, or cannot be resolved; "
                                     "nothing migrated: " + projectFolder.getFullPathName());
        return migration;
    }

    FolderMoveReport report;
    for (const auto* name : artefactFolderNames)
    {
        const auto source = tempRoot.getChildFile (name);
        // The link test comes before isDirectory because a link to a folder passes that one too. A
        // link counts as one failed entry.
        if (isSymlink (source))
        {
            logMessage (logWarn, logTag, "temp artifact folder is a symlink; left in place: " + source.getFullPathName());
            ++migration.failedEntries;
            continue;
        }
        if (! source.isDirectory())
            continue;

        // The report grows over all folders, so the sizes from before the move mark off this
        // folder's share. With 2 failures before and 5 after, entries 2 to 4 are logged and 3 are
        // added to failedEntries.
        const auto failuresBefore = report.failures.size();
        const auto keptBefore = report.keptInPlace.size();
        const auto isInUse = [inUse] (const juce::File& entry) { return inUse != nullptr && inUse->isInUse (entry); };
        if (moveDirectoryContents (source, projectFolder.getChildFile (name), report, isInUse))
        {
            // A folder a job still writes into stays, and so do the folders above it.
            if (report.keptInPlace.size() == keptBefore)
                migration.emptiedFolders.add (source);
            continue;
        }
        logMessage (logWarn, logTag, "temp artifact move incomplete for " + juce::String (name));
        for (int i = failuresBefore; i < report.failures.size(); ++i)
            logMessage (logWarn, logTag, "  " + report.failures[i]);
        migration.failedEntries += report.failures.size() - failuresBefore;
    }

    migration.movedFiles = (int) report.moved.size();
    // Runs once for all folders, also after a partial failure: the files that did move need their
    // new paths even when others stayed behind.
    migration.rewrittenPaths = rewriteMovedPaths (project, report.moved);
    return migration;
}

TempArtefactMigration migrateTempArtifacts (const juce::String& projectPath, Services& services)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto tempRoot = projectTempRoot();
    // Everything that makes the migration pointless is tested before the transport stops, so a
    // save with nothing to move does not interrupt playback or empty the engine.
    if (tempRoot == juce::File() || ! juce::File::isAbsolutePath (projectPath) || ! hasArtefactFolder (tempRoot))
        return {};

    // The engine's clips go before their files move and come back from the
    // rewritten document, so none keeps reading a file under its old name.
    services.transport.stop();
    // A rebuild still under way is cancelled before the clips are removed, so it cannot add clips
    // again while their files move.
    cancelEngineRebuild();
    services.clips.removeClips (collectClipIds (services.project));  // a rebuild cut short never added some

    // Whatever this call reports, the rebuild below has to follow, because the clips have already
    // left the engine.
    auto migration = moveTempArtefacts (tempRoot, juce::File (projectPath).getParentDirectory(), services.project,
                                        &services.longJobs.foldersInUse());
    // Only paths changed: transitions the document stores stay as they are.
    rebuildEngineFromProject (services, InvalidTransitions::keep);

    logMessage (logInfo, logTag, "migrated temp artifacts into project dir; rewrote " + juce::String (migration.rewrittenPaths)
                                     + " path(s)");
    return migration;
}

void removeEmptiedTempFolders (const TempArtefactMigration& migration)
{
    JUCE_ASSERT_MESSAGE_THREAD

    for (const auto& folder : migration.emptiedFolders)
        removeEmptyFolders (folder);
}

} // namespace quorvalen
