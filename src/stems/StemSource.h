#pragma once

#include "stems/StemRecords.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>

namespace quorvalen
{

/** Every separation works at this rate. */
constexpr double stemSampleRateHz = 44100.0;

/** The longest source a separation with the HTDemucs models takes: 40
    minutes at 44.1 kHz. The job holds the whole mixture as floats several
    times over (decoded, resampled, per-pass sums, the stem, the residual),
    about 10 floats per frame at the peak, so 40 minutes is some 4 GB. Runs
    whose engines hold more per frame take proportionally less. */
constexpr juce::int64 maxStemSourceSamples = (juce::int64) (40 * 60 * stemSampleRateHz);

/** A WAV the format manager reads for a source (the decoded-audio cache's
    copy of an MP3, or the source itself); an empty file when none could be
    had or the stop request ended the decode. Empty: read the source as it is. */
using StemSourceFinder = std::function<juce::File (const juce::File& source, const std::function<bool()>& stopRequested)>;

/** Where and how much of a source is read. */
struct StemSourceWindow
{
    double startMs = 0;   // 0, or where the clip's window starts in the file
    double lengthMs = 0;  // 0 for everything after the start
};

/** The source's window as a stereo buffer at 44.1 kHz of at least one
    sample: a mono source in both channels, channels past two dropped, other
    rates converted by 5-point Lagrange interpolation (juce::LagrangeInterpolator),
    aligned with the source. Read and converted in pieces, with a cancel
    check before each (on the helper threads too). Times are clamped to the
    file before they become sample positions, whatever their value. Throws
    StemSeparationError: decode ("Could not read source audio: <path>",
    "Source audio is empty.", "Selected source window is empty.") and, before
    anything of the audio is allocated, decode for a window longer than
    `maxSamples` at 44.1 kHz, naming the limit; cancelled when the stop
    request ended the finder's decode or a piece. Thread: the separating one. */
juce::AudioBuffer<float> readSourceAudio (const juce::String& path, StemSourceWindow window,
                                          const StemSourceFinder& findReadable, const StemCancelCheck& isCancelled,
                                          juce::int64 maxSamples = maxStemSourceSamples);

/** Mean and sample standard deviation of the mono sum (left + right) / 2;
    a deviation below 1e-8 (silence, a constant) is 1, so normalising never
    divides by zero. */
struct MixtureStatistics
{
    float mean = 0;
    float std = 1;
};

MixtureStatistics mixtureMeanAndStd (const juce::AudioBuffer<float>& stereo);

/** x → (x - mean) / std on both channels, in place. */
void normaliseMixture (juce::AudioBuffer<float>& stereo, MixtureStatistics statistics);

/** x → std × x + mean on both channels, in place: back to the source's scale. */
void denormaliseStem (juce::AudioBuffer<float>& stereo, MixtureStatistics statistics);
/** The same for `count` samples of one channel. */
void denormaliseSamples (float* samples, int count, MixtureStatistics statistics) noexcept;

} // namespace quorvalen
