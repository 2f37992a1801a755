/*
 * Applies three gain bands and a combined high-pass and low-pass filter through seven biquad
 * sections in series: low shelf, peak, high shelf, two high-pass and two low-pass. Setters store
 * limited targets and raise a request; process either jumps to them or glides once per block, and
 * redesigns the sections only when a value moved or a jump was asked for. When both the current
 * and the target settings are flat and the sections have drained, it bypasses itself and leaves
 * the buffer untouched. prepare sets the sample rate that the designs rely on and switches
 * processing on.
 */
#include "ToneEq.h"

#include "TrackEffectParameters.h"

#include <cmath>

namespace quorvalen
{
namespace
{
constexpr float toneSnapDistance = 1.0e-4f;
constexpr float flatGainDb = 0.001f;
// A cutoff above this limit, or below the next one for the low-pass, switches a filter in.
// Positions just outside the dead zone already give about 20.1 Hz and 19913 Hz, so an engaged
// filter clears the limits.
constexpr float highPassOnAboveHz = 12.0f;
constexpr float lowPassOnBelowHz = 20000.0f;
constexpr int flatSamplesBeforeBypass = 2;  // identity sections drain their two states in two samples

// The two sections of a 4th-order Butterworth response.
constexpr double butterworthQ1 = 0.5411961;
// The product of both Q values is 1 / sqrt 2, so the pair together is 3 dB down at the cutoff.
constexpr double butterworthQ2 = 1.30656296;

constexpr double bassShelfHz = 250.0;
constexpr double midPeakHz = 1000.0;
constexpr double midPeakQ = 0.9;
constexpr double trebleShelfHz = 4000.0;

double highestDesignHz (double sampleRateHz) { return 0.49 * sampleRateHz; }

struct ShelfTerms
{
    double gain, cosW, twoSqrtGainAlpha;
};

// Cookbook shelves with slope 1, where alpha = sin(w) / 2 x sqrt 2.
ShelfTerms shelfTerms (double frequencyHz, double gainDb, double sampleRateHz)
{
    const double w = juce::MathConstants<double>::twoPi * frequencyHz / sampleRateHz;
    // Divided by 40, not 20, because the shelves and the peak apply this gain twice: +12 dB gives
    // 1.995 here and 1.995 squared, about 3.98, at full effect.
    const double gain = std::pow (10.0, gainDb / 40.0);
    const double alpha = std::sin (w) / 2.0 * juce::MathConstants<double>::sqrt2;
    return { gain, std::cos (w), 2.0 * std::sqrt (gain) * alpha };
}

void designLowShelf (BiquadStage& stage, double frequencyHz, double gainDb, double sampleRateHz)
{
    // a, c and k are the gain, the cosine and the alpha term, in the struct's order. At 0 Hz the
    // terms below reduce to a gain of a squared, and at half the sample rate to 1.
    const auto [a, c, k] = shelfTerms (frequencyHz, gainDb, sampleRateHz);
    stage.setCoefficients (a * ((a + 1.0) - (a - 1.0) * c + k),
                           2.0 * a * ((a - 1.0) - (a + 1.0) * c),
                           a * ((a + 1.0) - (a - 1.0) * c - k),
                           (a + 1.0) + (a - 1.0) * c + k,
                           -2.0 * ((a - 1.0) + (a + 1.0) * c),
                           (a + 1.0) + (a - 1.0) * c - k);
}

void designHighShelf (BiquadStage& stage, double frequencyHz, double gainDb, double sampleRateHz)
{
    const auto [a, c, k] = shelfTerms (frequencyHz, gainDb, sampleRateHz);
    stage.setCoefficients (a * ((a + 1.0) + (a - 1.0) * c + k),
                           -2.0 * a * ((a - 1.0) + (a + 1.0) * c),
                           a * ((a + 1.0) + (a - 1.0) * c - k),
                           (a + 1.0) - (a - 1.0) * c + k,
                           2.0 * ((a - 1.0) - (a + 1.0) * c),
                           (a + 1.0) - (a - 1.0) * c - k);
}

void designPeak (BiquadStage& stage, double frequencyHz, double q, double gainDb, double sampleRateHz)
{
    const double w = juce::MathConstants<double>::twoPi * frequencyHz / sampleRateHz;
    const double a = std::pow (10.0, gainDb / 40.0);
    const double alpha = std::sin (w) / (2.0 * q);
    // Gain multiplies alpha in the numerator and divides it in the denominator, so the centre gets
    // a squared, and a cut by the same dB is the exact inverse of the boost.
    stage.setCoefficients (1.0 + alpha * a, -2.0 * std::cos (w), 1.0 - alpha * a,
                           1.0 + alpha / a, -2.0 * std::cos (w), 1.0 - alpha / a);
}

double clampDesignHz (double frequencyHz, double sampleRateHz)
{
    return juce::jlimit (1.0, highestDesignHz (sampleRateHz), frequencyHz);
}

void designHighPass (BiquadStage& stage, double frequencyHz, double q, double sampleRateHz)
{
    const double w = juce::MathConstants<double>::twoPi * clampDesignHz (frequencyHz, sampleRateHz) / sampleRateHz;
    const double c = std::cos (w);
    const double alpha = std::sin (w) / (2.0 * q);
    stage.setCoefficients ((1.0 + c) / 2.0, -(1.0 + c), (1.0 + c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

void designLowPass (BiquadStage& stage, double frequencyHz, double q, double sampleRateHz)
{
    // At a rate of 22050 Hz a cutoff of 18000 Hz is limited to 10804.5 Hz; beyond half the rate
    // sin (w) turns negative and the section would become unstable.
    const double w = juce::MathConstants<double>::twoPi * clampDesignHz (frequencyHz, sampleRateHz) / sampleRateHz;
    const double c = std::cos (w);
    const double alpha = std::sin (w) / (2.0 * q);
    stage.setCoefficients ((1.0 - c) / 2.0, 1.0 - c, (1.0 - c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

} // namespace

//==============================================================================
FilterCutoffs filterPositionToCutoffs (float filter) noexcept
{
    constexpr float deadZone = 0.001f;

    if (! std::isfinite (filter))
        return { ToneEq::highPassOffHz, ToneEq::lowPassOffHz };

    const float f = juce::jlimit (-1.0f, 1.0f, filter);

    // Positive side, high-pass only: 0.5 gives 20 x 10 = 200 Hz and 1 gives 2000 Hz.
    if (f > deadZone)
        return { 20.0f * std::pow (100.0f, f), ToneEq::lowPassOffHz };
    // Negative side, low-pass only: -0.5 gives 20000 x 0.1118, about 2236 Hz, and -1 gives 250 Hz.
    if (f < -deadZone)
        return { ToneEq::highPassOffHz, 20000.0f * std::pow (0.0125f, -f) };

    return { ToneEq::highPassOffHz, ToneEq::lowPassOffHz };
}

//==============================================================================
ToneEq::ToneEq() noexcept = default;

void ToneEq::setTargets (float newBassDb, float newMidDb, float newTrebleDb, float filter, ParameterChange change) noexcept
{
    bassDb.setTarget (clampToneDb (newBassDb));
    midDb.setTarget (clampToneDb (newMidDb));
    trebleDb.setTarget (clampToneDb (newTrebleDb));
    setFilter (filter, change);
}

void ToneEq::setFilter (float filter, ParameterChange change) noexcept
{
    const auto cutoffs = filterPositionToCutoffs (filter);
    // Both cutoffs are stored on each call, so moving the position across the centre also sends
    // the other filter back to its off value.
    highPassHz.setTarget (cutoffs.highPassHz);
    lowPassHz.setTarget (cutoffs.lowPassHz);
    immediateChange.raise (change);
}

void ToneEq::setBassDb (float gainDb, ParameterChange change) noexcept
{
    bassDb.setTarget (clampToneDb (gainDb));
    immediateChange.raise (change);
}

void ToneEq::setMidDb (float gainDb, ParameterChange change) noexcept
{
    midDb.setTarget (clampToneDb (gainDb));
    immediateChange.raise (change);
}

void ToneEq::setTrebleDb (float gainDb, ParameterChange change) noexcept
{
    trebleDb.setTarget (clampToneDb (gainDb));
    immediateChange.raise (change);
}

ToneEq::Settings ToneEq::currentSettings() const noexcept
{
    return { bassDb.getCurrent(), midDb.getCurrent(), trebleDb.getCurrent(), highPassHz.getCurrent(),
             lowPassHz.getCurrent() };
}

ToneEq::Settings ToneEq::targetSettings() const noexcept
{
    return { bassDb.getTarget(), midDb.getTarget(), trebleDb.getTarget(), highPassHz.getTarget(), lowPassHz.getTarget() };
}

void ToneEq::takeAllTargets() noexcept
{
    for (auto* parameter : { &bassDb, &midDb, &trebleDb, &highPassHz, &lowPassHz })
        parameter->jumpToTarget();
}

bool ToneEq::isFlat (const Settings& s) noexcept
{
    // The limits match those in updateCoefficients, so flat settings are the ones for which the
    // seven sections are identity.
    return std::abs (s.bassDb) < flatGainDb && std::abs (s.midDb) < flatGainDb && std::abs (s.trebleDb) < flatGainDb
        && s.highPassHz <= highPassOnAboveHz && s.lowPassHz >= lowPassOnBelowHz;
}

void ToneEq::prepare (double newSampleRateHz, int numChannels) noexcept
{
    sampleRateHz = validSampleRateHz (newSampleRateHz);
    channels = juce::jlimit (1, 2, numChannels);
    immediateChange.clear();
    takeAllTargets();
    clearStates();
    active = true;
    updateCoefficients();
    bypassed = isFlat (currentSettings());
    flatSamples = 0;
}

void ToneEq::reset() noexcept
{
    clearStates();
    bypassed = isFlat (currentSettings());
    flatSamples = 0;
}

void ToneEq::clearStates() noexcept
{
    for (auto& stage : stages)
        stage.clearState();
}

void ToneEq::updateCoefficients() noexcept
{
    const auto current = currentSettings();
    const double fs = sampleRateHz;
    const double highest = highestDesignHz (fs);

    if (std::abs (current.bassDb) < flatGainDb)
        stages[0].setIdentity();
    else
        designLowShelf (stages[0], juce::jmin (highest, bassShelfHz), current.bassDb, fs);

    if (std::abs (current.midDb) < flatGainDb)
        stages[1].setIdentity();
    else
        designPeak (stages[1], juce::jmin (highest, midPeakHz), midPeakQ, current.midDb, fs);

    if (std::abs (current.trebleDb) < flatGainDb)
        stages[2].setIdentity();
    else
        designHighShelf (stages[2], juce::jmin (highest, trebleShelfHz), current.trebleDb, fs);

    if (current.highPassHz > highPassOnAboveHz)
    {
        designHighPass (stages[3], current.highPassHz, butterworthQ1, fs);
        designHighPass (stages[4], current.highPassHz, butterworthQ2, fs);
    }
    else
    {
        stages[3].setIdentity();
        stages[4].setIdentity();
    }

    if (current.lowPassHz < lowPassOnBelowHz)
    {
        designLowPass (stages[5], current.lowPassHz, butterworthQ1, fs);
        designLowPass (stages[6], current.lowPassHz, butterworthQ2, fs);
    }
    else
    {
        stages[5].setIdentity();
        stages[6].setIdentity();
    }
}

void ToneEq::process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept
{
    if (! active || numSamples <= 0)
        return;

    // Runs before the glide, which then finds the values already on target. When the result is
    // flat the states are cleared too, or their remains would sound when the bypass ends.
    if (immediateChange.take())
    {
        takeAllTargets();
        updateCoefficients();
        bypassed = isFlat (currentSettings());
        flatSamples = 0;
        if (bypassed)
            clearStates();
    }

    const float t = blockGlideFactor (numSamples, sampleRateHz);
    bool moved = false;
    // glide has to stand left of ||: the other way round, the first parameter that moved would
    // keep the rest from advancing in this block.
    for (auto* parameter : { &bassDb, &midDb, &trebleDb, &highPassHz, &lowPassHz })
        moved = parameter->glide (t, toneSnapDistance) || moved;
    if (moved)
        updateCoefficients();

    const bool flatNow = isFlat (currentSettings());
    // Both are checked because a glide can pass through flat: from -6 to +6 dB the bass crosses 0
    // with its target still ahead.
    const bool flatTarget = isFlat (targetSettings());

    if (bypassed)
    {
        if (flatNow && flatTarget)
            return;
        bypassed = false;
        flatSamples = 0;
    }

    runStages (buffer, startSample, numSamples);

    if (flatNow && flatTarget)
    {
        // Single-sample blocks need two rounds: the first leaves the count at 1 and returns before
        // the reset at the end, so the second reaches 2. A longer block gets there at once.
        flatSamples += juce::jmin (numSamples, flatSamplesBeforeBypass);
        if (flatSamples < flatSamplesBeforeBypass)
            return;
        clearStates();
        bypassed = true;
    }

    flatSamples = 0;
}

void ToneEq::runStages (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept
{
    const int numChannels = juce::jmin (channels, buffer.getNumChannels());
    if (numChannels < 1)
        return;

    // An identity section without state passes its input unchanged: skip it.
    BiquadStage* active[7];
    int count = 0;
    // A section that has just turned to identity stays in the cascade until its state has drained,
    // so what it still holds is played out rather than cut off.
    for (auto& stage : stages)
        if (! stage.isIdentity() || stage.hasState())
            active[count++] = &stage;

    float* left = buffer.getWritePointer (0, startSample);
    float* right = numChannels > 1 ? buffer.getWritePointer (1, startSample) : nullptr;

    runBiquadCascade (active, count, left, right, numSamples);
}

} // namespace quorvalen
