/*
 * Cleans up drum, bass and other stems in place, with a fixed chain of steps for each kind. A
 * strength setting picks a row of parameters, which is softened when the settings name a clean
 * model. The drum and bass chains measure the stem's level statistics and drive a downward
 * expander from an envelope; the other chain uses the spectral gate. Non-finite samples are
 * cleared before any filter runs, and soft clipping comes last because earlier steps can raise
 * peaks. A stop check is asked between steps, and a stopped chain leaves the stem with the steps
 * done so far.
 */
#include "stems/StemCleanup.h"

#include "stems/SpectralGate.h"

#include <algorithm>
#include <cmath>

namespace quorvalen
{
namespace
{
constexpr double fallbackRateHz = 44100.0;
constexpr double unmeasurablyQuiet = 1.0e-6;  // a p95 or magnitude at or below this is not gated
constexpr double minSpreadDb = 6.0;           // window peaks closer than this have no floor to gate
constexpr double halfRangeSpreadDb = 12.0;    // below this spread the gate's range is halved
constexpr float clipKnee = 0.9f;
// The knee plus this headroom is 0.9999, the level softClipStem approaches but does not exceed.
constexpr float clipHeadroom = 0.0999f;

// Row index into the parameter tables, which must list light, medium and strong in that order; a
// value other than light or strong gets the medium row.
int strengthRow (CleanupStrength strength) noexcept
{
    return strength == CleanupStrength::light ? 0 : strength == CleanupStrength::strong ? 2 : 1;
}

double largestAt (const juce::AudioBuffer<float>& buffer, int index) noexcept
{
    return peakAcrossChannelsAt (buffer, index);
}

// Scales one sample of every channel by the same factor, so the balance between channels stays as
// it was.
void applyGain (juce::AudioBuffer<float>& buffer, int index, float gain) noexcept
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        buffer.getWritePointer (c)[index] *= gain;
}

float dbToGain (double db) noexcept
{
    return (float) std::pow (10.0, db / 20.0);
}

/** What the expanders measure of a stem's level statistics, or nothing when
    it is too quiet or too even to gate. */
struct GateLevels
{
    bool gate = false;
    double levelDb = 0, range = 0;
};

// Compares the 95th percentile of the windows, taken as the programme level, with the 20th, taken
// as the floor. Values of 0.5 and 0.05 are 20 dB apart and get the full range; 0.5 and 0.2 are
// about 8 dB apart and get half of it. Below 6 dB the default result, with gate false, tells the
// caller to leave the stem alone.
GateLevels measureGateLevels (const std::vector<double>& windowValues, double rangeDb)
{
    // percentileOfDoubles sorts the vector it is given, so it receives a copy and windowValues
    // keeps its order.
    const double p95 = percentileOfDoubles (std::vector<double> (windowValues), 0.95);
    if (p95 <= unmeasurablyQuiet)
        return {};
    const double levelDb = 20 * std::log10 (p95 + 1e-9);
    // The lower bound puts the floor at -120 dB at the least, so windows of pure silence do not
    // lead to the logarithm of zero.
    const double floorDb = 20 * std::log10 (std::max (unmeasurablyQuiet, percentileOfDoubles (std::vector<double> (windowValues), 0.20)));
    const double spread = levelDb - floorDb;
    if (spread < minSpreadDb)
        return {};
    return { true, levelDb, spread < halfRangeSpreadDb ? rangeDb / 2 : rangeDb };
}

int windowLength (double seconds, double rateHz) noexcept
{
    const int length = (int) (seconds * rateHz);
    // At least 1, because callers advance by this length and a step of 0 would loop forever. 0.01
    // s at 44.1 kHz gives 441.
    return length < 2 ? 1 : length;
}

// Lowers the passages between drum hits. The peaks of 10 ms windows set the threshold, then an
// envelope with instant attack, a hold and an exponential release sets the gain sample by sample.
// The stem needs at least one sample, which canCleanUp ensures for the chain.
void expandDrums (juce::AudioBuffer<float>& stem, double rate, const DrumCleanupParams& p)
{
    const int n = stem.getNumSamples();
    const int w = windowLength (0.01, rate);
    std::vector<double> peaks;
    for (int start = 0; start < n; start += w)
    {
        double peak = 0;
        for (int i = start; i < std::min (n, start + w); ++i)
            peak = std::max (peak, largestAt (stem, i));
        peaks.push_back (peak);
    }
    const auto levels = measureGateLevels (peaks, p.rangeDb);
    if (! levels.gate)
        return;
    const double threshold = levels.levelDb - p.thresholdBelowP95Db;
    // Share of the envelope kept per sample: after releaseMs without new peaks about 37 % of the
    // distance to the current level remains.
    const double release = std::exp (-1.0 / (p.releaseMs * 0.001 * rate));
    const int hold = std::max (0, (int) (p.holdMs * 0.001 * rate));
    // The extra decibels taken off per decibel below the threshold: a ratio of 1.8 gives 0.8.
    const double slope = p.ratio - 1;
    double env = largestAt (stem, 0);
    int counter = env > 0 ? hold : 0;
    for (int i = 0; i < n; ++i)
    {
        // Read before the gain is applied to this sample, so the envelope follows the unprocessed
        // signal.
        const double peak = largestAt (stem, i);
        if (peak >= env)
        {
            env = peak;
            // A new peak restarts the hold, during which the envelope stays level; a holdMs of 15
            // at 44.1 kHz lasts 661 samples.
            counter = hold;
        }
        else if (counter > 0)
            --counter;
        else
            env = (1 - release) * peak + release * env;
        applyGain (stem, i, dbToGain (expanderGainDb (20 * std::log10 (env + 1e-9) - threshold, slope, p.kneeDb, levels.range)));
    }
}

// Boosts attacks by comparing a fast and a slow envelope of the same peaks. At an onset the fast
// one runs ahead; in steady or decaying sound the two draw together or the slow one stays above,
// and the gain returns to 0 dB.
void shapeTransients (juce::AudioBuffer<float>& stem, double rate, double amountDb)
{
    if (amountDb <= 0)
        return;
    const auto coefficient = [rate] (double seconds) { return std::exp (-1.0 / (rate * seconds)); };
    const double fastAttack = coefficient (0.0005), fastRelease = coefficient (0.030);
    const double slowAttack = coefficient (0.018), slowRelease = coefficient (0.180);
    // Both envelopes start equal, so the start of the stem is not mistaken for an onset.
    double fast = largestAt (stem, 0), slow = fast;
    for (int i = 0; i < stem.getNumSamples(); ++i)
    {
        const double p = largestAt (stem, i);
        fast = p > fast ? (1 - fastAttack) * p + fastAttack * fast : (1 - fastRelease) * p + fastRelease * fast;
        slow = p > slow ? (1 - slowAttack) * p + slowAttack * slow : (1 - slowRelease) * p + slowRelease * slow;
        // The boost is full once the fast envelope reaches twice the slow one. At 1.5 times, t is
        // 0.5 and an amountDb of 4 adds 2 dB. The small term avoids dividing zero by zero.
        const double t = std::clamp (fast / (slow + 1e-9) - 1, 0.0, 1.0);
        applyGain (stem, i, dbToGain (amountDb * t));
    }
}

// Lowers the gaps between bass notes. Detection uses the stem below 600 Hz, so treble spill does
// not hold the gate open, but the gain is applied to the full-band stem.
void expandBass (juce::AudioBuffer<float>& stem, double rate, const BassCleanupParams& p)
{
    const int n = stem.getNumSamples();
    std::vector<double> trace ((size_t) n, 0.0);
    for (int c = 0; c < stem.getNumChannels(); ++c)
    {
        // A new filter per channel, so that no state carries over from the end of the channel
        // before.
        auto lowPass = makeLowPassBiquad (rate, 600);
        const float* x = stem.getReadPointer (c);
        for (int i = 0; i < n; ++i)
            trace[(size_t) i] = std::max (trace[(size_t) i], std::abs (lowPass.process (x[i])));
    }
    const int w = windowLength (0.05, rate);
    std::vector<double> rms;
    for (int start = 0; start < n; start += w)
    {
        const int end = std::min (n, start + w);
        double sum = 0;
        for (int i = start; i < end; ++i)
            sum += trace[(size_t) i] * trace[(size_t) i];
        // The last window may be shorter than w, so the mean divides by the samples it really has.
        const int count = end - start < 2 ? 1 : end - start;
        rms.push_back (std::sqrt (sum / count));
    }
    const auto levels = measureGateLevels (rms, p.rangeDb);
    if (! levels.gate)
        return;
    const double threshold = levels.levelDb - p.thresholdBelowP95Db;
    const double attack = std::exp (-1.0 / (p.attackMs * 0.001 * rate));
    const double release = std::exp (-1.0 / (p.releaseMs * 0.001 * rate));
    const int hold = std::max (0, (int) (p.holdMs * 0.001 * rate));
    const double slope = p.ratio - 1;
    // This envelope follows squared values. That is why its level below uses 10 * log10: 0.01
    // gives -20 dB, just as an amplitude of 0.1 does with 20 * log10.
    double env = trace[0] * trace[0];
    int counter = env > 0 ? hold : 0;
    for (int i = 0; i < n; ++i)
    {
        const double q = trace[(size_t) i] * trace[(size_t) i];
        if (q >= env)
        {
            counter = hold;
            // Unlike the drum envelope, this one rises gradually. It stays at or below a rising
            // input, so the hold keeps restarting until the input falls under it.
            env = (1 - attack) * q + attack * env;
        }
        else if (counter > 0)
            --counter;
        else
            env = (1 - release) * q + release * env;
        applyGain (stem, i, dbToGain (expanderGainDb (10 * std::log10 (env + 1e-18) - threshold, slope, p.kneeDb, levels.range)));
    }
}

// Adds upper harmonics to the bass: the part below 200 Hz is saturated, then high-passed at 120 Hz
// so that mostly the new overtones are mixed in and the lowest fundamentals are not doubled.
void exciteBass (juce::AudioBuffer<float>& stem, double rate, double mix)
{
    for (int c = 0; c < stem.getNumChannels(); ++c)
    {
        auto lowPass = makeLowPassBiquad (rate, 200);
        auto highPass = makeHighPassBiquad (rate, 120);
        float* x = stem.getWritePointer (c);
        for (int i = 0; i < stem.getNumSamples(); ++i)
        {
            // Small samples pass the tanh at unity gain, since 0.25 * 4 = 1, while loud ones
            // flatten towards 0.25: 0.5 becomes about 0.24. That bending creates the harmonics.
            const double harmonics = highPass.process (0.25 * std::tanh (4 * lowPass.process (x[i])));
            x[i] = (float) (x[i] + mix * harmonics);
        }
    }
}

// Second-order low-pass or high-pass coefficients, all divided by a0 so that the filter needs no
// division per sample.
Biquad makeButterworth (double sampleRateHz, double cutoffHz, bool highPass) noexcept
{
    const double rate = usableSampleRate (sampleRateHz);
    double cutoff = cutoffHz;
    // Keeps the cutoff under half the sample rate, where the design breaks down: 600 Hz at a rate
    // of 1000 Hz becomes 490 Hz.
    if (cutoff > 0.49 * rate)
        cutoff = 0.49 * rate;
    else if (cutoff < 10)
        cutoff = 10;
    const double omega = 2 * juce::MathConstants<double>::pi * cutoff / rate;
    // The usual sin(omega) / (2Q) with Q = 1 / sqrt(2), which gives the flat Butterworth response.
    const double alpha = std::sin (omega) / std::sqrt (2.0);
    const double a0 = 1 + alpha, cosOmega = std::cos (omega);
    Biquad q;
    if (highPass)
    {
        q.b0 = q.b2 = (1 + cosOmega) / 2 / a0;
        q.b1 = -(1 + cosOmega) / a0;
    }
    else
    {
        q.b0 = q.b2 = (1 - cosOmega) / 2 / a0;
        q.b1 = (1 - cosOmega) / a0;
    }
    // The feedback terms are the same for both filter types; only the b coefficients differ.
    q.a1 = -2 * cosOmega / a0;
    q.a2 = (1 - alpha) / a0;
    return q;
}
} // namespace

// Ignores case and surrounding spaces, so " Strong " is strong; an empty or unknown word falls
// back to medium.
CleanupStrength parseCleanupStrength (const juce::String& text)
{
    const auto word = text.trim().toLowerCase();
    return word == "light" ? CleanupStrength::light : word == "strong" ? CleanupStrength::strong : CleanupStrength::medium;
}

const char* cleanupStrengthName (CleanupStrength strength) noexcept
{
    // These words are the ones parseCleanupStrength recognises, so a name written out reads back
    // as the same strength.
    return strength == CleanupStrength::light ? "light" : strength == CleanupStrength::strong ? "strong" : "medium";
}

DrumCleanupParams drumCleanupParams (CleanupStrength strength, bool cleanModel) noexcept
{
    // The values fill the struct by position, so reordering or inserting a field there changes
    // what these numbers mean.
    constexpr DrumCleanupParams rows[] = { { 20, 33, 1.4, 6, 20, 180, 6, 2.0 },
                                    { 25, 28, 1.8, 9, 15, 140, 6, 3.5 },
                                    { 28, 24, 2.3, 11, 10, 110, 6, 5.0 } };
    auto p = rows[strengthRow (strength)];
    if (cleanModel)
    {
        // Halves the part of the ratio above 1, which is the expander's slope: 1.8 becomes 1.4.
        // Halving the ratio itself could take it below 1 and turn the slope negative.
        p.ratio = 1 + (p.ratio - 1) / 2;
        p.rangeDb /= 2;
        p.transientDb *= 0.4;
    }
    return p;
}

BassCleanupParams bassCleanupParams (CleanupStrength strength, bool cleanModel) noexcept
{
    constexpr BassCleanupParams rows[] = { { 20, 32, 1.2, 3, 20, 50, 300, 6, 0.10 },
                                    { 24, 36, 1.35, 6, 25, 75, 400, 8, 0.16 },
                                    { 28, 40, 1.55, 9, 30, 100, 550, 10, 0.22 } };
    auto p = rows[strengthRow (strength)];
    if (cleanModel)
    {
        p.ratio = 1 + (p.ratio - 1) / 2;
        p.rangeDb /= 2;
        p.exciterMix /= 2;
    }
    return p;
}

// A clean model halves both the gate's attenuation in decibels and the stereo widening; the
// high-pass, percentile and threshold factor stay as they are.
OtherCleanupParams otherCleanupParams (CleanupStrength strength, bool cleanModel) noexcept
{
    constexpr OtherCleanupParams rows[] = { { 20, 0.08, 1.0, 3, 0.1 }, { 24, 0.10, 1.1, 5, 0.2 }, { 28, 0.15, 1.25, 6, 0.3 } };
    auto p = rows[strengthRow (strength)];
    if (cleanModel)
    {
        p.floorDb /= 2;
        p.width /= 2;
    }
    return p;
}

double usableSampleRate (double sampleRateHz) noexcept
{
    return std::isfinite (sampleRateHz) && sampleRateHz > 0 ? sampleRateHz : fallbackRateHz;
}

bool canCleanUp (const juce::AudioBuffer<float>& buffer, double sampleRateHz) noexcept
{
    // The expanders and the transient shaper divide by the rate without a fallback of their own,
    // so the chains rely on this check before they run.
    return buffer.getNumChannels() > 0 && buffer.getNumSamples() > 0 && std::isfinite (sampleRateHz) && sampleRateHz > 0;
}

Biquad makeHighPassBiquad (double sampleRateHz, double cutoffHz) noexcept
{
    return makeButterworth (sampleRateHz, cutoffHz, true);
}

Biquad makeLowPassBiquad (double sampleRateHz, double cutoffHz) noexcept
{
    return makeButterworth (sampleRateHz, cutoffHz, false);
}

// Must run before the recursive filters: one NaN entering their feedback would turn every later
// sample of the channel into NaN.
void zeroNonFiniteSamples (juce::AudioBuffer<float>& buffer) noexcept
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
    {
        float* x = buffer.getWritePointer (c);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (! std::isfinite (x[i]))
                x[i] = 0;
    }
}

void applyHighPass (juce::AudioBuffer<float>& buffer, double sampleRateHz, double cutoffHz) noexcept
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
    {
        // Built inside the loop so that each channel starts with a fresh filter state.
        auto filter = makeHighPassBiquad (sampleRateHz, cutoffHz);
        float* x = buffer.getWritePointer (c);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            x[i] = (float) filter.process (x[i]);
    }
}

// Leaves samples up to 0.9 untouched and bends larger ones towards 0.9999. The tanh has slope 1 at
// the knee, so the curve has no corner there; a sample of 1.0 becomes about 0.976, and copysign
// restores the sign.
void softClipStem (juce::AudioBuffer<float>& buffer) noexcept
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
    {
        float* x = buffer.getWritePointer (c);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const float magnitude = std::abs (x[i]);
            if (magnitude > clipKnee)
                x[i] = std::copysign (clipKnee + clipHeadroom * std::tanh ((magnitude - clipKnee) / clipHeadroom), x[i]);
        }
    }
}

// Gain in decibels for a level overDb above the threshold: 0 above the knee, slope * overDb below
// it, limited to -rangeDb. With slope 0.8 and range 9, -10 gives -8 and -20 gives -9.
double expanderGainDb (double overDb, double slope, double kneeDb, double rangeDb) noexcept
{
    const double half = kneeDb / 2;
    if (overDb >= half)
        return 0;
    // With a knee of 0 one of the two tests catches every level, so the division by kneeDb below
    // is not reached.
    if (overDb <= -half)
        return std::max (-rangeDb, slope * overDb);
    // A parabola that meets both straight parts: 0 at +half and -slope * half at -half. With slope
    // 0.8 and a knee of 6, a level right at the threshold gives -0.6 dB.
    return std::max (-rangeDb, -slope * (half - overDb) * (half - overDb) / (2 * kneeDb));
}

// Sorts the caller's vector, which is why it asks for an rvalue. Same rounding as
// percentileOfFloats: 21 values at 0.95 give index 19.
double percentileOfDoubles (std::vector<double>&& values, double p)
{
    if (values.empty())
        return 0;
    std::sort (values.begin(), values.end());
    const double index = std::nearbyint ((double) (values.size() - 1) * std::clamp (p, 0.0, 1.0));
    return values[std::min (values.size() - 1, (size_t) index)];
}

// The index is not checked and must lie within the buffer; a buffer without channels gives 0.
double peakAcrossChannelsAt (const juce::AudioBuffer<float>& buffer, int index) noexcept
{
    double peak = 0;
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        peak = std::max (peak, (double) std::abs (buffer.getReadPointer (c)[index]));
    return peak;
}

// Raises the difference between the first two channels and leaves their sum alone, so a mono
// mixdown does not change. With amount 0.2, 0.6 and 0.2 become 0.64 and 0.16, which still add up
// to 0.8.
void widenStereo (juce::AudioBuffer<float>& buffer, double amount) noexcept
{
    if (amount <= 0 || buffer.getNumChannels() < 2)
        return;
    const float sideGain = (float) (1 + amount);
    float* left = buffer.getWritePointer (0);
    float* right = buffer.getWritePointer (1);
    for (int i = 0; i < buffer.getNumSamples(); ++i)
    {
        const float mid = (left[i] + right[i]) / 2, side = (left[i] - right[i]) / 2 * sideGain;
        left[i] = mid + side;
        right[i] = mid - side;
    }
}

namespace
{
/** Runs a chain's steps in order, asking `shouldStop` before each: one step
    over a long stem takes seconds. Whether every step ran. */
bool runChainSteps (std::initializer_list<std::function<void()>> steps, const CleanupStopCheck& shouldStop)
{
    for (const auto& step : steps)
    {
        // An empty check means the chain cannot be stopped. There is no check after the last step,
        // so a finished chain reports true.
        if (shouldStop && shouldStop())
            return false;
        step();
    }
    return true;
}
} // namespace

void cleanupDrumStem (juce::AudioBuffer<float>& stem, double sampleRateHz, const StemCleanupSettings& settings)
{
    // The empty check selects the overload with four parameters and lets every step run, so its
    // result can be dropped.
    cleanupDrumStem (stem, sampleRateHz, settings, {});
}

void cleanupBassStem (juce::AudioBuffer<float>& stem, double sampleRateHz, const StemCleanupSettings& settings)
{
    cleanupBassStem (stem, sampleRateHz, settings, {});
}

void cleanupOtherStem (juce::AudioBuffer<float>& stem, double sampleRateHz, const StemCleanupSettings& settings)
{
    cleanupOtherStem (stem, sampleRateHz, settings, {});
}

bool cleanupDrumStem (juce::AudioBuffer<float>& stem, double sampleRateHz, const StemCleanupSettings& settings,
                      const CleanupStopCheck& shouldStop)
{
    // True means "not stopped", so a disabled or unusable stem also reports success, untouched.
    if (! settings.enabled || ! canCleanUp (stem, sampleRateHz))
        return true;
    // Envelope and filter tails decay into denormal numbers, which can slow the arithmetic a great
    // deal; they are flushed to zero for the duration of the chain.
    const juce::ScopedNoDenormals noDenormals;
    const auto p = drumCleanupParams (settings.strength, settings.cleanModel);
    // The high-pass comes before the expander so that rumble does not lift the measured levels,
    // and the transient boost comes after it so that it does not shift the expander's threshold.
    return runChainSteps ({ [&] { zeroNonFiniteSamples (stem); },
                            [&] { applyHighPass (stem, sampleRateHz, p.highPassHz); },
                            [&] { expandDrums (stem, sampleRateHz, p); },
                            [&] { shapeTransients (stem, sampleRateHz, p.transientDb); },
                            [&] { softClipStem (stem); } },
                          shouldStop);
}

bool cleanupBassStem (juce::AudioBuffer<float>& stem, double sampleRateHz, const StemCleanupSettings& settings,
                      const CleanupStopCheck& shouldStop)
{
    if (! settings.enabled || ! canCleanUp (stem, sampleRateHz))
        return true;
    const juce::ScopedNoDenormals noDenormals;
    const auto p = bassCleanupParams (settings.strength, settings.cleanModel);
    // The exciter follows the expander, so its harmonics are made from the gated bass and do not
    // bring back what was lowered between notes.
    return runChainSteps ({ [&] { zeroNonFiniteSamples (stem); },
                            [&] { applyHighPass (stem, sampleRateHz, p.highPassHz); },
                            [&] { expandBass (stem, sampleRateHz, p); },
                            [&] {
                                if (p.exciterMix > 0)
                                    exciteBass (stem, sampleRateHz, p.exciterMix);
                            },
                            [&] { softClipStem (stem); } },
                          shouldStop);
}

bool cleanupOtherStem (juce::AudioBuffer<float>& stem, double sampleRateHz, const StemCleanupSettings& settings,
                       const CleanupStopCheck& shouldStop)
{
    if (! settings.enabled || ! canCleanUp (stem, sampleRateHz))
        return true;
    const juce::ScopedNoDenormals noDenormals;
    const auto p = otherCleanupParams (settings.strength, settings.cleanModel);
    // Done ahead of the chain because the level test below needs finite samples. It therefore runs
    // even if the first stop check ends the chain.
    zeroNonFiniteSamples (stem);
    if (stem.getMagnitude (0, stem.getNumSamples()) <= unmeasurablyQuiet)
        return true;
    // The gate's result is ignored on purpose of the flow here: false means it left the stem
    // unchanged, and widening and clipping still apply.
    return runChainSteps ({ [&] { applyHighPass (stem, sampleRateHz, p.highPassHz); },
                            [&] { spectralGateOther (stem, sampleRateHz, p); },
                            [&] { widenStereo (stem, p.width); },
                            [&] { softClipStem (stem); } },
                          shouldStop);
}

} // namespace quorvalen
