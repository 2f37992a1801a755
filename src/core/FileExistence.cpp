#include "core/FileExistence.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

namespace quorvalen
{
namespace
{
/** The folder and name of an absolute path with no empty, "." or ".."
    component, whose folder listing can answer for it; false for others. */
bool splitPlainPath (std::string_view path, std::string_view& folder, std::string_view& name)
{
    if (path.size() < 2 || path.front() != '/' || path.back() == '/')
        return false;
    size_t start = 1;
    while (start <= path.size())
    {
        auto end = path.find ('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const auto component = path.substr (start, end - start);
        if (component.empty() || component == "." || component == "..")
            return false;
        start = end + 1;
    }
    const auto slash = path.rfind ('/');
    folder = path.substr (0, slash == 0 ? 1 : slash);
    name = path.substr (slash + 1);
    return true;
}
} // namespace

juce::File absoluteFileOrNone (const juce::String& path)
{
    return juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
}

bool fileExistsAt (const juce::String& path)
{
    if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
        return false;
    // One stat where juce::File::existsAsFile makes two: anything but a folder counts.
    struct stat info {};
    return ::stat (path.toRawUTF8(), &info) == 0 && ! S_ISDIR (info.st_mode);
}

FileExistenceBatch::FileExistenceBatch (const juce::StringArray& paths)
{
    for (const auto& path : paths)
    {
        std::string_view folder, name;
        if (splitPlainPath (path.toRawUTF8(), folder, name))
            ++folders[std::string (folder)].asked;
    }
}

FileExistenceBatch::~FileExistenceBatch() = default;

bool FileExistenceBatch::exists (const juce::String& path)
{
    std::string_view folderPath, name;
    if (! splitPlainPath (path.toRawUTF8(), folderPath, name))
        return fileExistsAt (path);

    const auto found = folders.find (std::string (folderPath));
    if (found == folders.end() || found->second.asked < listedFolderMinimum)
        return fileExistsAt (path);

    auto& folder = found->second;
    if (! folder.listed)
        list (found->first, folder);
    if (! folder.listingUsable)
        return fileExistsAt (path);

    const std::string key (name);
    if (folder.plainFiles.count (key) > 0)
        return true;
    return folder.needingStat.count (key) > 0 && fileExistsAt (path);
}

void FileExistenceBatch::list (const std::string& folderPath, Folder& folder)
{
    folder.listed = true;
    auto* stream = ::opendir (folderPath.c_str());
    if (stream == nullptr)
    {
        // A folder that is not there holds nothing; one that cannot be read
        // may still let its files be looked at one by one.
        folder.listingUsable = errno == ENOENT || errno == ENOTDIR;
        return;
    }

    // Listing a folder of many more files than were asked about costs more
    // than looking at those few.
    const size_t entryLimit = (size_t) folder.asked * 4 + 4096;
    size_t entries = 0;
    folder.listingUsable = true;
    while (const auto* entry = ::readdir (stream))
    {
        if (++entries > entryLimit)
        {
            folder.listingUsable = false;
            break;
        }
        switch (entry->d_type)
        {
            case DT_DIR:
                break;
            case DT_LNK:
            case DT_UNKNOWN:
                folder.needingStat.emplace (entry->d_name);
                break;
            default:
                folder.plainFiles.emplace (entry->d_name);
                break;
        }
    }
    ::closedir (stream);
    if (! folder.listingUsable)
    {
        folder.plainFiles.clear();
        folder.needingStat.clear();
    }
}

} // namespace quorvalen
