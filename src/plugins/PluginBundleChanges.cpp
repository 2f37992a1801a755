/*
 * Decides whether a plugin bundle on disk is newer than the last look at it, and gets it examined
 * again if so. bundleChangedSince walks the folder and stops at the first entry that is too new or
 * cannot be read. markChangedBundlesForRescan asks it about the known descriptions whose path is
 * an absolute one to a folder, and writes a cleared module time back into the list.
 */
#include "plugins/PluginBundleChanges.h"

#include "core/Logger.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <dirent.h>
#include <sys/stat.h>

#include <vector>

namespace quorvalen
{
namespace
{
juce::int64 millisecondsOf (const timespec& time)
{
    // Rounds down to the millisecond: 5 s and 1999999 ns give 5001. Widening before the
    // multiplication keeps the product in 64 bits.
    return (juce::int64) time.tv_sec * 1000 + (juce::int64) (time.tv_nsec / 1000000);
}

juce::int64 newestChangeMs (const struct stat& info)
{
    return std::max (millisecondsOf (info.st_mtim), millisecondsOf (info.st_ctim));
}
} // namespace

bool bundleChangedSince (const juce::File& bundle, juce::Time examined)
{
    const auto examinedMs = examined.toMilliseconds();
    const auto root = bundle.getFullPathName().toStdString();
    struct stat info {};
    if (::stat (root.c_str(), &info) != 0 || ! S_ISDIR (info.st_mode))
        return true;
    if (newestChangeMs (info) > examinedMs)
        return true;

    // Depth first over an explicit list of folders still to read: no
    // recursion for a hostile depth, and lstat so a link is an entry, never a way out.
    std::vector<std::string> folders { root };
    int entries = 0;
    while (! folders.empty())
    {
        const auto folder = std::move (folders.back());
        folders.pop_back();
        DIR* directory = ::opendir (folder.c_str());
        if (directory == nullptr)
            return true;

        bool changed = false;
        while (const auto* entry = ::readdir (directory))
        {
            const std::string name (entry->d_name);
            if (name == "." || name == "..")
                continue;
            const auto path = folder + "/" + name;
            // The order matters: info holds this entry's times only once lstat has succeeded.
            // Breaking out, rather than returning, lets the folder be closed first.
            if (++entries > maxBundleEntries || ::lstat (path.c_str(), &info) != 0 || newestChangeMs (info) > examinedMs)
            {
                changed = true;
                break;
            }
            if (S_ISDIR (info.st_mode))
                folders.push_back (path);
        }
        ::closedir (directory);
        if (changed)
            return true;
    }
    return false;
}

int markChangedBundlesForRescan (juce::KnownPluginList& list)
{
    int marked = 0;
    // getTypes returns a copy, so the list may change inside the loop, and an edited description
    // counts only once addType puts it back.
    for (auto type : list.getTypes())
    {
        if (! juce::File::isAbsolutePath (type.fileOrIdentifier))
            continue;
        const juce::File bundle (type.fileOrIdentifier);
        if (! bundle.isDirectory() || ! bundleChangedSince (bundle, type.lastInfoUpdateTime))
            continue;

        type.lastFileModTime = juce::Time();
        list.addType (type);  // replaces the description it duplicates
        ++marked;
        logMessage (logInfo, "plugins", "examining " + type.name + " again: its bundle changed (" + type.fileOrIdentifier + ")");
    }
    return marked;
}

} // namespace quorvalen
