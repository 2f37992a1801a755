#include "stems/StemSource.h"

#include "core/OneShotResample.h"
#include "engine/AudioFileReader.h"
#include "stems/HugePages.h"
#include "stems/StemWorker.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace quorvalen
{
namespace
{
constexpr double minDeviation = 1.0e-8;
// A PCM source is read in up to this many pieces side by side, none shorter
// than ten seconds at 44.1 kHz: the decode is the wait before the first
// model run, and its reading and converting is the same work in any range.
constexpr int maxDecodePieces = 4;
constexpr juce::int64 minDecodePieceSamples = 441000;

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

/** Reads `count` samples from `first` on into `decoded` (each range cleared
    first, so what a read leaves is silence; a mono source in both channels,
    channels past two not read). A PCM source goes in pieces, the first on
    this thread and each other through a reader of its own on a thread of
    its own; a compressed one, which decodes from where it can start, in one. */
void readInPieces (juce::AudioFormatReader& reader, const juce::File& readable, const juce::String& path, juce::int64 first,
                   int count, juce::AudioBuffer<float>& decoded)
{
    const int pieces = storesSamplesInFull (reader) ? (int) juce::jlimit ((juce::int64) 1, (juce::int64) maxDecodePieces, count / minDecodePieceSamples) : 1;
    // Each piece writes through a buffer of its own over its range: the
    // decoded buffer object itself is touched on this thread only.
    float* const channels[] = { decoded.getWritePointer (0), decoded.getWritePointer (1) };
    const auto readPiece = [&] (juce::AudioFormatReader& from, int piece)
    {
        const int start = (int) ((juce::int64) count * piece / pieces);
        const int end = (int) ((juce::int64) count * (piece + 1) / pieces);
        juce::AudioBuffer<float> range (channels, 2, start, end - start);
        range.clear();
        from.read (&range, 0, end - start, first + start, true, true);
    };
    std::vector<std::unique_ptr<StemWorker>> helpers;  // after what their tasks use: joined first on every way out
    for (int piece = 1; piece < pieces; ++piece)
    {
        helpers.push_back (std::make_unique<StemWorker>());
        helpers.back()->post ([&readPiece, &readable, &path, piece]
        {
            juce::AudioFormatManager formats;
            formats.registerBasicFormats();
            const auto own = openAudioFileReader (formats, readable);
            if (own == nullptr)
                throw StemSeparationError (StemFailureCode::decode, "Could not read source audio: " + path);
            readPiece (*own, piece);
        });
    }
    readPiece (reader, 0);
    for (auto& helper : helpers)
        helper->waitUntilIdle();
}

/** One channel of `count` samples at `rateHz` into `outputCount` samples at
    44.1 kHz; what the converter does not fill is silence. */
void resampleChannel (const float* samples, juce::int64 count, double rateHz, float* output, juce::int64 outputCount)
{
    std::fill (output, output + outputCount, 0.0f);
    const auto converted = resampleOnce (samples, (long) count, stemSampleRateHz / rateHz, output, (long) outputCount);
    if (converted.error != 0)
        throw StemSeparationError (StemFailureCode::decode,
                                   "Could not convert the source to 44.1 kHz: " + juce::String (resampleErrorText (converted.error)));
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
    readInPieces (*reader, readable, path, first, (int) count, decoded);
    if (! converts)
        return decoded;

    juce::AudioBuffer<float> converted (2, (int) outputCount);
    adviseHugePages (converted);
    // The channels convert side by side, the right one on a thread of its
    // own; the buffers are touched as objects on this thread only.
    const float* const from[] = { decoded.getReadPointer (0), decoded.getReadPointer (1) };
    float* const to[] = { converted.getWritePointer (0), converted.getWritePointer (1) };
    StemWorker helper;
    helper.post ([&] { resampleChannel (from[1], count, rateHz, to[1], outputCount); });
    resampleChannel (from[0], count, rateHz, to[0], outputCount);
    helper.waitUntilIdle();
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
