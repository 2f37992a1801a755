#include "core/AppFolders.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvalen
{

namespace
{
/** An XDG base folder: the variable's value, else the folder below home. The
    XDG base-directory rule: a relative value is to be ignored. */
juce::File xdgFolder (const char* variable, const char* belowHome)
{
    const auto value = juce::SystemStats::getEnvironmentVariable (variable, {});
    return juce::File::isAbsolutePath (value)
               ? juce::File (value)
               : juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (belowHome);
}

juce::Result failure (const juce::File& folder, const juce::String& reason)
{
    return juce::Result::fail ("private folder " + folder.getFullPathName() + " " + reason);
}
} // namespace

juce::File userDataFolder()
{
    return xdgFolder ("XDG_DATA_HOME", ".local/share").getChildFile ("Quorvalen");
}

juce::File temporaryDataFolder()
{
    return xdgFolder ("XDG_CACHE_HOME", ".cache").getChildFile ("Quorvalen").getChildFile ("unsaved");
}

juce::Result ensurePrivateFolder (const juce::File& folder)
{
    const auto path = folder.getFullPathName();
    if (::mkdir (path.toRawUTF8(), 0700) != 0 && errno == ENOENT)
    {
        if (! folder.getParentDirectory().createDirectory())
            return failure (folder, "cannot be created: its parent cannot be created");
        ::mkdir (path.toRawUTF8(), 0700);
    }

    // What is there now is checked and changed through one descriptor opened
    // without following a symlink, so nothing can be swapped in between.
    const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        const juce::String error (std::strerror (errno));
        struct stat status {};
        if (::lstat (path.toRawUTF8(), &status) == 0 && S_ISLNK (status.st_mode))
            return failure (folder, "is a symlink");
        if (::lstat (path.toRawUTF8(), &status) == 0 && ! S_ISDIR (status.st_mode))
            return failure (folder, "is not a folder");
        return failure (folder, "cannot be opened: " + error);
    }

    struct stat status {};
    auto result = juce::Result::ok();
    if (::fstat (fd, &status) != 0)
        result = failure (folder, "cannot be inspected: " + juce::String (std::strerror (errno)));
    else if (status.st_uid != ::geteuid())
        result = failure (folder, "belongs to another user (uid " + juce::String ((int) status.st_uid) + ")");
    else if ((status.st_mode & 07777) != 0700 && ::fchmod (fd, 0700) != 0)
        result = failure (folder, "cannot be made private: " + juce::String (std::strerror (errno)));
    ::close (fd);
    return result;
}

} // namespace quorvalen
