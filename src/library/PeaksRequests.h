#pragma once

#include "library/PeaksRequestRegistry.h"

#include <juce_core/juce_core.h>

namespace juce
{
class AudioFormatManager;
class ThreadPool;
}

namespace quorvalen
{
class PeaksCache;
class Replies;

/** What the peaks jobs reach. The app owns each of them and ends the pool
    before any of them goes, so a queued or running job never outlives one. */
struct PeaksJobOwners
{
    juce::AudioFormatManager& formats;  // the engine's, basic formats registered
    PeaksCache& cache;
    PeaksRequestRegistry& registry;
    Replies& replies;
    juce::ThreadPool& pool;
};

/** The rate the timeline draws a clip's waveform at, in peaks per second. */
inline constexpr int timelinePeaksPerSecond = 500;

/** Error texts of the failure replies. */
inline constexpr const char* peaksNotProducedError = "Waveform peaks could not be produced";
inline constexpr const char* peaksNotSavedError = "Waveform peaks could not be saved";

/** Asks for the peaks of `file` at `peaksPerSecond` for the waiter. The first
    waiter of a file and rate queues one job on the pool; later ones join it
    until it answers. The job takes the peaks from the cache, or computes and
    stores them, and then answers every waiter from the pool thread:

    - a clip: "WAVEFORM_READY" {clipId, cachePath, peakCount, laneCount,
      peaksPerSecond (effective), sampleRate}, or "WAVEFORM_FAILED" {clipId, error};
    - the editor: "CLIP_EDITOR_PEAKS_READY" {libraryItemId, ...the same}, and
      nothing on failure.

    The peaks of a file too long for maxWaveformPeaksBytes at that rate come
    at a lower one (peaksPerSecondFor), which the reply's effective rate and
    entry follow. A ready reply names only an entry that is in place: peaks that could not be
    computed or stored, or a source that changed while they were computed,
    are answered with a failure (to clips). Returns at once.
    Thread: message (any but audio). */
void requestWaveformPeaks (const PeaksWaiter& waiter, const juce::File& file, int peaksPerSecond,
                           const PeaksJobOwners& owners);

} // namespace quorvalen
