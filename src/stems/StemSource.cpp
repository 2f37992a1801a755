#include "stems/StemSource.h"

#include "core/OneShotResample.h"
#include "engine/AudioFileReader.h"
#include "stems/HugePages.h"

#include <cmath>

namespace quorvalen
{
namespace
{
constexpr double minDeviation = 1.0e-8;

juce::String durationText (juce::int64 samples)
{
    const auto totalSeconds = (juce::int64) std::ceil ((double) samples / stemSampleRateHz);
    const auto hours = totalSeconds / 3600, minutes = (totalSeconds / 60) % 60, seconds = totalSeconds % 60;
    juce::String text;
    if (hours > 0)
        text << hours << " h ";
    text << minutes << " min " << seconds << " s";
    return text;
}

juce::File readableFile (const juce::String& path, const StemSourceFinder& findReadable, const StemCancelCheck& isCancelled)
{
    const juce::File source (path);
    if (! findReadable)
        return source;
    auto readable = findReadable (source, isCancelled ? isCancelled : std::function<bool()> {});
    if (readable == juce::File() && isCancelled && isCancelled())
        throw StemSeparationError (StemFailureCode::cancelled, "Cancelled");
    return readable;
}

std::vector<float> resampledChannel (const float* samples, juce::int64 count, double rateHz, juce::int64 outputCount)
{
    std::vector<float> output ((size_t) outputCount, 0.0f);
    const auto converted = resampleOnce (samples, (long) count, stemSampleRateHz / rateHz, output);
    if (converted.error != 0)
        throw StemSeparationError (StemFailureCode::decode,
                                   "Could not convert the source to 44.1 kHz: " + juce::String (resampleErrorText (converted.error)));
    return output;
}
} // namespace

juce::AudioBuffer<float> readSourceAudio (const juce::String& path, StemSourceWindow window,
                                          const StemSourceFinder& findReadable, const StemCancelCheck& isCancelled,
                                          juce::int64 maxSamples)
{
    const auto readable = readableFile (path, findReadable, isCancelled);
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    auto reader = readable == juce::File() ? nullptr : openAudioFileReader (formats, readable);
    if (reader == nullptr)
        throw StemSeparationError (StemFailureCode::decode, "Could not read source audio: " + path);

    // A header may claim more than the file holds; what lies past it reads as silence.
    const juce::int64 total = std::min (reader->lengthInSamples, samplesTheFileCanHold (*reader));
    if (total < 1)
        throw StemSeparationError (StemFailureCode::decode, "Source audio is empty.");
    const double rateHz = reader->sampleRate > 0 ? reader->sampleRate : stemSampleRateHz;

    const juce::int64 first = window.startMs > 0 ? juce::jlimit ((juce::int64) 0, total, (juce::int64) (window.startMs * rateHz / 1000.0)) : 0;
    const juce::int64 remaining = total - first;
    const juce::int64 count = juce::jlimit ((juce::int64) 0, remaining,
                                            window.lengthMs > 0 ? (juce::int64) (window.lengthMs * rateHz / 1000.0) : remaining);
    if (count < 1)
        throw StemSeparationError (StemFailureCode::decode, "Selected source window is empty.");

    const bool converts = (int) rateHz != (int) stemSampleRateHz;
    const auto outputCount = converts ? (juce::int64) std::ceil ((double) count * stemSampleRateHz / rateHz) : count;
    if (outputCount > maxSamples || count > std::numeric_limits<int>::max())
        throw StemSeparationError (StemFailureCode::decode,
                                   "The source is " + durationText (outputCount) + " long; a stem separation takes at most "
                                       + durationText (maxSamples) + " of audio. Separate a shorter clip of it.");

    juce::AudioBuffer<float> decoded (2, (int) count);
    adviseHugePages (decoded);
    decoded.clear();
    // A mono source is read into both channels; channels past two are not read.
    reader->read (&decoded, 0, (int) count, first, true, true);
    if (! converts)
        return decoded;

    juce::AudioBuffer<float> converted (2, (int) outputCount);
    adviseHugePages (converted);
    for (int channel = 0; channel < 2; ++channel)
    {
        const auto samples = resampledChannel (decoded.getReadPointer (channel), count, rateHz, outputCount);
        converted.copyFrom (channel, 0, samples.data(), (int) outputCount);
    }
    return converted;
}

MixtureStatistics mixtureMeanAndStd (const juce::AudioBuffer<float>& stereo)
{
    const int n = stereo.getNumSamples();
    const float* left = stereo.getReadPointer (0);
    const float* right = stereo.getReadPointer (1);
    // Several running sums side by side, added up at the end: one chain of
    // dependent additions waits out each one's latency, and a minute of
    // audio is millions of them before the first model run can start.
    constexpr int lanes = 4;
    const int laneEnd = n - n % lanes;
    const auto monoSum = [&] (int i) { return ((double) left[i] + right[i]) * 0.5; };
    const auto total = [&] (auto&& term)
    {
        double sums[lanes] = {};
        for (int i = 0; i < laneEnd; i += lanes)
            for (int k = 0; k < lanes; ++k)
                sums[k] += term (i + k);
        double sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
        for (int i = laneEnd; i < n; ++i)
            sum += term (i);
        return sum;
    };
    const double mean = n > 0 ? total (monoSum) / n : 0.0;
    const double squares = total ([&] (int i)
    {
        const double d = monoSum (i) - mean;
        return d * d;
    });
    double deviation = n > 1 ? std::sqrt (squares / (n - 1)) : 0.0;
    if (deviation < minDeviation)
        deviation = 1.0;
    return { (float) mean, (float) deviation };
}

void normaliseMixture (juce::AudioBuffer<float>& stereo, MixtureStatistics statistics)
{
    for (int channel = 0; channel < 2; ++channel)
    {
        auto* samples = stereo.getWritePointer (channel);
        for (int i = 0; i < stereo.getNumSamples(); ++i)
            samples[i] = (samples[i] - statistics.mean) / statistics.std;
    }
}

void denormaliseStem (juce::AudioBuffer<float>& stereo, MixtureStatistics statistics)
{
    for (int channel = 0; channel < 2; ++channel)
        denormaliseSamples (stereo.getWritePointer (channel), stereo.getNumSamples(), statistics);
}

void denormaliseSamples (float* samples, int count, MixtureStatistics statistics) noexcept
{
    for (int i = 0; i < count; ++i)
        samples[i] = statistics.std * samples[i] + statistics.mean;
}

} // namespace quorvalen
