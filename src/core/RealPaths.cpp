/*
 * Resolves paths against the file system and compares them as lists of names, so containment is
 * not decided by a shared text prefix. realpath answers only for a path that exists: resolveEntry
 * therefore goes through realFolder, which falls back to the nearest existing ancestor, while
 * realRegularFileBelow needs both of its paths to exist. Nothing is cached or held open, so each
 * answer describes the disk at the moment of the call.
 */
#include "core/RealPaths.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace quorvalen
{
namespace
{
bool isDotName (const std::string& name) { return name == "." || name == ".."; }
} // namespace

std::optional<PathComponents> realPathOf (const std::string& path)
{
    char buffer[PATH_MAX];
    if (::realpath (path.c_str(), buffer) == nullptr)
        return std::nullopt;
    return splitPath (buffer);
}

PathComponents splitPath (const std::string& path)
{
    PathComponents components;
    size_t start = 0;
    while (start <= path.size())
    {
        // Without a further slash, find gives npos and min turns it into the end of the text, so
        // the last name is taken too. "/a//b" yields "a" and "b"; the empty runs fail the test
        // below.
        const auto end = std::min (path.find ('/', start), path.size());
        if (end > start)
            components.push_back (path.substr (start, end - start));
        start = end + 1;
    }
    return components;
}

std::string joinPath (const PathComponents& components)
{
    std::string path;
    for (const auto& name : components)
        path += "/" + name;
    return path.empty() ? std::string ("/") : path;
}

std::optional<PathComponents> realFolder (const PathComponents& components)
{
    // Tries the whole path first, then one name fewer each time. With "/a/b" a link to "/c" and
    // nothing below it, "/a/b/new/x" fails at 4 and 3 names, resolves to "/c" at 2, and becomes
    // "/c/new/x". The count is unsigned, so the check for 0 must come before the decrement.
    for (auto existing = components.size();; --existing)
    {
        if (auto real = realPathOf (joinPath (PathComponents (components.begin(), components.begin() + (std::ptrdiff_t) existing))))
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

bool isBelow (const PathComponents& inner, const PathComponents& outer)
{
    // The size test comes first because std::equal reads as many names from inner as outer has; it
    // also makes a folder not lie below itself.
    return inner.size() > outer.size() && std::equal (outer.begin(), outer.end(), inner.begin());
}

PathComponents ResolvedEntry::components() const
{
    auto all = folder;
    all.push_back (name);
    return all;
}

juce::File ResolvedEntry::file() const { return juce::File (juce::String::fromUTF8 (path().c_str())); }

std::optional<ResolvedEntry> resolveEntry (const juce::String& absolutePath)
{
    auto components = splitPath (absolutePath.toStdString());
    // "/" and the empty path have no last name to serve as the entry.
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

bool isSymlink (const juce::File& path)
{
    struct stat status {};
    // lstat describes the link itself where stat would describe its target; a path that cannot be
    // examined counts as no symlink.
    return ::lstat (path.getFullPathName().toRawUTF8(), &status) == 0 && S_ISLNK (status.st_mode);
}

std::optional<juce::File> realRegularFileBelow (const juce::File& path, const juce::File& folder)
{
    if (path == juce::File() || folder == juce::File())
        return std::nullopt;
    // Both sides are resolved, since a folder itself reached through a link would otherwise not
    // match the start of the file's real path.
    const auto real = realPathOf (path.getFullPathName().toStdString());
    const auto realFolder = realPathOf (folder.getFullPathName().toStdString());
    if (! real || ! realFolder || ! isBelow (*real, *realFolder))
        return std::nullopt;
    const auto resolved = joinPath (*real);
    struct stat status {};
    if (::stat (resolved.c_str(), &status) != 0 || ! S_ISREG (status.st_mode))
        return std::nullopt;
    return juce::File (juce::String::fromUTF8 (resolved.c_str()));
}

} // namespace quorvalen
