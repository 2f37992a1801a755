/*
 * Makes, recognises and sweeps temporary names that carry the mark of the process that made them.
 * The mark joins the process id with the start time read from /proc, and parsing splits a name
 * back into these parts. A sweep asks of each entry whether its maker still runs and removes it
 * only when the answer is no; unmarked files can go by pattern and age instead. Wherever the start
 * time is unknown, the maker counts as running, so doubt keeps the entry.
 */
#include "core/OwnedTemporaries.h"

#include "core/FileMoves.h"
#include "core/Logger.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "file";
constexpr const char* markStart = ".qv";
constexpr const char* fileSuffix = ".tmp";
constexpr int randomDigitCount = 16;
// Field 22 of /proc/<pid>/stat, counted from the first field after the
// command name's closing parenthesis (field 3).
constexpr int startTimeFieldAfterName = 22 - 3;

/** When the process started, in clock ticks since boot; nothing when the
    system does not tell (no /proc, another user's process hidden). */
std::optional<juce::uint64> processStartTicks (pid_t pid)
{
    const auto path = "/proc/" + std::to_string (pid) + "/stat";
    const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buffer[1024];
    const auto got = ::read (fd, buffer, sizeof (buffer) - 1);
    ::close (fd);
    if (got <= 0)
        return std::nullopt;
    const std::string text (buffer, (size_t) got);

    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    const auto nameEnd = text.rfind (')');
    if (nameEnd == std::string::npos)
        return std::nullopt;
    size_t position = nameEnd + 1;
    // Index 0 is field 3, the process state, so index 19 is field 22. In "42 (a b) S 1 ..." the
    // search starts after the parenthesis, index 0 reads "S" and index 1 reads "1".
    for (int field = 0; field <= startTimeFieldAfterName; ++field)
    {
        const auto start = text.find_first_not_of (' ', position);
        if (start == std::string::npos)
            return std::nullopt;
        position = text.find (' ', start);
        if (field == startTimeFieldAfterName)
        {
            const auto digits = text.substr (start, position == std::string::npos ? std::string::npos : position - start);
            // std::stoull throws on text that holds no number, so anything but digits is turned
            // away first.
            if (digits.empty() || digits.find_first_not_of ("0123456789") != std::string::npos)
                return std::nullopt;
            return (juce::uint64) std::stoull (digits);
        }
        if (position == std::string::npos)
            return std::nullopt;
    }
    return std::nullopt;
}

/** "<pid>-<start>" of this process, taken once. */
const juce::String& ownMark()
{
    static const juce::String mark = [] {
        const auto pid = ::getpid();
        // A start time that cannot be read is written as 0, which isMakerRunning takes as unknown.
        return juce::String (pid) + "-" + juce::String (processStartTicks (pid).value_or (0));
    }();
    return mark;
}

bool isDecimal (const juce::String& text) { return text.isNotEmpty() && text.containsOnly ("0123456789"); }

/** Untouched for longer than `ageMs`, judged by the entry itself (never a link's target). */
bool isUntouchedFor (const juce::File& entry, juce::int64 ageMs)
{
    struct stat status {};
    if (::lstat (entry.getFullPathName().toRawUTF8(), &status) != 0)
        return false;
    // Whole milliseconds: 5 s and 250000000 ns give 5250.
    const auto modifiedMs = (juce::int64) status.st_mtim.tv_sec * 1000 + status.st_mtim.tv_nsec / 1000000;
    return juce::Time::currentTimeMillis() - modifiedMs > ageMs;
}

bool isAbandoned (const juce::File& entry, EntryKind kind, const TemporarySweep& sweep)
{
    const auto name = entry.getFileName();
    // A marked name is judged here for good and never falls through to the unmarked pattern,
    // however old it is. The entry must also be what its name says: a folder whose marked name
    // ends in ".tmp" stays.
    if (const auto owned = parseOwnedTemporaryName (name))
        return (owned->isFile ? kind == EntryKind::file : kind == EntryKind::folder)
               && (sweep.markedFilePrefixPattern.isEmpty()
                   || (owned->isFile && owned->prefix.matchesWildcard (sweep.markedFilePrefixPattern, false)))
               && ! isMakerRunning (*owned);
    return kind == EntryKind::file && sweep.unmarkedPattern.isNotEmpty()
           && name.matchesWildcard (sweep.unmarkedPattern, false) && isUntouchedFor (entry, sweep.unmarkedAgeMs);
}
} // namespace

juce::String makeOwnedTemporaryName (const juce::String& prefix, const juce::String& suffix)
{
    // Lower case matters: parseOwnedTemporaryName accepts only the digits 0-9 and a-f.
    const auto random = juce::Uuid().toString().toLowerCase().substring (0, randomDigitCount);
    return prefix + markStart + ownMark() + "-" + random + suffix;
}

std::optional<OwnedTemporaryName> parseOwnedTemporaryName (const juce::String& name)
{
    OwnedTemporaryName parsed;
    auto body = name;
    parsed.isFile = body.endsWith (fileSuffix);
    if (parsed.isFile)
        body = body.dropLastCharacters ((int) std::strlen (fileSuffix));

    // The last mark counts, so a prefix may hold the same text:
    // "a.qv.qv12-34-0123456789abcdef.tmp" has the prefix "a.qv", process id 12 and start 34. An
    // index of 0 would leave the prefix empty and is refused like a missing mark.
    const auto markAt = body.lastIndexOf (markStart);
    if (markAt <= 0)
        return std::nullopt;
    juce::StringArray parts;
    parts.addTokens (body.substring (markAt + (int) std::strlen (markStart)), "-", {});
    if (parts.size() != 3 || ! isDecimal (parts[0]) || ! isDecimal (parts[1]) || parts[2].length() != randomDigitCount
        || ! parts[2].containsOnly ("0123456789abcdef"))
        return std::nullopt;

    parsed.prefix = body.substring (0, markAt);
    parsed.makerPid = (pid_t) parts[0].getLargeIntValue();
    parsed.makerStartTicks = (juce::uint64) parts[1].getLargeIntValue();
    // The id must read back as the same text. "007" becomes 7 and is refused, and so is a number
    // too large for pid_t, which could otherwise point at an unrelated process.
    if (parsed.makerPid <= 0 || juce::String ((juce::int64) parsed.makerPid) != parts[0])
        return std::nullopt;
    return parsed;
}

bool isMakerRunning (const OwnedTemporaryName& name)
{
    // The process's own id with another start time means a leftover from an earlier process that
    // had the same id, so it counts as gone.
    if (name.makerPid == ::getpid())
        return juce::String (name.makerPid) + "-" + juce::String (name.makerStartTicks) == ownMark();
    // Signal 0 delivers nothing and only tests for the process. Only ESRCH proves it gone; a
    // refusal for lack of permission means it exists.
    if (::kill (name.makerPid, 0) != 0 && errno == ESRCH)
        return false;
    // A process has this id; it is the maker unless it started at another time.
    const auto startTicks = processStartTicks (name.makerPid);
    return ! startTicks || name.makerStartTicks == 0 || *startTicks == name.makerStartTicks;
}

int removeAbandonedTemporaries (const juce::File& folder, const TemporarySweep& sweep)
{
    if (entryKindOf (folder) != EntryKind::folder)
        return 0;

    int removed = 0;
    for (const auto& entry : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*",
                                                    juce::File::FollowSymlinks::no))
    {
        const auto kind = entryKindOf (entry);
        if (isAbandoned (entry, kind, sweep))
        {
            if (removeEntryWithoutFollowing (entry))
            {
                ++removed;
                logMessage (logInfo, logTag, "removed abandoned temporary " + entry.getFullPathName());
            }
            else
            {
                logMessage (logWarn, logTag, "could not remove abandoned temporary " + entry.getFullPathName());
            }
        }
        else if (kind == EntryKind::folder && sweep.depth > 0)
        {
            // The depth is lowered in a copy, so sibling folders are each searched equally deep:
            // depth 1 covers the swept folder and the folders directly in it. An abandoned folder
            // is never searched, even when its removal failed.
            auto below = sweep;
            --below.depth;
            removed += removeAbandonedTemporaries (entry, below);
        }
    }
    return removed;
}

} // namespace quorvalen
