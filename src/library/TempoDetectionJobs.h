#pragma once

#include "library/TempoApply.h"

#include <juce_core/juce_core.h>

namespace juce
{
class AudioFormatManager;
class ThreadPool;
}

namespace quorvalen
{
class DecodedAudioCache;

/** What a detection job and its completion reach. The app owns each of them
    and ends the pool before any of them goes; the completion, run on the
    message thread, does nothing once the project or the replies are gone. */
struct TempoJobOwners
{
    TempoTargets targets;
    juce::ThreadPool& pool;
    DecodedAudioCache& decodedCache;
    juce::AudioFormatManager& formats;  // the engine's
};

/** Starts the background tempo analysis of the library item owning the file,
    unless there is none, some item with that file has a tempo already, or a
    detection of the item is in flight (one per item; a second start is
    dropped, not queued). A derived item is not analysed: it inherits its
    source's tempo at once. The job analyses the file's decoded WAV and posts
    the result to the message thread, which writes it (in an undo step of its
    own when it changes anything undoable) and broadcasts
    "LIBRARY_ITEM_ANALYSIS"; a tempo set by hand meanwhile wins.
    Thread: message. */
void startTempoDetection (const juce::String& filePath, const TempoJobOwners& owners);

/** Forced re-analysis of one item: clears its tempo and analyses a fresh
    decode of the item's own source file (the given path is used only for an
    item that names none, so passing the item's decoded copy still re-decodes
    the source). Skipped while a detection of the item is in flight.
    Thread: message. */
void startTempoReanalysis (const juce::String& itemId, const juce::String& filePath, const TempoJobOwners& owners);

/** The item is leaving the project: its detection in flight stops at its
    next check and reports nothing. Thread: any. */
void cancelTempoDetection (const juce::String& itemId, TempoJobRegistry& registry);

} // namespace quorvalen
