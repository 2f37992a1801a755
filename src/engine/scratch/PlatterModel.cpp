/*
 * Moves a read position through source audio at a gliding rate and writes the interpolated result,
 * with an optional colouring stage that runs over the written samples. The caller configures the
 * state, resets it to a position, then sets targets between calls to renderPlatter, which moves
 * rate and gain towards them sample by sample. Configuration comes before reset, since the reset
 * clamps to the configured rate limit. The colouring stage keeps its own state and works in place,
 * so it has to follow the rendering of the same region.
 */
#include "engine/scratch/PlatterModel.h"

#include <algorithm>
#include <cmath>

namespace quorvalen
{
namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr double sincEpsilon = 1.0e-12;

double smoothstep (double x) noexcept { return x * x * (3.0 - 2.0 * x); }

double clampUnit (double x) noexcept { return std::clamp (x, 0.0, 1.0); }

/** One-pole coefficient for a time constant; 0 s means no smoothing. */
double smoothingCoefficient (double sampleRateHz, double seconds) noexcept
{
    // The share of the remaining gap closed per sample. At 48000 Hz, 0.004 s is 192 samples and
    // gives about 0.0052, which closes some 63 % of a step in those 192 samples.
    return seconds > 0.0 ? 1.0 - std::exp (-1.0 / (sampleRateHz * seconds)) : 1.0;
}

double edgeGain (const PlatterState& state, double last) noexcept
{
    if (state.edgeFadeSamples <= 0.0)
        return 1.0;
    // The nearer end decides. With a 144-sample fade, 72 samples from an end gives 0.5, and the
    // first and last samples are silent.
    return smoothstep (clampUnit (std::min (last - state.position, state.position) / state.edgeFadeSamples));
}

/** Above one source sample per output sample the cutoff follows 1 / rate,
    and from two on it is pulled a further 6 % lower. */
double bandwidthScale (double absoluteRate) noexcept
{
    if (absoluteRate <= 1.0)
        return 1.0;
    // Rate 1.5 gives (1 - 0.06 * 0.5) / 1.5 = 0.647 and rate 2 gives 0.94 / 2 = 0.47. The
    // smoothstep avoids a jump in the cutoff at rate 1.
    return (1.0 - platterExtraBandwidthCut * smoothstep (clampUnit (absoluteRate - 1.0))) / absoluteRate;
}

void clearRegion (const PlatterDestination& destination, int start, int numSamples) noexcept
{
    for (int c = 0; c < destination.numChannels; ++c)
        std::fill_n (destination.channels[c] + start, numSamples, 0.0f);
}
} // namespace

PlatterConfig defaultPlatterConfig (double rateRatio) noexcept
{
    PlatterConfig config;
    // A rate ratio of 2 gives 16, while a ratio of 5 would give 40 and is held at 32. The lower
    // bound is applied in configurePlatter.
    config.rateLimit = std::min (maxPlatterSpeed * rateRatio, maxPlatterRateLimit);
    return config;
}

void configurePlatter (PlatterState& state, double sampleRateHz, const PlatterConfig& config) noexcept
{
    // Set first, as the coefficients and the fade length below are derived from it.
    state.sampleRateHz = std::max (sampleRateHz, 1.0);
    state.rateLimit = std::clamp (config.rateLimit, minPlatterRateLimit, maxPlatterRateLimit);
    state.freeSmoothingSeconds = std::clamp (config.freeSmoothingSeconds, 0.0, maxPlatterSmoothingSeconds);
    state.touchedSmoothingSeconds = std::clamp (config.touchedSmoothingSeconds, 0.0, maxPlatterSmoothingSeconds);
    state.gainSmoothingSeconds = std::clamp (config.gainSmoothingSeconds, 0.0, maxPlatterSmoothingSeconds);
    state.edgeFadeSeconds = std::clamp (config.edgeFadeSeconds, 0.0, maxPlatterEdgeFadeSeconds);
    state.freeRateCoefficient = smoothingCoefficient (state.sampleRateHz, state.freeSmoothingSeconds);
    state.touchedRateCoefficient = smoothingCoefficient (state.sampleRateHz, state.touchedSmoothingSeconds);
    // Configuring falls back to the untouched glide, so selectPlatterSmoothing has to be called
    // again if a hand is on the platter.
    state.activeRateCoefficient = state.freeRateCoefficient;
    state.gainCoefficient = smoothingCoefficient (state.sampleRateHz, state.gainSmoothingSeconds);
    state.edgeFadeSamples = state.sampleRateHz * state.edgeFadeSeconds;
    // A target set under an earlier, wider limit is brought inside the new one; currentRate then
    // glides there.
    state.targetRate = std::clamp (state.targetRate, -state.rateLimit, state.rateLimit);
}

void resetPlatter (PlatterState& state, double position, double rate, float gain) noexcept
{
    state.position = position;
    // Current and target are set together, so playback starts at this rate without a glide. The
    // position is stored unclamped.
    state.currentRate = state.targetRate = std::clamp (rate, -state.rateLimit, state.rateLimit);
    state.currentGain = state.targetGain = std::clamp (gain, 0.0f, 1.0f);
    // renderPlatter only ever sets these flags, so they stay up until a reset.
    state.reachedEnd = state.reachedStart = false;
}

void selectPlatterSmoothing (PlatterState& state, bool touched) noexcept
{
    state.activeRateCoefficient = touched ? state.touchedRateCoefficient : state.freeRateCoefficient;
}

void setPlatterTargetRate (PlatterState& state, double rate) noexcept
{
    state.targetRate = std::clamp (rate, -state.rateLimit, state.rateLimit);
}

void setPlatterGain (PlatterState& state, float gain) noexcept
{
    state.targetGain = std::clamp (gain, 0.0f, 1.0f);
}

double platterMotionGate (double rate) noexcept
{
    // Takes the magnitude, so both directions fade alike: a rate of 0.045 is halfway, (0.045 -
    // 0.01) / 0.07 = 0.5, and gives 0.5.
    return smoothstep (clampUnit ((std::abs (rate) - platterGateStartRate) / platterGateSpanRate));
}

namespace
{
/** The 64 windowed-sinc weights around a position. Successive taps are one
    source sample apart, so the window's cosine and the sinc's sine advance
    by fixed angles: two rotations per tap instead of a sine and a cosine. */
struct SincTaps
{
    // Source index of weights[0]; it is negative close to the buffer's start.
    long long firstTap = 0;
    double weights[2 * platterSincHalfWidth] {};
    double weightSum = 0.0;
};

void computeSincTaps (double position, double absoluteRate, SincTaps& taps) noexcept
{
    const auto k = bandwidthScale (absoluteRate);
    // Position 100.25 gives first tap 69 at distance 31.25. Tap 31 is then sample 100 at distance
    // 0.25, and the last tap is sample 132 at distance -31.75.
    taps.firstTap = (long long) std::floor (position) - (platterSincHalfWidth - 1);
    const auto firstDistance = position - (double) taps.firstTap;  // in (31, 32]

    const auto windowStep = pi / platterSincHalfWidth;
    const auto cosWindowStep = std::cos (windowStep), sinWindowStep = std::sin (windowStep);
    // The angles start from exact sines and cosines at each position, so rounding errors of the
    // rotations build up over 64 taps at most.
    auto cosWindow = std::cos (windowStep * firstDistance), sinWindow = std::sin (windowStep * firstDistance);
    const auto sincStep = pi * k;
    const auto cosSincStep = std::cos (sincStep), sinSincStep = std::sin (sincStep);
    auto cosSinc = std::cos (sincStep * firstDistance), sinSinc = std::sin (sincStep * firstDistance);

    taps.weightSum = 0.0;
    for (int m = 0; m < 2 * platterSincHalfWidth; ++m)
    {
        const auto d = firstDistance - m;
        double weight = 0.0;
        // At a whole position the last tap lies at distance -32, on the edge of the window, and
        // gets weight 0.
        if (std::abs (d) < (double) platterSincHalfWidth)
        {
            const auto window = 0.5 + 0.5 * cosWindow;
            const auto x = d * k;
            // sinSinc is the sine of pi * x. At x = 0 the quotient would be 0 / 0, so its limit of
            // 1 is used.
            const auto sinc = std::abs (x) < sincEpsilon ? 1.0 : sinSinc / (pi * x);
            weight = sinc * k * window;
        }
        taps.weights[m] = weight;
        taps.weightSum += weight;
        // The distance falls by one: both angles turn back by their step.
        const auto nextCosWindow = cosWindow * cosWindowStep + sinWindow * sinWindowStep;
        // Needs the old cosine, which is why the new one waits in nextCosWindow until this line is
        // done.
        sinWindow = sinWindow * cosWindowStep - cosWindow * sinWindowStep;
        cosWindow = nextCosWindow;
        const auto nextCosSinc = cosSinc * cosSincStep + sinSinc * sinSincStep;
        sinSinc = sinSinc * cosSincStep - cosSinc * sinSincStep;
        cosSinc = nextCosSinc;
    }
}

/** Taps outside the buffer count in the weight sum but add nothing, so the
    value fades toward silence at the buffer's ends. */
float sincValue (const SincTaps& taps, const float* channel, int numSamples) noexcept
{
    // Guards the division below against a sum close to zero.
    if (std::abs (taps.weightSum) < sincEpsilon)
        return 0.0f;
    // Limits the loop to taps inside the buffer. At position 0 the first tap is -31, so reading
    // starts at tap 31; at position 999 of 1000 samples the first tap is 968 and reading stops
    // before tap 32.
    const auto from = (int) std::max (0LL, -taps.firstTap);
    const auto to = (int) std::min ((long long) (2 * platterSincHalfWidth), (long long) numSamples - taps.firstTap);
    double valueSum = 0.0;
    for (int m = from; m < to; ++m)
        valueSum += taps.weights[m] * channel[taps.firstTap + m];
    // Dividing by the sum of all weights keeps a constant signal at its level whatever the
    // fraction or cutoff.
    return (float) (valueSum / taps.weightSum);
}
} // namespace

float platterSincValue (const float* channel, int numSamples, double position, double absoluteRate) noexcept
{
    SincTaps taps;
    computeSincTaps (position, absoluteRate, taps);
    return sincValue (taps, channel, numSamples);
}

void renderPlatter (PlatterState& state, const PlatterSource& source, const PlatterDestination& destination,
                    int startSample, int numSamples) noexcept
{
    if (startSample < 0 || startSample >= destination.lengthSamples || numSamples <= 0)
        return;
    // Only the part that fits the destination is rendered, and the platter advances by that
    // shorter count.
    numSamples = std::min (numSamples, destination.lengthSamples - startSample);
    if (source.numChannels <= 0 || source.numSamples <= 0 || destination.numChannels <= 0)
    {
        clearRegion (destination, startSample, numSamples);
        return;
    }

    const auto last = (double) (source.numSamples - 1);
    SincTaps taps;
    for (int i = 0; i < numSamples; ++i)
    {
        // The rate glides before it is used, so the gate, the filter and the step below all work
        // with the same value for this sample.
        state.currentRate += (state.targetRate - state.currentRate) * state.activeRateCoefficient;
        state.currentGain += (state.targetGain - state.currentGain) * (float) state.gainCoefficient;
        const auto amplitude = (float) platterMotionGate (state.currentRate) * state.currentGain * (float) edgeGain (state, last);
        // A silent sample skips the costly weights, but the position below still moves. The range
        // check matters for the first sample after a reset to a position outside the buffer.
        const auto inside = state.position >= 0.0 && state.position <= last && amplitude != 0.0f;
        // The weights depend on position and rate only, so one set serves every channel.
        if (inside)
            computeSincTaps (state.position, std::abs (state.currentRate), taps);
        for (int c = 0; c < destination.numChannels; ++c)
        {
            const auto* channel = source.channels[std::min (c, source.numChannels - 1)];
            const auto value = inside ? sincValue (taps, channel, source.numSamples) : 0.0f;
            destination.channels[c][startSample + i] = value * amplitude;
        }
        // Advances after the sample is written, so the first output is read at the reset position.
        // Running into an end holds the position there.
        state.position = std::clamp (state.position + state.currentRate, 0.0, last);
        // Resting on position 0 also sets reachedStart. In a one-sample source both ends coincide
        // and reachedEnd wins.
        if (state.position >= last)
            state.reachedEnd = true;
        else if (state.position <= 0.0)
            state.reachedStart = true;
    }
}

//==============================================================================
VinylRealismShape vinylRealismShape (VinylRealism level, double speed) noexcept
{
    if (level == VinylRealism::off)
        return {};
    const auto high = level == VinylRealism::high;
    const auto factor = high ? 1.15 : 0.82;
    // Speed as a share of the maximum, so normal speed is 1 / 8 = 0.125.
    const auto s = std::clamp (std::abs (speed), 0.0, maxPlatterSpeed) / maxPlatterSpeed;
    const auto reverse = speed < -0.01 ? 1.0 : 0.0;
    const auto baseCutoffHz = high ? 7200.0 : 11200.0;
    constexpr double cutoffFloorHz = 2600.0;
    // Medium at speed 1 gives (1 - 0.065 * 0.82) * 11200, about 10603 Hz. High at speed -8 would
    // give about 1321 Hz and is held at the 2600 Hz floor.
    return { std::max ((1.0 - (0.52 * s + 0.19 * reverse) * factor) * baseCutoffHz, cutoffFloorHz),
             factor * (0.00065 * s + 0.0007) };
}

double vinylLowPassCoefficient (double cutoffHz, double sampleRateHz) noexcept
{
    // A cutoff of 10603 Hz at 48000 Hz gives about 0.75; higher cutoffs move towards 1, which
    // passes the signal unchanged.
    return 1.0 - std::exp (-2.0 * pi * cutoffHz / std::max (sampleRateHz, 1.0));
}

void resetVinylRealism (VinylRealismState& state, double sampleRateHz) noexcept
{
    // Replacing the whole state also restores the generator's seed, so the same noise sequence
    // follows each reset. The rate is set afterwards or it would be lost.
    state = VinylRealismState {};
    state.sampleRateHz = std::max (sampleRateHz, 1.0);
}

void applyVinylRealism (VinylRealismState& state, const PlatterDestination& destination, int startSample,
                        int numSamples, double speed, float platterGain, bool touched, VinylRealism level) noexcept
{
    if (! touched || level == VinylRealism::off || numSamples <= 0 || startSample < 0
        || startSample >= destination.lengthSamples)
        return;
    numSamples = std::min (numSamples, destination.lengthSamples - startSample);
    // The filter memory has room for maxChannels; further destination channels keep their rendered
    // sound.
    const auto channels = std::min (destination.numChannels, VinylRealismState::maxChannels);
    // Speed is taken once per call, so cutoff and noise level are constant within the region and
    // may step between calls.
    const auto shape = vinylRealismShape (level, speed);
    const auto a = (float) vinylLowPassCoefficient (shape.cutoffHz, state.sampleRateHz);
    const auto amplitude = (float) (platterGain * shape.noisePerGain);
    for (int i = 0; i < numSamples; ++i)
    {
        // Unsigned arithmetic wraps at 32 bits, which the generator relies on. It advances once
        // per sample, outside the channel loop, so all coloured channels get the same noise.
        state.noiseGenerator = state.noiseGenerator * 1664525u + 1013904223u;
        // The upper 24 bits, 0 to 16777215, map to -0.5 to 0.5.
        const auto white = (float) (state.noiseGenerator >> 8) / 16777215.0f - 0.5f;
        state.noise += (white - state.noise) * 0.09f;
        const auto added = state.noise * amplitude;
        for (int c = 0; c < channels; ++c)
        {
            auto& sample = destination.channels[c][startSample + i];
            state.lowPass[c] += (sample - state.lowPass[c]) * a;
            // The noise is added after the low-pass and stays out of its memory, so the
            // speed-dependent cutoff does not dull it.
            sample = state.lowPass[c] + added;
        }
    }
}

} // namespace quorvalen
