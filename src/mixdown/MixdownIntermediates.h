#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** The files a mixdown writes beside its output before the output is
    replaced, and their removal after a kill: the 32-bit float intermediate
    of a normalising mixdown, and the final temporary the finished output is
    written to before its rename (with what is made beside that: the tag
    rewrite's file, the MP3 encoder's temporaries).

    They lie beside the output (the same disk, so the output's free space is
    what the job needs, and the rename is one step; the intermediate can be
    gigabytes) under names marked with their process:
    "<output name>.f32" + mark + ".tmp" and "<output name>.final" + mark +
    ".tmp". The folder is the frontend's choice, so a killed job's files
    could not be found by any start-up sweep; each job therefore lists each
    of them, before the file is created, in a small list in the app's data
    folder, and takes it off once the file is gone. Thread: any; the calls
    block on disk I/O, so not the audio thread. */

/** "mixdown-intermediates.json" in the app's data folder. */
juce::File mixdownIntermediateList();

/** A new marked name for the intermediate of `target`, beside it. */
juce::File makeMixdownIntermediate (const juce::File& target);

/** A new marked name for the final temporary of `target`, beside it. */
juce::File makeMixdownFinalTemporary (const juce::File& target);

/** Whether `name` is a marked file of a mixdown to `target` (either kind,
    or one made beside the final temporary) whose maker is gone. */
bool isAbandonedMixdownFileOf (const juce::File& target, const juce::String& name);

/** A file of either kind on the list while this lives, and after, while the file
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

/** For each listed file whose maker is gone, removes from its folder every
    marked file of its kind (a regular file, never through a symlink) whose
    maker is gone, then takes the entry off the list; entries of running
    makers stay. Nothing else is ever removed: not an unmarked file, not a
    marked file of another kind, not a live process's. A damaged list is
    logged and dropped. Returns how many files went. */
int removeAbandonedMixdownIntermediates (const juce::File& list);

} // namespace quorvalen
