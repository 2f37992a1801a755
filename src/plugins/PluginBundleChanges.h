#pragma once

#include <juce_core/juce_core.h>

namespace juce
{
class KnownPluginList;
}

namespace quorvalen
{

/** Entries a bundle may hold before its walk gives up and calls it changed:
    an answer we cannot vouch for costs one more examination, never a stale
    listing. */
constexpr int maxBundleEntries = 20000;

/** Whether anything in the bundle folder (the folder itself, every file and
    folder in it) was written, replaced or added after `examined`: the newest
    of each entry's modification and status-change times, to the
    millisecond. A replaced module changes only its own folder's times, not
    the bundle's, and an installer may give it an old modification time; its
    status-change time is the moment it arrived. Links inside the bundle are
    not followed; the bundle may be a link itself. A bundle past
    maxBundleEntries, or one that cannot be read, counts as changed.
    Thread: any. */
bool bundleChangedSince (const juce::File& bundle, juce::Time examined);

/** Every known description of a bundle folder that changed since it was
    examined (its info update time) gets its module time cleared, so that
    the next pass of the directory scanner does not take it as up to date
    (it compares only the bundle folder's own time) and examines it again.
    Returns the number of descriptions marked. Thread: the scan thread, before
    its pass. */
int markChangedBundlesForRescan (juce::KnownPluginList& list);

} // namespace quorvalen
