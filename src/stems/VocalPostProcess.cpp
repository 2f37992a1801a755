/*
 * Runs the vocal stem through its clean-up chain in place: bleed removal, dereverberation,
 * denoising with a gate, and a final level restore, each stage depending on the settings.
 * postProcessVocals fixes the order and passes the inner steps a progress callback that also
 * throws on a cancel. The level measured just before the dereverb travels past the denoiser and
 * gate to the restore, which uses it as its target. The remaining functions supply strength
 * tables, loudness measurement, the expander and the shelf filters those stages need.
 */
#include "stems/VocalPostProcess.h"

#include "core/Logger.h"
#include "engine/RnnoiseDenoise.h"
#include "stems/VocalDebleed.h"
#include "stems/VocalDereverb.h"

#include <algorithm>
#include <cmath>

namespace quorvalen
{
namespace
{
constexpr double vocalRateHz = 44100.0;
constexpr float maxMakeupGain = 3.98f;  // +12 dB: more would lift the noise dereverb left
// Above the knee the restore bends samples with a tanh towards 0.9 + 0.0989 = 0.9989, so they stay
// below full scale. The curve leaves the knee with slope 1, which avoids a kink.
constexpr float restoreKnee = 0.9f;
constexpr float restoreHeadroom = 0.0989f;

// An empty check means the run cannot be cancelled here.
void throwIfCancelled (const StemCancelCheck& isCancelled)
{
    if (isCancelled && isCancelled())
        throw StemSeparationError (StemFailureCode::cancelled, "Cancelled");
}

struct VocalGateParams
{
    double highPassHz, belowPeakDb, ratio, rangeDb;
};

// Rows run light, default, strong. A clean model gets a lower high-pass, a lower threshold and a
// smaller cut: at the default strength 50 Hz, 48 dB below the peak and at most 4 dB, against 80
// Hz, 42 dB and 10 dB.
VocalGateParams vocalGateParams (CleanupStrength strength, bool cleanModel) noexcept
{
    constexpr VocalGateParams separated[] = { { 60, 48, 1.5, 6 }, { 80, 42, 2.0, 10 }, { 100, 36, 2.5, 14 } };
    constexpr VocalGateParams clean[] = { { 40, 54, 1.15, 3 }, { 50, 48, 1.35, 4 }, { 60, 42, 1.6, 6 } };
    const int row = strength == CleanupStrength::light ? 0 : strength == CleanupStrength::strong ? 2 : 1;
    return cleanModel ? clean[row] : separated[row];
}

struct ShelfPair
{
    double presenceHz;
    float presenceDb;
    float airDb;
};

// The presence gain grows with the dereverb strength, as the stronger settings take more away from
// the voice's upper range.
ShelfPair restoreShelves (CleanupStrength strength) noexcept
{
    switch (strength)
    {
        case CleanupStrength::light: return { 3500, 0.75f, 0.5f };
        case CleanupStrength::strong: return { 4000, 2.0f, 1.0f };
        default: return { 3800, 1.5f, 0.75f };
    }
}

/** The mean square of each window, over all channels and its samples. */
template <typename SampleAt>
float gatedRmsOf (int channels, int samples, double sampleRateHz, SampleAt sampleAt)
{
    if (channels < 1 || samples < 1 || ! (sampleRateHz > 0))
        return 0;
    // Windows of 50 ms, 2205 samples at 44.1 kHz. The lower limit of 1 keeps the loop below
    // advancing at very low rates.
    int w = (int) (0.05 * sampleRateHz);
    if (w < 2)
        w = 1;
    std::vector<double> meanSquares;
    for (int start = 0; start < samples; start += w)
    {
        const int end = std::min (samples, start + w);
        double sum = 0;
        for (int c = 0; c < channels; ++c)
            for (int i = start; i < end; ++i)
            {
                const double x = sampleAt (c, i);
                sum += x * x;
            }
        // The last window may be short, so it is divided by its own length rather than by w.
        meanSquares.push_back (sum / ((double) channels * (end - start)));
    }
    const double loudest = *std::max_element (meanSquares.begin(), meanSquares.end());
    if (loudest <= 0)
        return 0;
    double kept = 0;
    int count = 0;
    // Windows more than 20 dB below the loudest are left out, so pauses do not pull the level
    // down. Mean squares of 0.04, 0.01 and 0.0001 give a limit of 0.0004; the first two are kept
    // and the result is sqrt (0.05 / 2) = 0.158. The loudest window always passes, so count is at
    // least 1.
    for (const double m : meanSquares)
        if (m >= 0.01 * loudest)
        {
            kept += m;
            ++count;
        }
    return (float) std::sqrt (kept / count);
}
} // namespace

VocalPostSettings vocalPostSettings (const StemSeparationRequest& request) noexcept
{
    return { request.vocalCleanup, request.dereverb, request.dereverbStrength };
}

// A clean model gets far less at each strength, such as 0.2 instead of 0.75 at the default.
float vocalDenoiseWet (CleanupStrength strength, bool cleanModel) noexcept
{
    switch (strength)
    {
        case CleanupStrength::light: return cleanModel ? 0.1f : 0.5f;
        case CleanupStrength::strong: return cleanModel ? 0.3f : 1.0f;
        default: return cleanModel ? 0.2f : 0.75f;
    }
}

// Downward expander whose threshold follows the stem's peak. A peak of 0.5 is -6 dB, so
// belowPeakDb = 42 puts the threshold at -48 dB. With ratio 2 and range 10, an envelope at -53 dB
// is lowered by 5 dB, while one at -70 dB would ask for 22 dB and gets the limit of 10. Above the
// threshold the gain is 1.
void applyPeakRelativeExpander (juce::AudioBuffer<float>& buffer, double sampleRateHz, float peak, double belowPeakDb,
                                double ratio, double rangeDb) noexcept
{
    const double rate = usableSampleRate (sampleRateHz);
    const double threshold = 20.0f * std::log10 (std::max (1.0e-6f, peak)) - belowPeakDb;
    // One-pole coefficients of 5 ms and 150 ms: the gate opens fast enough for a word's start and
    // closes slowly over its end.
    const double attack = std::exp (-1.0 / (0.005 * rate)), release = std::exp (-1.0 / (0.15 * rate));
    double env = 0;
    for (int i = 0; i < buffer.getNumSamples(); ++i)
    {
        const double p = peakAcrossChannelsAt (buffer, i);
        const double c = p > env ? attack : release;
        env = (1 - c) * p + c * env;
        const double below = 20 * std::log10 (env + 1e-9) - threshold;
        const double gainDb = std::max (-rangeDb, below < 0 ? below * (ratio - 1) : 0.0);
        // The same gain goes to every channel, taken from their common peak, so the stereo image
        // does not move as the gate works.
        const float gain = (float) std::pow (10.0, gainDb / 20);
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            buffer.getWritePointer (ch)[i] *= gain;
    }
}

// The order matters. Non-finite samples are zeroed before anything is filtered or measured, and
// the peak is taken after the high-pass so that low rumble does not raise the threshold. A nearly
// silent stem, with a peak up to 1e-6, skips the expander.
void gateVocalStem (juce::AudioBuffer<float>& buffer, double sampleRateHz, const StemCleanupSettings& settings)
{
    if (! settings.enabled || ! canCleanUp (buffer, sampleRateHz))
        return;
    const juce::ScopedNoDenormals noDenormals;
    const auto p = vocalGateParams (settings.strength, settings.cleanModel);
    zeroNonFiniteSamples (buffer);
    applyHighPass (buffer, sampleRateHz, p.highPassHz);
    const float peak = buffer.getMagnitude (0, buffer.getNumSamples());
    if (peak > 1.0e-6f)
        applyPeakRelativeExpander (buffer, sampleRateHz, peak, p.belowPeakDb, p.ratio, p.rangeDb);
}

// Returns 0 for a buffer with a non-finite sample. restoreVocalLevel takes a reference of 0 as no
// target and applies no makeup gain.
float gatedRms (const juce::AudioBuffer<float>& buffer, double sampleRateHz)
{
    if (! isAllFinite (buffer))
        return 0;
    return gatedRmsOf (buffer.getNumChannels(), buffer.getNumSamples(), sampleRateHz,
                       [&] (int c, int i) { return (double) buffer.getReadPointer (c)[i]; });
}

// Does not test for non-finite samples itself; restoreVocalLevel fills the data only with values
// it has already checked.
float gatedRmsOfChannels (int channels, int samples, double sampleRateHz, const std::vector<std::vector<float>>& data)
{
    return gatedRmsOf (channels, samples, sampleRateHz, [&] (int c, int i) { return (double) data[(size_t) c][(size_t) i]; });
}

// Biquad high shelf with slope 1, normalised by a0: low frequencies keep their level and high ones
// gain gainDb. Since a is the square root of the amplitude gain, the exponent divides by 40, not
// 20. A gain near 0 dB or an unusable a0 returns the default-constructed shelf.
HighShelf makeHighShelf (double frequencyHz, float gainDb, double sampleRateHz) noexcept
{
    HighShelf shelf;
    if (std::abs (gainDb) < 0.001f)
        return shelf;
    // Keeps the corner below half the rate, where the formulas hold: 10 kHz at a 16 kHz rate
    // becomes 7840 Hz.
    const double f = frequencyHz < 1 ? 1.0 : std::min (frequencyHz, 0.49 * sampleRateHz);
    const double a = std::pow (10.0, gainDb / 40.0);
    const double omega = 2 * juce::MathConstants<double>::pi * f / sampleRateHz;
    const double alpha = std::sin (omega) / 2 * std::sqrt (2.0);
    const double cosOmega = std::cos (omega), rootA = std::sqrt (a);
    const double a0 = (a + 1) - (a - 1) * cosOmega + 2 * rootA * alpha;
    if (! std::isfinite (a0) || std::abs (a0) < 1e-12)
        return shelf;
    shelf.b0 = (float) (a * ((a + 1) + (a - 1) * cosOmega + 2 * rootA * alpha) / a0);
    shelf.b1 = (float) (-2 * a * ((a - 1) + (a + 1) * cosOmega) / a0);
    shelf.b2 = (float) (a * ((a + 1) + (a - 1) * cosOmega - 2 * rootA * alpha) / a0);
    shelf.a1 = (float) (2 * ((a - 1) - (a + 1) * cosOmega) / a0);
    shelf.a2 = (float) (((a + 1) - (a - 1) * cosOmega - 2 * rootA * alpha) / a0);
    return shelf;
}

// Brightens the stem with two shelves, measures it, then lifts it towards referenceRms. The
// filtered samples go to a copy first, so a non-finite one ends the call with the buffer unchanged
// and a makeup of 1. The level is measured after the shelves, so the boost they add is not counted
// twice.
VocalRestoreResult restoreVocalLevel (juce::AudioBuffer<float>& buffer, double sampleRateHz, CleanupStrength dereverbStrength,
                                      float referenceRms)
{
    VocalRestoreResult result { referenceRms, 0, 1, 0, false };
    const int channels = buffer.getNumChannels(), samples = buffer.getNumSamples();
    if (channels < 1 || channels > 2 || samples < 1 || ! (sampleRateHz > 0) || ! isAllFinite (buffer))
        return result;
    const juce::ScopedNoDenormals noDenormals;
    const auto shelves = restoreShelves (dereverbStrength);
    auto presence = makeHighShelf (shelves.presenceHz, shelves.presenceDb, sampleRateHz);
    auto air = makeHighShelf (10000, shelves.airDb, sampleRateHz);
    std::vector<std::vector<float>> copy ((size_t) channels, std::vector<float> ((size_t) samples));
    for (int c = 0; c < channels; ++c)
    {
        const float* x = buffer.getReadPointer (c);
        for (int i = 0; i < samples; ++i)
        {
            const float y = air.process (c, presence.process (c, x[i]));
            if (! std::isfinite (y))
                return result;
            copy[(size_t) c][(size_t) i] = y;
        }
    }
    const float processed = gatedRmsOfChannels (channels, samples, sampleRateHz, copy);
    VocalRestoreResult restored { referenceRms, processed, 1, 0, false };
    // The stem is only ever raised. A reference of 0.1 against 0.05 gives a gain of 2, or 6 dB; a
    // ratio of 5 is held at 3.98, and one below 1 leaves the gain at 1. Both of the latter set
    // clamped. If either level is 0 there is nothing to compare, and the gain stays 1.
    if (referenceRms > 0 && processed > 0)
    {
        const float ratio = referenceRms / processed;
        if (ratio < 1)
            restored.clamped = true;
        else
        {
            restored.makeupGain = std::min (ratio, maxMakeupGain);
            restored.clamped = ratio > maxMakeupGain;
        }
    }
    restored.makeupDb = 20.0f * std::log10 (std::max (restored.makeupGain, 1.0e-6f));
    for (int c = 0; c < channels; ++c)
    {
        float* x = buffer.getWritePointer (c);
        for (int i = 0; i < samples; ++i)
        {
            const float y = restored.makeupGain * copy[(size_t) c][(size_t) i];
            const float magnitude = std::abs (y);
            // A magnitude of 1.2 becomes 0.9 + 0.0989 * tanh (3.03), about 0.998. This applies
            // even when the makeup gain is 1, as the shelves alone can push peaks up.
            x[i] = magnitude > restoreKnee ? std::copysign (restoreKnee + restoreHeadroom * std::tanh ((magnitude - restoreKnee) / restoreHeadroom), y) : y;
        }
    }
    return restored;
}

// When cleanup is enabled and the model is not a clean one, normalisedMixture must have at least
// the channels and samples of vocals, as it is read without a check. The stages write in place, so
// a cancel after the first one leaves the earlier changes in vocals.
void postProcessVocals (juce::AudioBuffer<float>& vocals, const juce::AudioBuffer<float>& normalisedMixture, float mean, float standardDeviation,
                        const VocalPostSettings& settings, bool cleanModel, const std::function<void (double)>& progress,
                        const StemCancelCheck& isCancelled)
{
    throwIfCancelled (isCancelled);
    if (progress)
        progress (0.0);
    const bool enhance = settings.vocalCleanup.enabled;
    const auto strength = settings.vocalCleanup.strength;
    // Dereverb and denoise split the first 0.9 of the progress: 0 to 0.45 and 0.45 to 0.9 when
    // both run, or all of it for the one that does. The last 0.1 is left for the gate and the
    // restore.
    const double dereverbShare = ! settings.dereverb ? 0.0 : enhance ? 0.45 : 0.9;
    const double denoiseShare = enhance ? 0.9 - dereverbShare : 0.0;
    // Every report of an inner step is also where a cancel is seen.
    const auto report = [&] (double from, double share)
    {
        // The returned callback refers to this call's isCancelled and progress, so it must not be
        // kept beyond the call; from and share are copied because they end with the outer lambda.
        return [&, from, share] (double fraction)
        {
            throwIfCancelled (isCancelled);
            if (progress)
                progress (from + share * fraction);
        };
    };

    if (enhance && ! cleanModel)
    {
        juce::AudioBuffer<float> residual (vocals.getNumChannels(), vocals.getNumSamples());
        for (int c = 0; c < vocals.getNumChannels(); ++c)
        {
            const float* mixture = normalisedMixture.getReadPointer (c);
            const float* vocal = vocals.getReadPointer (c);
            float* out = residual.getWritePointer (c);
            // Undoes the normalisation before subtracting, so both sides are on the stem's scale.
            // With a deviation of 0.1, a mean of 0.01 and a mixture value of 2, the mixture is
            // 0.21, and a vocal of 0.15 leaves 0.06.
            for (int i = 0; i < vocals.getNumSamples(); ++i)
                out[i] = standardDeviation * mixture[i] + mean - vocal[i];
        }
        debleedVocals (vocals, residual, vocalRateHz, strength);
        throwIfCancelled (isCancelled);
    }

    float reference = 0;
    if (settings.dereverb)
    {
        // Measured after the bleed removal and before the dereverb. The restore thus makes up for
        // what dereverb, denoiser and gate take away, but not for the bleed.
        reference = gatedRms (vocals, vocalRateHz);
        logMessage (logInfo, "stems", juce::String ("applied vocal dereverb strength=") + cleanupStrengthName (settings.dereverbStrength));
        dereverbVocals (vocals, vocalRateHz, settings.dereverbStrength, report (0.0, dereverbShare));
    }

    if (enhance)
    {
        const float wet = vocalDenoiseWet (strength, cleanModel);
        logMessage (logInfo, "stems", juce::String ("applied vocal cleanup strength=") + cleanupStrengthName (strength)
                                          + (cleanModel ? " (clean-model: de-bleed skipped)" : "") + " denoiseWet=" + juce::String (wet, 2));
        // The denoiser's own stop check is not used: a cancel must end the
        // chain with the cancellation error, which the progress report throws.
        applyRnnoiseDenoise (vocals, vocalRateHz, wet, report (dereverbShare, denoiseShare));
        // Enabled is passed as true because this branch runs only when the cleanup is on.
        gateVocalStem (vocals, vocalRateHz, { true, strength, cleanModel });
        throwIfCancelled (isCancelled);
    }

    if (settings.dereverb)
    {
        // Runs after the gate so that the makeup gain covers the gate's loss too, and so that the
        // gate sets its threshold from the level before the lift.
        const auto restored = restoreVocalLevel (vocals, vocalRateHz, settings.dereverbStrength, reference);
        logMessage (logInfo, "stems", "applied vocal restore ref=" + juce::String (restored.referenceRms, 4) + " proc="
                                          + juce::String (restored.processedRms, 4) + " makeup=" + juce::String (restored.makeupDb, 2)
                                          + "dB" + (restored.clamped ? " (clamped)" : ""));
    }

    throwIfCancelled (isCancelled);
    if (progress)
        progress (1.0);
}

} // namespace quorvalen
