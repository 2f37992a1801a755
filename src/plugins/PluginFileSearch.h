#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace juce
{
class AudioPluginFormat;
} // namespace juce

namespace quorvalen
{

/** How far a search for plugin files goes. */
struct PluginSearchLimits
{
    /** Folder levels below a search-path folder. Vendors nest a few; a link
        to "/" or to a home folder leads as deep as the disk goes. */
    int maxDepth = 16;
    /** Folders read in all, over every search-path folder. */
    int maxFolders = 20000;
};

/** What a search found. */
struct PluginSearchResult
{
    /** The plugin files, each by the path it was first reached through. */
    juce::StringArray files;
    int foldersRead = 0;
    /** Folders met but not read: below maxDepth, or past maxFolders. */
    int foldersLeftUnread = 0;
    /** Told to stop before the end: `files` is incomplete. */
    bool stopped = false;
};

/** Called before each folder is read, with the folders read before it. */
using PluginSearchFolderCallback = std::function<void (const juce::File& folder, int foldersRead)>;

/** Finds the plugin files under the folders of `searchPath`, following
    links: every entry `format` might take for a plugin is listed and never
    entered (a VST3 bundle is a folder); every other folder is read. Each
    real folder (device and inode) is read once however many paths lead to
    it, so a link loop, or a link back to a parent, ends the walk instead
    of repeating it. `shouldStop` (may be empty) is asked before each folder.
    Thread: any (the scan thread); `format` is only asked about names. */
PluginSearchResult searchPluginFiles (juce::AudioPluginFormat& format, const juce::FileSearchPath& searchPath,
                                      const std::function<bool()>& shouldStop,
                                      const PluginSearchFolderCallback& onFolder, const PluginSearchLimits& limits = {});

} // namespace quorvalen
