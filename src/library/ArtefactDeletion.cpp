// Deleting artefact files the user discarded, and only those: every path is
// resolved to where it really lies before it may be deleted, because a
// request naming "/project/samples/../song.wav" or a symlink out of an
// artefact folder must not reach the user's own files.
#include "library/ArtefactDeletion.h"

#include "core/Logger.h"
#include "core/Routes.h"
#include "core/Services.h"
#include "engine/preview/PreviewPlayer.h"
#include "project/ProjectWorkDir.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "bridge";

/** The folders a deletion may reach into. "scratch-cache" is the backend's
    own cache, never an item's file. */
constexpr const char* artefactRootNames[] = { "stems", "samples", "channels", "recordings", "scratches" };

/** A path as its names, without the empty ones of "//" or a trailing "/". */
using Components = std::vector<std::string>;

Components splitPath (const std::string& path)
{
    Components components;
    size_t start = 0;
    while (start <= path.size())
    {
        const auto end = std::min (path.find ('/', start), path.size());
        if (end > start)
            components.push_back (path.substr (start, end - start));
        start = end + 1;
    }
    return components;
}

std::string joinPath (const Components& components)
{
    std::string path;
    for (const auto& name : components)
        path += "/" + name;
    return path.empty() ? std::string ("/") : path;
}

bool isDotName (const std::string& name) { return name == "." || name == ".."; }

std::optional<Components> realPathOf (const std::string& path)
{
    char buffer[PATH_MAX];
    if (::realpath (path.c_str(), buffer) == nullptr)
        return std::nullopt;
    return splitPath (buffer);
}

/** Where an absolute folder path really is: symlinks, "." and ".." resolved
    through the deepest part of it that exists, the missing rest appended as
    written. Nothing when that rest holds "." or "..", whose target cannot be
    known before its folders exist. */
std::optional<Components> realFolder (const Components& components)
{
    for (auto existing = components.size();; --existing)
    {
        if (auto real = realPathOf (joinPath (Components (components.begin(), components.begin() + (std::ptrdiff_t) existing))))
        {
            for (auto i = existing; i < components.size(); ++i)
            {
                if (isDotName (components[i]))
                    return std::nullopt;
                real->push_back (components[i]);
            }
            return real;
        }
        if (existing == 0)
            return std::nullopt;
    }
}

/** `inner` lies strictly below `outer`. */
bool isBelow (const Components& inner, const Components& outer)
{
    return inner.size() > outer.size() && std::equal (outer.begin(), outer.end(), inner.begin());
}

/** One requested file at its real place: the resolved folder and the entry
    name in it, kept unresolved so a symlink deletes the link, not its target. */
struct ResolvedEntry
{
    Components folder;
    std::string name;

    Components components() const
    {
        auto all = folder;
        all.push_back (name);
        return all;
    }
    juce::File file() const { return juce::File (juce::String::fromUTF8 (joinPath (components()).c_str())); }
};

std::optional<ResolvedEntry> resolveEntry (const juce::String& absolutePath)
{
    auto components = splitPath (absolutePath.toStdString());
    if (components.empty() || isDotName (components.back()))
        return std::nullopt;

    ResolvedEntry entry;
    entry.name = components.back();
    components.pop_back();
    auto folder = realFolder (components);
    if (! folder)
        return std::nullopt;
    entry.folder = std::move (*folder);
    return entry;
}

/** The root the entry lies below; null when none. A symlink counts only when
    its target lies below a root too. */
const Components* rootHolding (const ResolvedEntry& entry, const std::vector<Components>& roots)
{
    const auto isInside = [&roots] (const Components& path) -> const Components*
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

    struct stat status {};
    if (::lstat (joinPath (components).c_str(), &status) == 0 && S_ISLNK (status.st_mode))
    {
        const auto target = realPathOf (joinPath (components));
        if (! target || isInside (*target) == nullptr)
            return nullptr;
    }
    return root;
}

std::vector<Components> artefactRoots (const juce::String& projectPath)
{
    std::vector<Components> roots;
    for (const auto* name : artefactRootNames)
        if (auto root = realFolder (splitPath (projectWorkDir (projectPath, name).getFullPathName().toStdString())))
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

bool removeFolder (const juce::File& folder)
{
    folder.setReadOnly (false, true);
    return folder.deleteRecursively (false);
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
            if (removeFolder (folder))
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

        if (removeFolder (record.folder))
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
