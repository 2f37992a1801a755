#pragma once

#include "stems/StemCleanup.h"
#include "stems/StemRecords.h"

#include <functional>

namespace quorvalen
{

/** What the request asks of the vocal stem's finishing. */
struct VocalPostSettings
{
    StemCleanupSettings vocalCleanup;  // enhancement: its enabled and strength
    bool dereverb = false;
    CleanupStrength dereverbStrength = CleanupStrength::medium;
};

/** The request's vocal settings. */
VocalPostSettings vocalPostSettings (const StemSeparationRequest& request) noexcept;

/** The vocal chain, in place on 44.1 kHz vocals: de-bleed against the
    mixture's residual (not for vocals from the clean model), dereverb, RNNoise
    denoise, a peak-relative gate, and a level and presence restore that gives
    back the loudness dereverb took. `normalisedMixture` has at least the
    vocals' channels and samples; mean + standardDeviation × normalised is the decoded
    mixture. Progress runs 0 … 1; both callbacks may be empty. Throws
    StemSeparationError (cancelled, "Cancelled") once isCancelled answers
    true (the vocals then hold what the finished steps made). Thread: the stem
    job's worker or the vocal finishing task. */
void postProcessVocals (juce::AudioBuffer<float>& vocals, const juce::AudioBuffer<float>& normalisedMixture, float mean, float standardDeviation,
                        const VocalPostSettings& settings, bool cleanModel, const std::function<void (double)>& progress,
                        const StemCancelCheck& isCancelled);

/** RNNoise's wet share by strength; far less for the clean model. */
float vocalDenoiseWet (CleanupStrength strength, bool cleanModel) noexcept;

/** High-pass and a hard-knee downward expander relative to the stem's peak.
    Nothing when disabled, empty, or at a rate that is not a positive finite number. */
void gateVocalStem (juce::AudioBuffer<float>& buffer, double sampleRateHz, const StemCleanupSettings& settings);
void applyPeakRelativeExpander (juce::AudioBuffer<float>& buffer, double sampleRateHz, float peak, double belowPeakDb,
                                double ratio, double rangeDb) noexcept;

/** RMS over the 50 ms windows within 20 dB of the loudest one; 0 for silence,
    an empty buffer, a rate ≤ 0, or (gatedRms) a sample that is not finite. */
float gatedRms (const juce::AudioBuffer<float>& buffer, double sampleRateHz);
float gatedRmsOfChannels (int channels, int samples, double sampleRateHz, const std::vector<std::vector<float>>& data);

/** One high shelf, transposed direct form II, for up to two channels. */
struct HighShelf
{
    float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    float z1[2] {}, z2[2] {};

    float process (int channel, float x) noexcept
    {
        const float y = b0 * x + z1[channel];
        z1[channel] = b1 * x - a1 * y + z2[channel];
        z2[channel] = b2 * x - a2 * y;
        return y;
    }
};
/** Shelf slope 1; the identity for |gainDb| < 0.001 or a degenerate design. */
HighShelf makeHighShelf (double frequencyHz, float gainDb, double sampleRateHz) noexcept;

struct VocalRestoreResult
{
    float referenceRms = 0;
    float processedRms = 0;
    float makeupGain = 1;
    float makeupDb = 0;
    bool clamped = false;  // the level wanted was out of reach (above +12 dB) or below the stem's own
};

/** Presence and air shelves by the dereverb strength, then a make-up gain
    (never below 1, at most 3.98) towards `referenceRms` and a soft knee above
    0.9. Only for 1 or 2 finite channels; otherwise nothing changes and the
    result holds the reference alone. */
VocalRestoreResult restoreVocalLevel (juce::AudioBuffer<float>& buffer, double sampleRateHz, CleanupStrength dereverbStrength,
                                      float referenceRms);

} // namespace quorvalen
