#pragma once

#include <juce_core/juce_core.h>
#include <vector>

namespace juce
{
class AudioFormatManager;
}

namespace quorvalen
{

/** Min/max pairs from which the frontend draws a waveform overview.

    `values` holds laneCount × peakCount (minimum, maximum) pairs, lane-major:
    the pair of peak p in lane l starts at float index (l × peakCount + p) × 2.
    Lanes: 1 for mono and for anything that is not exactly two channels (the
    mean of all channels); 3 for stereo (mean, left, right). peakCount is not
    stored, so the array length alone decides it. */
struct WaveformPeaks
{
    std::vector<float> values;
    double sampleRateHz = 0.0;  // of the source; 0 when unknown
    int peaksPerSecond = 0;     // as requested, not the effective rate
    int laneCount = 1;

    bool isEmpty() const noexcept { return values.empty(); }

    /** Lane counts of 0 or less count as 1, as the file writer does. */
    int getPeakCount() const noexcept
    {
        const auto lanes = (size_t) juce::jmax (1, laneCount);
        return (int) (values.size() / (lanes * 2));
    }
};

/** Reads the whole file once and returns one peak per samplesPerPeak =
    floor (sampleRate / peaksPerSecond) samples (at least 1); the last peak
    usually covers fewer. Values are raw samples, neither scaled nor rectified.
    A missing file, a rate of 0 or less, an unreadable file or a read failure
    anywhere in the file give an empty result (laneCount 1, sampleRateHz 0),
    so partial peaks are never taken for the whole file. Memory follows what
    is read, not what the header claims: reading stops where the file's bytes
    run out (samplesTheFileCanHold), and the peaks of a file whose header
    claims more end with its last sounding sample (none sounding: empty).
    Thread: any but audio (blocking file I/O); keeps no shared state. */
WaveformPeaks computeWaveformPeaks (const juce::File& source, juce::AudioFormatManager& formats, int peaksPerSecond);

/** The rate at which computeWaveformPeaks really placed the peaks: the sample
    rate over its whole samplesPerPeak (44100 Hz at 500 gives 44100 / 88, about
    501.136). The requested rate when the sample rate or the request is 0 or
    less. This, not the requested rate, is what the frontend scales by. */
double effectivePeaksPerSecond (const WaveformPeaks& peaks) noexcept;

} // namespace quorvalen
