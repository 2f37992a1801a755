#pragma once

#include "library/WaveformPeaks.h"

#include <juce_core/juce_core.h>
#include <mutex>

namespace quorvalen
{

/** Waveform peaks kept as ".peaks" files in the user data folder.

    The frontend reads these files itself (it is told their path), so the
    layout is an external interface: a 28-byte little-endian header
    ("QVPK", version 2, peaksPerSecond, peakCount, laneCount, sampleRate as a
    double) followed by the float pairs in the order of WaveformPeaks.

    A file's name is derived from the source's path, modification time, size
    and the rate, so an entry of a changed source is never found again; stale
    entries are left behind, and an entry is replaced by the next store of its
    key. */
class PeaksCache
{
public:
    /** An entry whose data claims more than a computation ever makes is not
        trusted. */
    static constexpr juce::uint64 maxPeaksDataBytes = (juce::uint64) maxWaveformPeaksBytes;

    /** Creates the cache folder; a failure is logged and the cache still
        works as far as the file system lets it. Thread: message. */
    PeaksCache();
    explicit PeaksCache (juce::File folder);

    const juce::File& getFolder() const noexcept { return folder; }

    /** Where the peaks of this source at this rate live (existing or not).
        Thread: any. */
    juce::File cacheFileFor (const juce::File& source, int peaksPerSecond) const;

    /** Writes the peaks under the source's current key and the peaks' own
        rate to a uniquely named temporary sibling, then renames it over the
        entry in one step, so a reader finds the old file or the new one,
        never none. Returns true once the entry is in place; false (logged,
        temporary removed, old entry untouched) when it could not be written,
        and for empty peaks, which write nothing. Serialised by the store
        lock. Thread: pool (any but audio). */
    bool store (const juce::File& source, const WaveformPeaks& peaks);

    /** The stored peaks, or an empty array (with the requested rate and
        sample rate 0) when there is no trustworthy entry: the header is
        checked against the file's length, the lane range and
        maxPeaksDataBytes before anything is sized. Takes no lock: a
        concurrent store shows either the old file or the new one.
        Thread: any but audio. */
    WaveformPeaks load (const juce::File& source, int peaksPerSecond) const;

private:
    juce::File folder;
    std::mutex storeLock;
};

/** "path|modifiedMs|sizeBytes|peaksPerSecond" of the source as it is now;
    unreadable attributes count as 0. */
juce::String makePeaksCacheKey (const juce::File& source, int peaksPerSecond);

/** Deletes the file and ignores any failure (for abandoned temporaries). */
void deleteFileQuietly (const juce::File& file) noexcept;

} // namespace quorvalen
