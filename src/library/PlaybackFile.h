#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{
class DecodedAudioCache;
class ProjectState;

/** The file to read for a library file: its decoded copy when the cache holds
    one for the source as it is now (noted on the owning item, without undo or
    dirtying, when the item does not name it yet), else a WAV recorded on the
    item earlier, else the path itself. Never decodes: a caller that gets its
    own path back and wants a copy queues prefetchDecodedAudio.

    A recorded copy inside the cache folder that is not the source's current
    entry was decoded from an earlier version of the source, whose audio
    differs from the file's: it is passed over. A recorded WAV elsewhere has no
    key to check it by and is still used.
    Thread: message (reads and may write the project). */
juce::String resolvePlaybackFile (const juce::String& filePath, ProjectState& project, const DecodedAudioCache& cache);

/** The disk half of resolvePlaybackFile, for a worker: the file to read for
    a library file whose item records `recordedPlaybackPath` (the project's
    getPlaybackFilePathForFile, read on the message thread). Reads only the
    disk. A result that is neither the file nor the recorded path is the
    cache's copy, which the item should then record on the message thread.
    Thread: any but audio. */
juce::String probePlaybackFile (const juce::String& filePath, const juce::String& recordedPlaybackPath,
                                const DecodedAudioCache& cache);

} // namespace quorvalen
