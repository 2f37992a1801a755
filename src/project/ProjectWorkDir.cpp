/*
 * Decides which folder a project's artefacts belong in and clears out what is no longer wanted
 * there. An absolute project path selects the project file's own folder, and any other path the
 * shared temporary one. An invalid juce::File stands for an unusable temporary folder and is
 * checked before a child path is built from it.
 */
#include "project/ProjectWorkDir.h"

#include "core/AppFolders.h"
#include "core/FileMoves.h"
#include "core/FoldersInUse.h"
#include "core/Logger.h"
#include "core/OwnedTemporaries.h"

namespace quorvalen
{

juce::File projectTempRoot()
{
    const auto root = temporaryDataFolder();
    if (const auto made = ensurePrivateFolder (root); made.failed())
    {
        logMessage (logError, "project", "temporary artefact folder unusable: " + made.getErrorMessage());
        return {};
    }
    return root;
}

juce::File projectWorkDir (const juce::String& projectPath, const juce::String& sub)
{
    if (juce::File::isAbsolutePath (projectPath))
        return juce::File (projectPath).getParentDirectory().getChildFile (sub);
    const auto root = projectTempRoot();
    // An invalid root is passed on as it is, because a child of an empty path would name a real
    // place elsewhere on the disk.
    return root == juce::File() ? juce::File() : root.getChildFile (sub);
}

namespace
{
void removeAllButFoldersInUse (const juce::File& entry, const FoldersInUse& inUse)
{
    if (inUse.isInUse (entry))
        return;
    // A folder above one in use is emptied selectively instead of removed. With a job writing into
    // "stems/a", "stems" stays, "stems/a" is kept by the check above, and "stems/b" goes.
    if (entryKindOf (entry) == EntryKind::folder && inUse.holdsFolderBelow (entry))
    {
        for (const auto& child : entry.findChildFiles (juce::File::findFilesAndDirectories, false, "*", juce::File::FollowSymlinks::no))
            removeAllButFoldersInUse (child, inUse);
        return;
    }
    removeEntryWithoutFollowing (entry);
}
} // namespace

void removeUnsavedArtefacts (const juce::File& tempRoot, const FoldersInUse& inUse)
{
    // Without this, the folder names below would be looked up from an empty path and something
    // unrelated could be deleted.
    if (tempRoot == juce::File())
        return;
    for (const auto* name : artefactFolderNames)
        removeAllButFoldersInUse (tempRoot.getChildFile (name), inUse);
}

int removeAbandonedProjectTemporaries (const juce::String& projectPath)
{
    // Not projectTempRoot: a sweep must not create the folder it sweeps. A
    // symlink in the place of a folder is never swept through.
    const auto root = juce::File::isAbsolutePath (projectPath) ? juce::File (projectPath).getParentDirectory()
                                                               : temporaryDataFolder();
    if (entryKindOf (root) != EntryKind::folder)
        return 0;
    auto removed = removeAbandonedTemporaries (root);
    for (const auto* name : { "metadata", "covers" })
        removed += removeAbandonedTemporaries (root.getChildFile (name));
    for (const auto* name : artefactFolderNames)
        removed += removeAbandonedTemporaries (root.getChildFile (name), { 1 });
    return removed;
}

} // namespace quorvalen
