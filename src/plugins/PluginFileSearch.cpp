/*
 * Walks the folders of a search path depth first and collects the paths the format might accept as
 * plugins. One FolderWalk serves all the roots, so its visited set, folder count and stop flag
 * carry over from each root to the next. A folder has to pass isFirstVisit before read lists its
 * matches and descends into its other folders. A stop request ends the whole walk, while a limit
 * only skips folders and counts them.
 */
#include "plugins/PluginFileSearch.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <set>
#include <sys/stat.h>
#include <utility>

namespace quorvalen
{
namespace
{
class FolderWalk
{
public:
    FolderWalk (juce::AudioPluginFormat& formatToAsk, const std::function<bool()>& stopQuery,
                const PluginSearchFolderCallback& folderCallback, const PluginSearchLimits& searchLimits)
        : format (formatToAsk), shouldStop (stopQuery), onFolder (folderCallback), limits (searchLimits)
    {
    }

    void walkFrom (const juce::File& root)
    {
        if (isFirstVisit (root))
            read (root, 0);
    }

    PluginSearchResult result;

private:
    /** True once for each real folder; false for anything else. stat, not
        lstat: a link to a folder is followed, and then counts as that folder. */
    bool isFirstVisit (const juce::File& folder)
    {
        struct stat status {};
        if (::stat (folder.getFullPathName().toRawUTF8(), &status) != 0 || ! S_ISDIR (status.st_mode))
            return false;
        return visited.insert ({ status.st_dev, status.st_ino }).second;
    }

    void read (const juce::File& folder, int depth)
    {
        if (result.stopped || (shouldStop && shouldStop()))
        {
            result.stopped = true;
            return;
        }
        // Past the cap the walk goes on, only counting. With maxFolders 2 and a root holding three
        // empty folders, the root and one folder are read and the other two are counted here.
        if (result.foldersRead >= limits.maxFolders)
        {
            ++result.foldersLeftUnread;
            return;
        }
        if (onFolder)
            onFolder (folder, result.foldersRead);
        ++result.foldersRead;

        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories))
        {
            const auto file = entry.getFile();
            const auto path = file.getFullPathName();
            if (format.fileMightContainThisPluginType (path))
            {
                result.files.add (path);
                continue;
            }
            if (! entry.isDirectory())
                continue;
            // Before it is marked: a folder too deep on this path may be met
            // again, higher up, on another.
            if (depth + 1 > limits.maxDepth)
            {
                // With maxDepth 16 and roots at depth 0, a folder at depth 16 is still read, but
                // its subfolders end here.
                ++result.foldersLeftUnread;
                continue;
            }
            if (isFirstVisit (file))
                read (file, depth + 1);
            // Each level has to return too, or the parent folders would go on adding files after
            // the stop.
            if (result.stopped)
                return;
        }
    }

    // These refer to the caller's objects, which must outlive the walk.
    juce::AudioPluginFormat& format;
    const std::function<bool()>& shouldStop;
    const PluginSearchFolderCallback& onFolder;
    const PluginSearchLimits& limits;
    std::set<std::pair<dev_t, ino_t>> visited;
};
} // namespace

PluginSearchResult searchPluginFiles (juce::AudioPluginFormat& format, const juce::FileSearchPath& searchPath,
                                      const std::function<bool()>& shouldStop,
                                      const PluginSearchFolderCallback& onFolder, const PluginSearchLimits& limits)
{
    FolderWalk walk (format, shouldStop, onFolder, limits);
    for (int i = 0; i < searchPath.getNumPaths() && ! walk.result.stopped; ++i)
        walk.walkFrom (searchPath[i]);
    // A member is not moved implicitly on return, so without std::move the file list would be
    // copied.
    return std::move (walk.result);
}

} // namespace quorvalen
