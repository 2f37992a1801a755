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

/** How decoding a file for tempo analysis ended. */
enum class AnalysisDecodeStatus : int
{
    succeeded = 0,
    missingFile = 1,     // the file does not exist, or is a folder
    noReader = 2,        // no format could read it
    unusableReader = 3,  // rate ≤ 0, no channels or no samples
    tooShort = 4,        // a read failed before shortestKeptDecodeSeconds of audio
    resampleFailed = 5,  // the rate conversion reported an error
    timedOut = 6,        // the watchdog ended it
    unsupportedRate = 7  // the header claims a rate above highestAnalysisSourceRateHz
};

/** The mono signal a tempo analysis works on. */
struct AnalysisAudio
{
    AnalysisDecodeStatus status = AnalysisDecodeStatus::missingFile;
    std::vector<float> samples;      // at the target rate; empty unless succeeded
    double sourceSampleRateHz = 0.0; // as the reader reported it; 0 without a usable reader
    bool truncated = false;          // a late read failure ended decoding; what was read is kept
};

/** A read failure this late still leaves enough audio to analyse. */
constexpr double shortestKeptDecodeSeconds = 20.0;

/** The highest rate recorded audio is made at (twice DXD's); a header
    claiming more (FLAC's field holds up to about 1 MHz) is refused, since
    each source sample costs decoding time. */
constexpr double highestAnalysisSourceRateHz = 768000.0;

/** Reads the file through the format manager, mixes all channels to their mean,
    stops after maximumSeconds, and converts the result to targetRateHz with
    libsamplerate as it reads (not at all when the rates agree within
    0.001 Hz), so what it holds is sized by the target rate whatever rate the
    header claims; reads no further than the file's size allows whatever its
    header claims, and nothing of a file claiming a rate above
    highestAnalysisSourceRateHz (unsupportedRate, logged). The watchdog is
    asked before every 2^20 source samples; a true answer ends with timedOut.
    Logs (tag "bpm") a missing reader, a read failure and a conversion error.
    Thread: any but audio (blocking file I/O); the format manager is only asked for a reader. */
AnalysisAudio decodeForAnalysis (const juce::File& file, juce::AudioFormatManager& formats, double maximumSeconds, double targetRateHz,
                                 const std::function<bool()>& watchdog);

/** Reshapes the spectrum for onset detection: below about 180 Hz gain 1, 180 Hz to
    4 kHz gain 0.1, above 4 kHz gain 0.7, then brought back up towards the input's
    peak (at most ×4). Too short a signal (under four 180 Hz widths) or a rate ≤ 0
    comes back unchanged. Thread: any. */
std::vector<float> weightAnalysisBands (const std::vector<float>& samples, double rateHz);

/** `passes` mirrored moving averages of width lround (rate × 0.44 / cutoff), made odd;
    a width of 1 or bad arguments return a copy. Thread: any. */
std::vector<float> smoothRepeatedly (const std::vector<float>& samples, double rateHz, double cutoffHz, int passes);

/** Centred moving average of odd width over a signal mirrored about its first and
    last samples (the edge sample not repeated); a running sum in double precision,
    so the cost does not grow with the width. output is resized to the input. */
void movingAverageMirrored (const std::vector<float>& input, std::vector<float>& output, int width);

} // namespace quorvalen
