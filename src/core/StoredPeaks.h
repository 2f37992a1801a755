#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>

namespace quorvalen
{

/** What a new file's waveform peaks came to, once computed and stored in the
    peaks cache: the entry they are in and how they are laid out. */
struct StoredPeaks
{
    juce::String cachePath;  // empty when the cache could not store them
    int peakCount = 0;
    int laneCount = 1;
    double peaksPerSecond = 0.0;  // effective: the source's rate over its whole samples per peak
    double sampleRateHz = 0.0;    // of the source, as stored with the peaks
};

/** Computes and stores a file's peaks; nothing when none could be made. A job
    below the library (a take's finalising, a separation) is handed one
    (library/NewFilePeaks.h makes it) and runs it on its own thread. */
using StoredPeaksMaker = std::function<std::optional<StoredPeaks> (const juce::File&)>;

} // namespace quorvalen
