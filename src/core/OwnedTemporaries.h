#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <sys/types.h>

namespace quorvalen
{

/** Names of the files and folders the backend writes on the way to their
    final place (a file before its rename, an import's staging folder), and
    their removal once the process that made them is gone.

    Such a name carries its maker's mark after a prefix, ".qv<pid>-<start>-<16
    hex digits>", then ".tmp" for a file and nothing for a folder: the process
    id, the process's start time in clock ticks since boot (so that a process
    that was handed the same id later does not pass for the maker), and random
    digits (so that no two calls, in one process or two, make the same name).
    A process killed while writing leaves such names behind. A sweep removes
    those whose maker no longer runs, and nothing else: work in progress of a
    live process (another backend's included) stays, and a name without the
    mark is never taken for one. Thread: any; sweeps block on disk I/O, so
    not the audio thread. */

/** `prefix` + this process's mark + `suffix` (".tmp" for a file, empty for a folder). */
juce::String makeOwnedTemporaryName (const juce::String& prefix, const juce::String& suffix);

/** What a marked name tells: the prefix it was made with, and its maker. */
struct OwnedTemporaryName
{
    juce::String prefix;
    bool isFile = true;  // ".tmp" after the mark; a folder's name ends with the mark
    pid_t makerPid = 0;
    juce::uint64 makerStartTicks = 0;  // 0 where the system did not tell
};

/** The parts of a name makeOwnedTemporaryName made; nothing for any other name. */
std::optional<OwnedTemporaryName> parseOwnedTemporaryName (const juce::String& name);

/** Whether the process that made the name still runs. A process that cannot
    be examined counts as running. */
bool isMakerRunning (const OwnedTemporaryName& name);

/** Where a sweep looks, and what else it removes. */
struct TemporarySweep
{
    int depth = 0;  // levels of folders below the swept one that are searched too
    // Files an older build named without the mark (a wildcard; empty: none)
    // go once untouched for unmarkedAgeMs: whether their maker runs cannot be known.
    juce::String unmarkedPattern {};
    juce::int64 unmarkedAgeMs = 0;
    // When set (a wildcard), only marked files whose prefix matches, and no
    // marked folder: for a folder the backend shares with the user's files.
    juce::String markedFilePrefixPattern {};
};

/** Removes, in `folder` and `sweep.depth` levels of folders below it, each
    marked file (a regular file) and folder whose maker no longer runs, a
    folder with everything in it; a symlink is never followed, neither into a
    folder nor to a file. A `folder` that is a symlink or missing is left
    alone. Returns how many entries went. */
int removeAbandonedTemporaries (const juce::File& folder, const TemporarySweep& sweep = {});

} // namespace quorvalen
