#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvalen
{

/** Where a path really lies, for code that must not be led out of a folder by
    a symlink or "..": a path is handled as its names, compared one by one and
    letter case included, so "/a/samples-old" is not below "/a/samples" and
    "Samples" is not "samples". Thread: any (file system calls, not the audio
    thread). */

/** A path as its names, without the empty ones of "//" or a trailing "/". */
using PathComponents = std::vector<std::string>;

PathComponents splitPath (const std::string& path);
/** The absolute path of the names ("/" for none). */
std::string joinPath (const PathComponents& components);

/** Where an existing path really is, every symlink, "." and ".." resolved. */
std::optional<PathComponents> realPathOf (const std::string& path);

/** Where an absolute folder path really is: symlinks, "." and ".." resolved
    through the deepest part of it that exists, the missing rest appended as
    written. Nothing when that rest holds "." or "..", whose target cannot be
    known before its folders exist. */
std::optional<PathComponents> realFolder (const PathComponents& components);

/** `inner` lies strictly below `outer`. */
bool isBelow (const PathComponents& inner, const PathComponents& outer);

/** One entry at its real place: the resolved folder and the entry name in
    it, kept unresolved, so that a symlink stands for the link, not its target. */
struct ResolvedEntry
{
    PathComponents folder;
    std::string name;

    PathComponents components() const;
    std::string path() const { return joinPath (components()); }
    juce::File file() const;
};

/** The entry an absolute path names; nothing for a path ending in "." or "..",
    or whose folder cannot be resolved. */
std::optional<ResolvedEntry> resolveEntry (const juce::String& absolutePath);

/** The path names a symlink itself (never followed). */
bool isSymlink (const juce::File& path);

/** The regular file `path` really is (symlinks, "." and ".." resolved), when
    that lies below where `folder` really is; nothing when a link or ".." leads
    out of the folder, or it is no regular file. */
std::optional<juce::File> realRegularFileBelow (const juce::File& path, const juce::File& folder);

} // namespace quorvalen
