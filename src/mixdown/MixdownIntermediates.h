#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** The 32-bit float intermediate of a normalising mixdown, and its removal
    after a kill.

    The intermediate lies beside the output (the same disk, so the output's
    free space is what the job needs; it can be gigabytes) under a name marked
    with its process: "<output name>.f32" + mark + ".tmp". The folder is the
    frontend's choice, so a killed job's intermediate could not be found by
    any start-up sweep; each job therefore lists its intermediate, before the
    file is created, in a small list in the app's data folder, and takes it
    off once the file is gone. Thread: any; the calls block on disk I/O, so
    not the audio thread. */

/** "mixdown-intermediates.json" in the app's data folder. */
juce::File mixdownIntermediateList();

/** A new marked name for the intermediate of `target`, beside it. */
juce::File makeMixdownIntermediate (const juce::File& target);

/** An intermediate on the list while this lives, and after, while the file
    is still there. A list that cannot be
    written is logged and the job goes on: the list only matters after a
    kill, and the job removes its intermediate on every other way out. */
class MixdownIntermediateEntry
{
public:
    MixdownIntermediateEntry (const juce::File& list, const juce::File& intermediate);
    ~MixdownIntermediateEntry();

    MixdownIntermediateEntry (const MixdownIntermediateEntry&) = delete;
    MixdownIntermediateEntry& operator= (const MixdownIntermediateEntry&) = delete;

private:
    const juce::File list, intermediate;
};

/** For each listed intermediate whose maker is gone, removes from its folder
    every marked intermediate (a regular file, never through a symlink) whose
    maker is gone, then takes the entry off the list; entries of running
    makers stay. Nothing else is ever removed: not an unmarked file, not a
    marked file of another kind, not a live process's. A damaged list is
    logged and dropped. Returns how many files went. */
int removeAbandonedMixdownIntermediates (const juce::File& list);

} // namespace quorvalen
