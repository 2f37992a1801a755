#include "stems/StemSource.h"

#include "engine/AudioFileReader.h"
#include "stems/HugePages.h"
#include "stems/StemWorker.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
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
// The reads and the conversion check for a cancel this often: about six
// and three seconds of audio at 44.1 kHz, a few milliseconds of work each.
constexpr int decodeBlockSamples = 1 << 18;
constexpr int conversionPieceSamples = 1 << 17;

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

void throwIfCancelled (const StemCancelCheck& isCancelled)
{
    if (isCancelled && isCancelled())
        throw StemSeparationError (StemFailureCode::cancelled, "Cancelled");
}

/** The cancel check of work on a helper: the job's, or the helper's owner
    going (a failure on the job's thread ends the helpers early). */
StemCancelCheck helperCancelCheck (const StemCancelCheck& isCancelled, const StemWorker& helper)
{
    return [&isCancelled, &helper] { return (isCancelled && isCancelled()) || helper.shouldStop(); };
}

/** A sample position of the source: `ms` at `rateHz`, clamped to 0 … `limit`
    before it becomes an integer. The times come from clients (a clip's
    in-point may be 1e308, infinite or NaN), and converting a double outside
    int64 is undefined. */
juce::int64 sampleAt (double ms, double rateHz, juce::int64 limit)
{
    const double samples = ms * rateHz / 1000.0;
    if (! (samples > 0))  // NaN too
        return 0;
    return samples >= (double) limit ? limit : (juce::int64) samples;
}

/** Reads `count` samples from `first` on into `decoded` (each range cleared
    first, so what a read leaves is silence; a mono source in both channels,
    channels past two not read), in blocks with a cancel check before each:
    a long source is seconds of reading. A PCM source goes in pieces, the
    first on this thread and each other through a reader of its own on a
    thread of its own; a compressed one, which decodes from where it can
    start, in one. */
void readInPieces (juce::AudioFormatReader& reader, const juce::File& readable, const juce::String& path, juce::int64 first,
                   int count, juce::AudioBuffer<float>& decoded, const StemCancelCheck& isCancelled)
{
    const int pieces = storesSamplesInFull (reader) ? (int) juce::jlimit ((juce::int64) 1, (juce::int64) maxDecodePieces, count / minDecodePieceSamples) : 1;
    // Each piece writes through a buffer of its own over its range: the
    // decoded buffer object itself is touched on this thread only.
    float* const channels[] = { decoded.getWritePointer (0), decoded.getWritePointer (1) };
    const auto readPiece = [&] (juce::AudioFormatReader& from, int piece, const StemCancelCheck& stop)
    {
        const int start = (int) ((juce::int64) count * piece / pieces);
        const int end = (int) ((juce::int64) count * (piece + 1) / pieces);
        for (int block = start; block < end; block += decodeBlockSamples)
        {
            throwIfCancelled (stop);
            const int length = std::min (decodeBlockSamples, end - block);
            juce::AudioBuffer<float> range (channels, 2, block, length);
            range.clear();
            from.read (&range, 0, length, first + block, true, true);
        }
    };
    std::vector<std::unique_ptr<StemWorker>> helpers;  // after what their tasks use: joined first on every way out
    for (int piece = 1; piece < pieces; ++piece)
    {
        helpers.push_back (std::make_unique<StemWorker>());
        helpers.back()->post ([&readPiece, &readable, &path, &isCancelled, &helper = *helpers.back(), piece]
        {
            juce::AudioFormatManager formats;
            formats.registerBasicFormats();
            const auto own = openAudioFileReader (formats, readable);
            if (own == nullptr)
                throw StemSeparationError (StemFailureCode::decode, "Could not read source audio: " + path);
            readPiece (*own, piece, helperCancelCheck (isCancelled, helper));
        });
    }
    readPiece (reader, 0, isCancelled);
    for (auto& helper : helpers)
        helper->waitUntilIdle();
}

/** One channel of `count` samples at `rateHz` into `outputCount` samples at
    44.1 kHz, by 5-point Lagrange interpolation, in pieces with a cancel check
    before each: output sample j is the interpolation at input position
    j × rateHz / 44100, so the stems line up with their source. Past the
    input's end the interpolator reads silence. */
void resampleChannel (const float* samples, juce::int64 count, double rateHz, float* output, juce::int64 outputCount,
                      const StemCancelCheck& isCancelled)
{
    const double speedRatio = rateHz / stemSampleRateHz;  // input samples per output sample
    juce::LagrangeInterpolator interpolator;
    interpolator.reset();
    // The interpolator evaluates around its newest sample but two: fed the
    // first two samples one for one (their outputs dropped), its first
    // output falls on input sample 0 instead of two samples before it.
    constexpr int leadInSamples = (int) juce::LagrangeInterpolator::getBaseLatency();
    float leadInOutput[leadInSamples] {};
    juce::int64 used = interpolator.process (1.0, samples, leadInOutput, leadInSamples, (int) std::min<juce::int64> (count, leadInSamples), 0);
    // A piece that starts with the input used up reads these, over and over.
    static constexpr float silence[8] {};
    for (juce::int64 produced = 0; produced < outputCount;)
    {
        throwIfCancelled (isCancelled);
        const int length = (int) std::min<juce::int64> (conversionPieceSamples, outputCount - produced);
        const auto available = count - used;
        if (available > 0)
            used += interpolator.process (speedRatio, samples + used, output + produced, length,
                                          (int) std::min<juce::int64> (available, std::numeric_limits<int>::max()), 0);
        else
            interpolator.process (speedRatio, silence, output + produced, length, (int) std::size (silence), (int) std::size (silence));
        produced += length;
    }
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

    const juce::int64 first = sampleAt (window.startMs, rateHz, total);
    const juce::int64 remaining = total - first;
    const juce::int64 count = window.lengthMs > 0 ? sampleAt (window.lengthMs, rateHz, remaining) : remaining;
    if (count < 1)
        throw StemSeparationError (StemFailureCode::decode, "Selected source window is empty.");

    // Compared as doubles: a header's rate (up to 2^32 Hz) may not fit an int.
    const bool converts = std::floor (rateHz) != stemSampleRateHz;
    const auto outputCount = converts ? (juce::int64) std::ceil ((double) count * stemSampleRateHz / rateHz) : count;
    if (outputCount > maxSamples || count > std::numeric_limits<int>::max())
        throw StemSeparationError (StemFailureCode::decode,
                                   "The source is " + durationText (outputCount) + " long; a stem separation with these models takes at most "
                                       + durationText (maxSamples) + " of audio, which it holds in memory several times over."
                                       + " Separate a shorter clip of it.");

    juce::AudioBuffer<float> decoded (2, (int) count);
    adviseHugePages (decoded);
    readInPieces (*reader, readable, path, first, (int) count, decoded, isCancelled);
    if (! converts)
        return decoded;

    juce::AudioBuffer<float> converted (2, (int) outputCount);
    adviseHugePages (converted);
    // The channels convert side by side, the right one on a thread of its
    // own; the buffers are touched as objects on this thread only.
    const float* const from[] = { decoded.getReadPointer (0), decoded.getReadPointer (1) };
    float* const to[] = { converted.getWritePointer (0), converted.getWritePointer (1) };
    StemWorker helper;
    helper.post ([&] { resampleChannel (from[1], count, rateHz, to[1], outputCount, helperCancelCheck (isCancelled, helper)); });
    resampleChannel (from[0], count, rateHz, to[0], outputCount, isCancelled);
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
