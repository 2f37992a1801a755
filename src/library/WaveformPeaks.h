#pragma once

#include <juce_core/juce_core.h>
#include <functional>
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
    int peaksPerSecond = 0;     // as computed (see peaksPerSecondFor), not the effective rate
    int laneCount = 1;

    bool isEmpty() const noexcept { return values.empty(); }

    /** Lane counts of 0 or less count as 1, as the file writer does. */
    int getPeakCount() const noexcept
    {
        const auto lanes = (size_t) juce::jmax (1, laneCount);
        return (int) (values.size() / (lanes * 2));
    }
};

/** The most bytes of peak values one computation makes: 4,194,304 peaks of
    a stereo file (three lanes), three and a half minutes at the clip editor's
    top rate of 20,000 per second or two hours twenty at the timeline's 500,
    and three times as many peaks of any other file (one lane). A longer file
    gets its peaks at a lower rate (peaksPerSecondWithinBound). */
constexpr juce::int64 maxWaveformPeaksBytes = (juce::int64) 96 << 20;

/** The rate the peaks of a file of this shape are computed at: the requested
    one, or, when its peaks would pass maxWaveformPeaksBytes, the highest
    lower whole rate at which they fit (at least 1). channelCount decides the
    lanes as computeWaveformPeaks does. Pure. */
int peaksPerSecondWithinBound (double sampleRateHz, juce::int64 lengthSamples, int channelCount, int peaksPerSecond) noexcept;

/** The rate computeWaveformPeaks computes the file's peaks at, read from its
    header alone (peaksPerSecondWithinBound of its rate, channels and the
    length the file can really hold). The requested rate when the file cannot
    be read, or the rate is 0 or less: there are no peaks then. A cache entry
    is keyed by this rate, so it is known before the peaks are computed.
    Thread: any but audio (blocking file I/O). */
int peaksPerSecondFor (const juce::File& source, juce::AudioFormatManager& formats, int peaksPerSecond);

/** Reads the whole file once and returns one peak per samplesPerPeak =
    floor (sampleRate / rate) samples (at least 1), where the rate is
    peaksPerSecondFor the requested one and is the result's peaksPerSecond;
    the last peak usually covers fewer. Values are raw samples, neither scaled
    nor rectified. A missing file, a rate of 0 or less, an unreadable file or a
    read failure anywhere in the file give an empty result (laneCount 1,
    sampleRateHz 0), so partial peaks are never taken for the whole file.
    Memory follows what is read, never what the header claims, and stays
    within maxWaveformPeaksBytes (beyond it, which only a file of weeks at one
    peak a second reaches, the peaks end): reading stops where the file's
    bytes run out (samplesTheFileCanHold) or once the reader has run out of
    input (hasRunOutOfInput: one block more is read), and silent peaks read
    where the reader may be padding (all of a file whose header claims more
    than its bytes hold, the last block of one that ran out) are only counted
    until a sounding peak follows them: the peaks of such a file end with
    its last sounding sample (none sounding: empty), so the silence a reader
    pads a claim with is never held.
    stopRequested, when given, is polled between blocks of the file; once it
    answers true the result is empty.
    Thread: any but audio (blocking file I/O); keeps no shared state. */
WaveformPeaks computeWaveformPeaks (const juce::File& source, juce::AudioFormatManager& formats, int peaksPerSecond,
                                    const std::function<bool()>& stopRequested = {});

/** The rate at which computeWaveformPeaks really placed the peaks: the sample
    rate over its whole samplesPerPeak (44100 Hz at 500 gives 44100 / 88, about
    501.136). The requested rate when the sample rate or the request is 0 or
    less. This, not the requested rate, is what the frontend scales by. */
double effectivePeaksPerSecond (const WaveformPeaks& peaks) noexcept;

} // namespace quorvalen
