#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <vector>

namespace quorvalen
{

/** How hard a clean-up works. */
enum class CleanupStrength : int
{
    light = 0,
    medium = 1,
    strong = 2,
};

/** "light" and "strong" (trimmed, any case); anything else is medium. */
CleanupStrength parseCleanupStrength (const juce::String& text);
/** "light", "medium" or "strong". */
const char* cleanupStrengthName (CleanupStrength strength) noexcept;

/** The clean-up of one stem. cleanModel (a stem from the RoFormer packs,
    which bleed less) softens every chain. */
struct StemCleanupSettings
{
    bool enabled = false;
    CleanupStrength strength = CleanupStrength::medium;
    bool cleanModel = false;
};

/** The per-stem clean-up chains run offline on a whole stem buffer, in place,
    deterministic; they allocate and take seconds on long stems. A chain with
    settings disabled, no channel or sample, or a rate that is not a positive
    finite number leaves the buffer exactly as it was. Denormals are flushed
    for the duration of a chain. Thread: the stem job's worker (or the vocal
    finishing task); any number at once on different buffers. */
void cleanupDrumStem (juce::AudioBuffer<float>& stem, double sampleRateHz, const StemCleanupSettings& settings);
void cleanupBassStem (juce::AudioBuffer<float>& stem, double sampleRateHz, const StemCleanupSettings& settings);
void cleanupOtherStem (juce::AudioBuffer<float>& stem, double sampleRateHz, const StemCleanupSettings& settings);

/** The same, asking `shouldStop` (may be empty) before each step of the
    chain; once it answers true the chain ends there, the stem half done.
    Returns whether the whole chain ran. */
using CleanupStopCheck = std::function<bool()>;
bool cleanupDrumStem (juce::AudioBuffer<float>& stem, double sampleRateHz, const StemCleanupSettings& settings,
                      const CleanupStopCheck& shouldStop);
bool cleanupBassStem (juce::AudioBuffer<float>& stem, double sampleRateHz, const StemCleanupSettings& settings,
                      const CleanupStopCheck& shouldStop);
bool cleanupOtherStem (juce::AudioBuffer<float>& stem, double sampleRateHz, const StemCleanupSettings& settings,
                       const CleanupStopCheck& shouldStop);

/** The chains' table rows by strength (anything but light and strong is
    medium), softened for the clean model. */
struct DrumCleanupParams
{
    double highPassHz, thresholdBelowP95Db, ratio, rangeDb, holdMs, releaseMs, kneeDb, transientDb;
};
DrumCleanupParams drumCleanupParams (CleanupStrength strength, bool cleanModel) noexcept;

struct BassCleanupParams
{
    double highPassHz, thresholdBelowP95Db, ratio, rangeDb, attackMs, holdMs, releaseMs, kneeDb, exciterMix;
};
BassCleanupParams bassCleanupParams (CleanupStrength strength, bool cleanModel) noexcept;

/** The other stem's row is also what its spectral gate reads. */
struct OtherCleanupParams
{
    double highPassHz, noisePercentile, thresholdFactor, floorDb, width;
};
OtherCleanupParams otherCleanupParams (CleanupStrength strength, bool cleanModel) noexcept;

/** A second-order section, coefficients divided by a0, filtered in direct
    form I in double precision; fresh state is zero. */
struct Biquad
{
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    double process (double x) noexcept
    {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

/** Butterworth (Q 1/√2) sections; the cutoff is held within 10 Hz … 0.49 × rate. */
Biquad makeHighPassBiquad (double sampleRateHz, double cutoffHz) noexcept;
Biquad makeLowPassBiquad (double sampleRateHz, double cutoffHz) noexcept;

/** The tools the chains share (the vocal chain too). */
void zeroNonFiniteSamples (juce::AudioBuffer<float>& buffer) noexcept;
/** The Butterworth high-pass on each channel from fresh state. */
void applyHighPass (juce::AudioBuffer<float>& buffer, double sampleRateHz, double cutoffHz) noexcept;
/** |x| ≤ 0.9 stays; above, a tanh knee that never reaches 0.9999. */
void softClipStem (juce::AudioBuffer<float>& buffer) noexcept;
/** Gain in dB of a soft-knee downward expander at `overDb` above its
    threshold; slope is ratio − 1; never below −rangeDb. */
double expanderGainDb (double overDb, double slope, double kneeDb, double rangeDb) noexcept;
/** The element at round-half-even((n − 1)·p) of the sorted values; 0 when empty. */
double percentileOfDoubles (std::vector<double>&& values, double p);
/** The largest |sample| at `index` over all channels. */
double peakAcrossChannelsAt (const juce::AudioBuffer<float>& buffer, int index) noexcept;
/** Side scaled by 1 + amount on channels 0 and 1; nothing for mono or amount ≤ 0. */
void widenStereo (juce::AudioBuffer<float>& buffer, double amount) noexcept;

/** A rate that is not a positive finite number is taken as 44100 Hz. */
double usableSampleRate (double sampleRateHz) noexcept;
/** Whether a chain may run at all on this buffer and rate. */
bool canCleanUp (const juce::AudioBuffer<float>& buffer, double sampleRateHz) noexcept;

} // namespace quorvalen
