/*
 * Cleans a recorded take in place: it loads the whole file, filters out rumble, denoises, gates
 * what noise is left, and swaps the result in for the original. The noise floor is measured twice,
 * first to decide whether to clean at all and again after denoising to place the gate. All
 * processing happens on a buffer in memory, so a failure or a stop before the final replacement
 * leaves the take as it was. The stages share the sample rate chosen at the beginning and must run
 * in this order.
 */
#include "recording/NoiseCleanup.h"

#include "core/AtomicFileReplace.h"
#include "core/Logger.h"
#include "engine/RnnoiseDenoise.h"
#include "recording/TakeWavWriter.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>

namespace quorvalen
{
namespace
{
constexpr const char* tag = "recording";
constexpr double alreadyCleanFloorDb = -75.0;
constexpr float rumbleCutoffHz = 80.0f;
constexpr float denoiseMix = 0.8f;
constexpr double gateAboveResidualDb = 9.0;
constexpr double highestGateThresholdDb = -34.0;
constexpr int writeBlockSamples = 8192;
constexpr double silenceDb = -100.0;
constexpr const char* notCleanedWhileStopping = "The recording was not cleaned: the backend is shutting down";

CleanupResult failed (const juce::String& error)
{
    CleanupResult result;
    result.error = error;
    return result;
}

double levelDb (double linear)
{
    return linear > 1.0e-9 ? 20.0 * std::log10 (linear) : silenceDb;
}

void removeRumble (juce::AudioBuffer<float>& buffer, double rateHz)
{
    const auto coefficients = juce::dsp::IIR::Coefficients<float>::makeHighPass (rateHz, rumbleCutoffHz);
    for (int c = 0; c < buffer.getNumChannels(); ++c)
    {
        // A new filter for each channel, since its state carries over from sample to sample and
        // must not leak from one channel into the next.
        juce::dsp::IIR::Filter<float> filter (coefficients);
        auto* samples = buffer.getWritePointer (c);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            samples[i] = filter.processSample (samples[i]);
    }
}

/** The cleaned audio written beside the take and renamed over it. */
juce::String replaceWithCleaned (const juce::File& file, const juce::AudioBuffer<float>& buffer, double rateHz)
{
    ReplacementFile cleaned (file);
    auto writer = makeTakeWavWriter (cleaned.createOutputStream(), rateHz, buffer.getNumChannels());
    if (writer == nullptr)
        return "Could not write the cleaned recording";
    for (int start = 0; start < buffer.getNumSamples(); start += writeBlockSamples)
        if (! writer->writeFromAudioSampleBuffer (buffer, start, std::min (writeBlockSamples, buffer.getNumSamples() - start)))
            return "The cleaned recording could not be written";
    // Destroying the writer completes the file; this must happen before it is installed over the
    // take.
    writer.reset();
    if (const auto installed = cleaned.install (ReplacementFile::ExistingTarget::replace); installed.failed())
    {
        logMessage (logWarn, tag, "cleaned take not installed: " + installed.getErrorMessage());
        return "The cleaned recording could not replace the original";
    }
    return {};
}
} // namespace

CleanupResult cleanRecordingNoise (const CleanupRequest& request, juce::AudioFormatManager& formats,
                                   const std::function<bool()>& stopRequested)
{
    // An empty function means the work is never asked to stop.
    const auto stopping = [&stopRequested] { return stopRequested && stopRequested(); };
    if (! request.file.existsAsFile())
        return failed ("The recording file is missing");
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (request.file));
    if (reader == nullptr)
        return failed ("The recording could not be read back");

    // The requested rate takes precedence over the file's, and is also the rate the cleaned file
    // is written with.
    const double rate = request.sampleRate > 0.0 ? request.sampleRate : reader->sampleRate;
    const int channels = (int) reader->numChannels;
    const auto length = reader->lengthInSamples;
    if (! (rate > 0.0) || channels < 1 || length < 1)
        return failed ("The recording has no usable audio");
    // 2^31 samples is one more than an int can hold, and the length is cast to int below.
    if (length >= (juce::int64) 1 << 31)
        return failed ("The recording is too long to clean");

    if (stopping())
        return failed (notCleanedWhileStopping);
    juce::AudioBuffer<float> buffer (channels, (int) length);
    if (! reader->read (&buffer, 0, (int) length, 0, true, true))
        return failed ("The recording could not be read back");
    // Releases the take before it is replaced.
    reader.reset();

    CleanupResult result;
    result.floorDb = noiseFloorDb (buffer, rate);
    // A take this quiet counts as a success and is not rewritten.
    if (result.floorDb <= alreadyCleanFloorDb)
    {
        logMessage (logInfo, tag, "cleanup skipped, floor " + juce::String (result.floorDb, 1) + " dB is already clean");
        result.ok = result.skipped = true;
        return result;
    }

    removeRumble (buffer, rate);
    applyRnnoiseDenoise (buffer, rate, denoiseMix, {}, stopRequested);
    // The denoiser is given the same stop test, so after a stop the buffer may be only partly
    // processed and must not replace the take.
    if (stopping())
        return failed (notCleanedWhileStopping);
    // Measured again because the gate has to sit just above what the denoiser left. A residual of
    // -60 dB puts the threshold at -51 dB; one of -40 dB would give -31 dB and is held to -34 dB,
    // so that quiet speech is not gated as noise.
    result.residualDb = noiseFloorDb (buffer, rate);
    applyNoiseGate (buffer, rate, std::min (result.residualDb + gateAboveResidualDb, highestGateThresholdDb));

    if (const auto error = replaceWithCleaned (request.file, buffer, rate); error.isNotEmpty())
        return failed (error);
    logMessage (logInfo, tag, "cleanup floor=" + juce::String (result.floorDb, 1) + "dB residual="
                                  + juce::String (result.residualDb, 1) + "dB wet=" + juce::String (denoiseMix, 2));
    result.ok = true;
    return result;
}

// Takes the level a tenth of the way up the sorted 20 ms RMS levels, so pauses set the floor and
// louder passages do not. Ten seconds at 48 kHz make 500 windows of 960 samples, and the level at
// index 50 is used. With fewer than ten windows it is the quietest one. Empty audio or a rate not
// above 0 gives -100 dB.
double noiseFloorDb (const juce::AudioBuffer<float>& buffer, double sampleRateHz)
{
    const int channels = buffer.getNumChannels(), numSamples = buffer.getNumSamples();
    if (channels < 1 || numSamples < 1 || ! (sampleRateHz > 0.0))
        return silenceDb;

    const int window = std::max (16, (int) (sampleRateHz * 20.0 / 1000.0));
    std::vector<double> levels;
    levels.reserve ((size_t) (numSamples / window + 1));
    double sum = 0.0;
    int filled = 0;
    for (int i = 0; i < numSamples; ++i)
    {
        double mono = 0.0;
        for (int c = 0; c < channels; ++c)
            mono += buffer.getSample (c, i);
        // The channels are averaged before squaring, so content in opposite phase cancels and does
        // not count towards the floor.
        mono /= channels;
        sum += mono * mono;
        if (++filled == window || i == numSamples - 1)
        {
            // Divides by the samples really gathered, as the last window may be shorter.
            levels.push_back (std::sqrt (sum / filled));
            sum = 0.0;
            filled = 0;
        }
    }
    const auto tenth = levels.begin() + (std::ptrdiff_t) (levels.size() / 10);
    // Only the element at `tenth` needs to be in its sorted place, so a full sort is not needed.
    std::nth_element (levels.begin(), tenth, levels.end());
    return levelDb (*tenth);
}

void applyNoiseGate (juce::AudioBuffer<float>& buffer, double sampleRateHz, double thresholdDb)
{
    const int channels = buffer.getNumChannels(), numSamples = buffer.getNumSamples();
    if (channels < 1 || numSamples < 1 || ! (sampleRateHz > 0.0))
        return;

    constexpr double rangeDb = 9.0, depthDb = 18.0;
    // Smoothing factors for 5 ms and 30 ms: at 48 kHz the attack is exp(-1/240), about 0.9958 per
    // sample.
    const double attack = std::exp (-1.0 / (sampleRateHz * 5.0 / 1000.0));
    const double release = std::exp (-1.0 / (sampleRateHz * 30.0 / 1000.0));
    double envelope = 0.0, gain = 1.0;
    for (int i = 0; i < numSamples; ++i)
    {
        // The loudest channel drives one gain for all, which keeps the balance between channels.
        double peak = 0.0;
        for (int c = 0; c < channels; ++c)
            peak = std::max (peak, (double) std::abs (buffer.getSample (c, i)));
        envelope = peak + (envelope - peak) * (peak > envelope ? attack : release);
        const double level = levelDb (envelope);
        const double under = std::clamp (thresholdDb - level, 0.0, rangeDb);
        // The cut grows with the distance below the threshold: 3 dB under gives 6 dB of cut, a
        // gain of about 0.5, and 9 dB or more gives the full 18 dB, about 0.126. The gate never
        // mutes completely.
        const double target = level >= thresholdDb ? 1.0 : std::pow (10.0, -(under / rangeDb) * depthDb / 20.0);
        // The gain is smoothed as well, opening at the fast rate and closing at the slow one, so
        // that word endings fade instead of being cut off.
        gain = target + (gain - target) * (target > gain ? attack : release);
        for (int c = 0; c < channels; ++c)
            buffer.setSample (c, i, (float) (buffer.getSample (c, i) * gain));
    }
}

} // namespace quorvalen
