#pragma once

#include <juce_core/juce_core.h>

namespace juce
{
class AudioFormatManager;
class ThreadPool;
}

namespace quorvalen
{
class DecodedAudioCache;
class ProjectState;

/** Queues a pool job that makes the file's decoded copy, so that later reads
    of it (playback, peaks, analysis) find a WAV. Nothing is queued for an
    empty path, a WAV the reader plays (read as it is), a missing file or
    one whose copy is there already. Once the
    copy exists, recordDecodedPlaybackFile notes it on the item that owns the
    file, from the message thread; nothing is broadcast. The format manager
    and the cache outlive the pool's jobs; the project may go first (the
    completion then does nothing). Thread: message. */
void prefetchDecodedAudio (const juce::String& filePath, juce::AudioFormatManager& formats, ProjectState& project,
                           juce::ThreadPool& pool, DecodedAudioCache& cache);

/** Whether prefetchDecodedAudio would queue a decode of the file: an
    absolute path to a file that exists, whose copy the cache lacks, and that
    is no WAV the reader plays. Reads the file's header, so a caller with
    many files asks it where a wait costs nothing. Thread: any but audio. */
bool needsDecodedCopy (const juce::String& filePath, juce::AudioFormatManager& formats, const DecodedAudioCache& cache);

/** Sets the "playbackFilePath" of the item owning `sourcePath` (see
    ProjectState::findLibraryItemIdForFile) to `decodedPath`, without undo or
    dirtying; nothing when no item owns it. Thread: message. */
void recordDecodedPlaybackFile (ProjectState& project, const juce::String& sourcePath, const juce::String& decodedPath);

} // namespace quorvalen
