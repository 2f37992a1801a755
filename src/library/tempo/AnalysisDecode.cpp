/*
 * Turns an audio file into a mono signal at a chosen rate for tempo analysis, and reshapes such a
 * signal's spectrum. Decoding pulls blocks from a reader, mixes each to the mean of its channels
 * and hands it to a sink, which appends to the result directly or through a rate converter that
 * must be finished after the last block. The reshaping works on a finished signal: two smoothed
 * copies split it into three bands, which are weighted, summed and levelled. Nothing is kept
 * between calls.
 */
#include "library/tempo/AnalysisDecode.h"

#include "core/Logger.h"
#include "engine/AudioFileReader.h"
#include "core/OneShotResample.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "bpm";

constexpr int readBlockSamples = 4096;
// Must stay a multiple of readBlockSamples, since the decode loop tests its position with a
// modulo: 2^20 / 4096 asks the watchdog once every 256 blocks.
constexpr juce::int64 watchdogIntervalSamples = 1 << 20;
constexpr double sameRateToleranceHz = 0.001;

constexpr double lowBandCutoffHz = 180.0;
constexpr double midBandCutoffHz = 4000.0;
// The band below lowBandCutoffHz has no constant of its own; weightAnalysisBands passes it at gain
// 1.
constexpr float midBandGain = 0.1f;
constexpr float highBandGain = 0.7f;
constexpr float maximumMakeUpGain = 4.0f;
constexpr float silentPeak = 0.000001f;
// Width of a moving average that puts its first response zero near the cutoff.
constexpr double widthPerCutoff = 0.44;

// At 44100 Hz, a 180 Hz cutoff gives 107.8, rounded to 108 and made 109; a 4000 Hz cutoff gives
// 4.85, so 5.
int smoothingWidth (double rateHz, double cutoffHz)
{
    auto width = (int) std::max (1L, std::lround (rateHz * widthPerCutoff / cutoffHz));
    // An odd width has a middle sample, so the average stays centred and shifts nothing in time.
    if (width % 2 == 0)
        ++width;
    return width;
}

// Drops the samples converted so far but keeps the source rate and the truncated flag.
AnalysisAudio conversionFailed (AnalysisAudio audio, int error)
{
    logMessage (logWarn, logTag, juce::String ("sample rate conversion failed: ") + resampleErrorText (error));
    return { AnalysisDecodeStatus::resampleFailed, {}, audio.sourceSampleRateHz, audio.truncated };
}

/** Where the mono mix of each block goes: straight into the signal at the
    target rate, or through the converter, so the signal is never held at a
    rate the header may have made up. */
class AnalysisSink
{
public:
    // Keeps a reference to the signal, which must outlive the sink. For each block the order is
    // blockOf, fill, blockDone; finish comes once at the end.
    AnalysisSink (double sourceRateHz, double targetRateHz, juce::int64 sourceSamples, std::vector<float>& signal)
        : samples (signal)
    {
        if (std::abs (sourceRateHz - targetRateHz) >= sameRateToleranceHz)
            converter = std::make_unique<MonoResampleStream> (targetRateHz / sourceRateHz);
        const auto ratio = converter != nullptr ? targetRateHz / sourceRateHz : 1.0;
        // Reserving up front avoids regrowing a long signal. The count is held at 0 or more
        // because a negative one would become a huge size_t.
        samples.reserve ((size_t) std::ceil ((double) std::max<juce::int64> (sourceSamples, 0) * ratio) + 64);
    }

    /** The block's mono mix, mono[0..count) zeroed first. */
    float* blockOf (int count)
    {
        auto& target = converter != nullptr ? mono : samples;
        const auto start = converter != nullptr ? (size_t) 0 : samples.size();
        target.resize (start + (size_t) count);
        // The resize zeroes only new elements, and mono still holds the previous block, which the
        // caller's += would otherwise add to.
        std::fill (target.begin() + (std::ptrdiff_t) start, target.end(), 0.0f);
        return target.data() + start;
    }

    /** 0, or the converter's error code. */
    int blockDone() { return converter != nullptr ? converter->push (mono.data(), (long) mono.size(), samples) : 0; }
    int finish() { return converter != nullptr ? converter->finish (samples) : 0; }

private:
    std::vector<float>& samples;
    std::unique_ptr<MonoResampleStream> converter;
    std::vector<float> mono;
};
} // namespace

AnalysisAudio decodeForAnalysis (const juce::File& file, juce::AudioFormatManager& formats, double maximumSeconds, double targetRateHz,
                                 const std::function<bool()>& watchdog)
{
    AnalysisAudio audio;
    // The status starts as missingFile, so the untouched result already reports this case.
    if (! file.existsAsFile())
        return audio;

    auto reader = openAudioFileReader (formats, file);
    if (reader == nullptr)
    {
        logMessage (logWarn, logTag, "createReaderFor failed for " + file.getFileName());
        audio.status = AnalysisDecodeStatus::noReader;
        return audio;
    }
    // Written as a negated comparison so that a NaN rate is refused too.
    if (! (reader->sampleRate > 0.0) || reader->numChannels == 0 || reader->lengthInSamples < 1)
    {
        audio.status = AnalysisDecodeStatus::unusableReader;
        return audio;
    }

    const auto rateHz = reader->sampleRate;
    audio.sourceSampleRateHz = rateHz;
    if (rateHz > highestAnalysisSourceRateHz)
    {
        logMessage (logWarn, logTag, file.getFileName() + " claims a sample rate of " + juce::String (rateHz, 0)
                                         + " Hz, above the highest supported (" + juce::String (highestAnalysisSourceRateHz, 0)
                                         + " Hz); not analysed");
        audio.status = AnalysisDecodeStatus::unsupportedRate;
        return audio;
    }
    // A header may claim more than the file holds; the signal is sized by what it can hold.
    const auto limit = std::min ({ (juce::int64) (rateHz * maximumSeconds), reader->lengthInSamples,
                                   samplesTheFileCanHold (*reader) });
    const auto channels = (int) reader->numChannels;

    AnalysisSink sink (rateHz, targetRateHz, limit, audio.samples);
    juce::AudioBuffer<float> block (channels, readBlockSamples);
    const float channelGain = 1.0f / (float) channels;

    for (juce::int64 pos = 0; pos < limit;)
    {
        const auto count = (int) std::min<juce::int64> (readBlockSamples, limit - pos);
        // First asked at position 0, before anything is read; an empty function means no time
        // limit.
        if (pos % watchdogIntervalSamples == 0 && watchdog && watchdog())
        {
            audio.samples = {};
            audio.status = AnalysisDecodeStatus::timedOut;
            return audio;
        }

        if (! reader->read (&block, 0, count, pos, true, true))
        {
            // Counts only the blocks before the failed one. At 44100 Hz, a failure at sample
            // 880640 leaves 19.97 s and is refused; one block later, at 884736, it leaves 20.06 s
            // and is kept.
            const auto decodedSeconds = (double) pos / rateHz;
            if (decodedSeconds < shortestKeptDecodeSeconds)
            {
                logMessage (logWarn, logTag,
                            "reader read failed at " + juce::String (pos) + " after only " + juce::String (decodedSeconds, 1) + "s of "
                                + file.getFileName() + " \xe2\x80\x94 too little audio to analyse");
                audio.samples = {};
                audio.status = AnalysisDecodeStatus::tooShort;
                return audio;
            }
            logMessage (logInfo, logTag,
                        "reader read failed at " + juce::String (pos) + " for " + file.getFileName() + " \xe2\x80\x94 analysing the "
                            + juce::String (decodedSeconds, 1) + "s decoded successfully");
            // The failed block never reaches the sink. Decoding still runs on to finish and ends
            // as succeeded, so this flag is the only sign of the cut.
            audio.truncated = true;
            break;
        }

        auto* mono = sink.blockOf (count);
        for (int channel = 0; channel < channels; ++channel)
        {
            const auto* source = block.getReadPointer (channel);
            for (int k = 0; k < count; ++k)
                mono[k] += channelGain * source[k];
        }
        if (const auto error = sink.blockDone(); error != 0)
            return conversionFailed (std::move (audio), error);
        pos += count;
    }

    reader.reset();
    // Also reached after a late read failure, so the end of the kept audio is converted too.
    if (const auto error = sink.finish(); error != 0)
        return conversionFailed (std::move (audio), error);
    audio.status = AnalysisDecodeStatus::succeeded;
    return audio;
}

// Input and output must be different vectors: the sliding window still reads input samples at
// positions already written.
void movingAverageMirrored (const std::vector<float>& input, std::vector<float>& output, int width)
{
    const auto n = (long) input.size();
    if (width <= 1 || n == 0)
    {
        output = input;
        return;
    }
    output.resize ((size_t) n);

    const long half = width / 2;
    // Mirrors an index back into the signal: with n = 5, -1 reads 1 and 5 reads 3. The clamp
    // catches windows wider than the signal, where one reflection is not enough: with n = 2, -3
    // becomes 3, then -1, then 0.
    const auto at = [&] (long j) {
        if (j < 0)
            j = -j;
        if (j > n - 1)
            j = 2 * n - 2 - j;
        return input[(size_t) std::clamp (j, 0L, n - 1)];
    };

    double sum = 0.0;
    for (long j = -half; j <= half; ++j)
        sum += at (j);
    const double scale = 1.0 / width;
    for (long i = 0; i < n; ++i)
    {
        // Written before the window slides, as sum is centred on i only until then. For {1, 2, 3}
        // and width 3, the sum starts at 2 + 1 + 2 = 5, then becomes 5 - 2 + 3 = 6.
        output[(size_t) i] = (float) (sum * scale);
        sum -= at (i - half);
        sum += at (i + half + 1);
    }
}

std::vector<float> smoothRepeatedly (const std::vector<float>& samples, double rateHz, double cutoffHz, int passes)
{
    std::vector<float> current = samples;
    if (samples.empty() || passes < 1 || cutoffHz <= 0.0 || rateHz <= 0.0)
        return current;
    const auto width = smoothingWidth (rateHz, cutoffHz);
    if (width == 1)
        return current;

    std::vector<float> next;
    for (int pass = 0; pass < passes; ++pass)
    {
        movingAverageMirrored (current, next, width);
        // The newest pass is always in current, and the older buffer is reused for the next one
        // without copying.
        current.swap (next);
    }
    return current;
}

std::vector<float> weightAnalysisBands (const std::vector<float>& samples, double rateHz)
{
    if (! (rateHz > 0.0))
        return samples;
    if (samples.size() < 4 * (size_t) smoothingWidth (rateHz, lowBandCutoffHz))
        return samples;

    const auto low = smoothRepeatedly (samples, rateHz, lowBandCutoffHz, 2);
    // At a low rate such as 11025 Hz this width is 1, so mid equals the input and the top band is
    // empty.
    const auto mid = smoothRepeatedly (samples, rateHz, midBandCutoffHz, 2);

    std::vector<float> weighted (samples.size());
    float peakIn = 0.0f, peakOut = 0.0f;
    for (size_t i = 0; i < samples.size(); ++i)
    {
        // The bands are low, mid - low and samples - mid, which add up to the input. With low 0.2,
        // mid 0.5 and sample 0.6, the result is 0.03 + 0.2 + 0.07 = 0.3.
        weighted[i] = ((mid[i] - low[i]) * midBandGain + low[i]) + (samples[i] - mid[i]) * highBandGain;
        peakIn = std::max (peakIn, std::abs (samples[i]));
        peakOut = std::max (peakOut, std::abs (weighted[i]));
    }

    // Brought back up so a quiet file does not sink the onset detector's values
    // towards its silence floor; capped so noise alone is not blown up.
    if (peakIn > silentPeak && peakOut > silentPeak)
    {
        // Peaks of 0.8 in and 0.4 out give a gain of 2; 0.8 and 0.1 would give 8 and are held to
        // 4. The silence test above keeps the divisor away from zero.
        const auto gain = std::min (maximumMakeUpGain, peakIn / peakOut);
        for (auto& value : weighted)
            value *= gain;
    }
    return weighted;
}

} // namespace quorvalen
