// Deleting artefact files the user discarded, and only those: every path is
// resolved to where it really lies before it may be deleted, because a
// request naming "/project/samples/../song.wav" or a symlink out of an
// artefact folder must not reach the user's own files.
#include "library/ArtefactDeletion.h"

#include "core/FileMoves.h"
#include "core/Logger.h"
#include "core/RealPaths.h"
#include "core/Routes.h"
#include "core/Services.h"
#include "engine/preview/PreviewPlayer.h"
#include "project/ProjectWorkDir.h"

#include <algorithm>
#include <map>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "bridge";

/** The root the entry lies below; null when none. A symlink counts only when
    its target lies below a root too. */
const PathComponents* rootHolding (const ResolvedEntry& entry, const std::vector<PathComponents>& roots)
{
    const auto isInside = [&roots] (const PathComponents& path) -> const PathComponents*
    {
        for (const auto& root : roots)
            if (isBelow (path, root))
                return &root;
        return nullptr;
    };

    const auto components = entry.components();
    const auto* root = isInside (components);
    if (root == nullptr)
        return nullptr;

    if (isSymlink (entry.file()))
    {
        const auto target = realPathOf (joinPath (components));
        if (! target || isInside (*target) == nullptr)
            return nullptr;
    }
    return root;
}

std::vector<PathComponents> artefactRoots (const juce::String& projectPath)
{
    // An unusable temporary folder gives no work folder at all, and so no
    // root: its empty path would otherwise resolve to "/".
    std::vector<PathComponents> roots;
    for (const auto* name : artefactFolderNames)
        if (const auto folder = projectWorkDir (projectPath, name); folder != juce::File())
            if (auto root = realFolder (splitPath (folder.getFullPathName().toStdString())))
                roots.push_back (std::move (*root));
    return roots;
}

/** Direct entries of the folder whose names are not among `ownNames`, hidden ones included. */
int countForeignEntries (const juce::File& folder, const juce::StringArray& ownNames)
{
    int foreign = 0;
    for (const auto& child : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*",
                                                    juce::File::FollowSymlinks::no))
        if (! ownNames.contains (child.getFileName()))
            ++foreign;
    return foreign;
}

bool isAbsolutePosixPath (const juce::String& path) { return path.startsWithChar ('/'); }
} // namespace

//==============================================================================
void handleLibraryDeleteArtifacts (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto* paths = request.payload.getProperty ("paths", {}).getArray();
    if (paths == nullptr)
        return logMessage (logWarn, logTag, "LIBRARY_DELETE_ARTIFACTS missing 'paths' array; ignored");
    if (paths->isEmpty())
        return;

    const auto roots = artefactRoots (request.services.currentProjectPath);
    int deleted = 0, pruned = 0;
    // Folder path to the names the request gives inside it, folders in order.
    std::map<juce::String, juce::StringArray> groups;

    for (const auto& element : *paths)
    {
        if (! element.isString() || ! isAbsolutePosixPath (element.toString()))
            continue;

        const auto path = element.toString();
        const auto entry = resolveEntry (path);
        const auto* root = entry ? rootHolding (*entry, roots) : nullptr;
        if (root == nullptr)
        {
            logMessage (logWarn, logTag, "LIBRARY_DELETE_ARTIFACTS refusing path outside artifact roots: " + clientText (path));
            continue;
        }

        const auto file = entry->file();
        request.services.preview.releaseReader (juce::File (path));
        request.services.preview.releaseReader (file);

        // A file in a run's own folder (a stem in its separation's folder) waits:
        // the folder may go as a whole once every name in it is known.
        if (entry->folder.size() == root->size() + 1)
        {
            groups[file.getParentDirectory().getFullPathName()].addIfNotAlreadyThere (file.getFileName());
            continue;
        }

        if (file.deleteFile())
            ++deleted;
        else if (file.exists())
            logMessage (logWarn, logTag, "LIBRARY_DELETE_ARTIFACTS could not delete " + clientText (path));
    }

    for (const auto& [folderPath, names] : groups)
    {
        const juce::File folder (folderPath);
        if (! folder.isDirectory())
        {
            ++pruned;
            continue;
        }

        const auto foreign = countForeignEntries (folder, names);
        logMessage (logInfo, logTag, "LIBRARY_DELETE_ARTIFACTS folder='" + folderPath + "' ours=" + juce::String (names.size())
                                         + " foreign=" + juce::String (foreign));

        if (foreign == 0)
        {
            deleted += names.size();
            // A symlink in the run's folder, at any depth, goes itself: what it
            // points to may be anywhere and is neither removed nor made writable.
            if (removeEntryWithoutFollowing (folder))
                ++pruned;
            else
                DeferredFolderPruner::getInstance()->schedule (folder, names);
            continue;
        }

        for (const auto& name : names)
            if (folder.getChildFile (name).deleteFile())
                ++deleted;
    }

    logMessage (logInfo, logTag, "recv LIBRARY_DELETE_ARTIFACTS deleted=" + juce::String (deleted)
                                     + " prunedFolders=" + juce::String (pruned));
}

//==============================================================================
JUCE_IMPLEMENT_SINGLETON (DeferredFolderPruner)

DeferredFolderPruner::~DeferredFolderPruner()
{
    stopTimer();
    clearSingletonInstance();
}

void DeferredFolderPruner::schedule (const juce::File& folder, const juce::StringArray& ownNames)
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto record = std::find_if (pending.begin(), pending.end(), [&folder] (const PendingFolder& p) { return p.folder == folder; });
    if (record == pending.end())
    {
        pending.push_back ({ folder, ownNames, 0 });
    }
    else
    {
        record->ownNames.addArray (ownNames);
        record->ownNames.removeDuplicates (false);
        record->attempts = 0;
    }

    if (! isTimerRunning())
        startTimer (retryIntervalMs);
}

bool DeferredFolderPruner::isPending (const juce::File& folder) const
{
    return std::any_of (pending.begin(), pending.end(), [&folder] (const PendingFolder& p) { return p.folder == folder; });
}

void DeferredFolderPruner::timerCallback()
{
    for (auto i = (int) pending.size(); --i >= 0;)
    {
        auto& record = pending[(size_t) i];
        const auto drop = [this, i] { pending.erase (pending.begin() + i); };

        if (! record.folder.isDirectory())
        {
            drop();
            continue;
        }

        if (countForeignEntries (record.folder, record.ownNames) > 0)
        {
            logMessage (logWarn, logTag, "LIBRARY_DELETE_ARTIFACTS folder gained a foreign file; keeping: " + record.folder.getFullPathName());
            drop();
            continue;
        }

        if (removeEntryWithoutFollowing (record.folder))
        {
            logMessage (logInfo, logTag, "LIBRARY_DELETE_ARTIFACTS removed folder on retry: " + record.folder.getFullPathName());
            drop();
        }
        else if (++record.attempts >= maxAttempts)
        {
            logMessage (logWarn, logTag, "LIBRARY_DELETE_ARTIFACTS gave up removing folder: " + record.folder.getFullPathName());
            drop();
        }
    }

    if (pending.empty())
        stopTimer();
}

} // namespace quorvalen
