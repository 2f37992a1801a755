#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace quorvalen
{

/** A path the project holds as a file to read; no file for one that is not
    absolute (or empty), which a reader then reports it cannot decode. */
juce::File absoluteFileOrNone (const juce::String& path);

/** Whether a file exists: stat(2) succeeds (following links) and finds
    anything but a folder. Relative and empty paths do not exist. */
bool fileExistsAt (const juce::String& path);

/** Answers fileExistsAt for many paths known in advance, as one batch.

    Thousands of files in one folder (a project's imported audio) would cost a
    path walk each; a folder that holds at least listedFolderMinimum of the
    paths is read once instead, and its plain files answer from the listing.
    Links, entries of unknown type and paths that are not plain
    ("/a/../b", "/a//b") are stat'ed one by one, as is every folder whose
    listing turns out far longer than the paths asked about in it.

    Thread: any, one at a time. */
class FileExistenceBatch
{
public:
    static constexpr int listedFolderMinimum = 64;

    explicit FileExistenceBatch (const juce::StringArray& paths);
    ~FileExistenceBatch();

    bool exists (const juce::String& path);

private:
    struct Folder
    {
        int asked = 0;
        bool listed = false;
        bool listingUsable = false;
        std::unordered_set<std::string> plainFiles;    // regular files and other non-folders
        std::unordered_set<std::string> needingStat;  // links and entries of unknown type
    };

    void list (const std::string& folderPath, Folder& folder);

    std::unordered_map<std::string, Folder> folders;
};

} // namespace quorvalen
