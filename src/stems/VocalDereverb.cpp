/*
 * Turns down the part of a vocal stem's spectrum that looks like the decaying tail of what was
 * sung a few frames before. Each frame passes through FFT, a power estimate averaged over the
 * channels, a gain per bin and the inverse FFT into one accumulator per channel. The smoothed
 * power, tail estimate, gains and delay ring carry over from frame to frame, so frames must run in
 * order. The stem itself is only read until every output sample has been computed and found
 * finite.
 */
#include "stems/VocalDereverb.h"

#include "engine/RealFft.h"
#include "stems/VocalDebleed.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace quorvalen
{
namespace
{
constexpr int frameSize = 2048;
constexpr int binCount = frameSize / 2 + 1;
constexpr int hopSamples = 512;
constexpr int progressEveryFrames = 96;
constexpr float powerSmoothing = 0.6f;
constexpr double onsetJump = 1.6;        // band energy rising this much in one frame is an onset, not reverb
constexpr float minWindowPower = 0.15f;  // less coverage keeps the input sample

// The floor and the reduction limits act on power, while mix blends the resulting amplitude gain
// with the dry signal. A larger delayFrames leaves more of the direct sound's own decay alone: 3
// frames are 1536 samples, about 35 ms at 44.1 kHz.
struct DereverbParams
{
    float mix, gainFloor;
    int delayFrames;
    float reverbWeight, maxReduction, overSubtraction, t60Seconds;
};

DereverbParams dereverbParams (CleanupStrength strength) noexcept
{
    switch (strength)
    {
        case CleanupStrength::light: return { 0.7f, 0.25f, 3, 0.4f, 0.85f, 1.0f, 0.6f };
        case CleanupStrength::strong: return { 1.0f, 0.07f, 4, 1.0f, 0.97f, 1.55f, 1.2f };
        default: return { 0.88f, 0.14f, 3, 0.6f, 0.9f, 1.2f, 0.8f };
    }
}
} // namespace

void dereverbVocals (juce::AudioBuffer<float>& vocals, double sampleRateHz, CleanupStrength strength,
                     const std::function<void (double)>& progress)
{
    // The negated comparison also turns away a NaN rate, which a plain test for rate <= 0 would
    // let through.
    const int length = vocals.getNumSamples(), channels = vocals.getNumChannels();
    if (channels < 1 || length < frameSize || ! (sampleRateHz > 0) || ! isAllFinite (vocals))
        return;
    const auto p = dereverbParams (strength);
    const double rate = sampleRateHz;
    // Per-frame power factor that falls by 60 dB over the T60. At 44.1 kHz with 0.8 s the exponent
    // is -13.816 * 512 / 35280 = -0.20, so decay is about 0.82.
    const float decay = (float) std::exp (-2.0 * std::log (1000.0) * hopSamples / (rate * std::max ((double) p.t60Seconds, 0.001)));
    // The band edges are 120 Hz and 12 kHz times the frame size, divided by the rate: bins 5 and
    // 558 at 44.1 kHz. The clamp keeps them inside the spectrum at low rates.
    const int lowBin = std::clamp ((int) std::floor (245760.0 / rate), 0, binCount - 1);
    const int highBin = std::clamp ((int) std::ceil (24576000.0 / rate), 0, binCount - 1);
    // Counts whole frames only. A length of 3000 gives 952 / 512 + 1 = 2 frames that end at 2560;
    // the last 440 samples get no window power and keep their input below.
    const int frameCount = (length - frameSize) / hopSamples + 1;

    std::vector<float> window ((size_t) frameSize);
    for (int n = 0; n < frameSize; ++n)
        window[(size_t) n] = (1.0f - std::cos (2.0f * juce::MathConstants<float>::pi * (float) n / (float) frameSize)) / 2.0f;

    RealFft fft (frameSize);
    std::vector<float> frame ((size_t) frameSize), windowPower ((size_t) length, 0.0f);
    std::vector<std::vector<float>> accumulator ((size_t) channels, std::vector<float> ((size_t) length, 0.0f));
    std::vector<std::vector<std::complex<float>>> spectra ((size_t) channels, std::vector<std::complex<float>> ((size_t) binCount));
    std::vector<float> smoothed ((size_t) binCount, 0.0f), estimate ((size_t) binCount, 0.0f);
    std::vector<float> smoothedGain ((size_t) binCount, 1.0f), gain ((size_t) binCount, 1.0f);
    // Holds the smoothed spectra of the last delayFrames frames. It starts as zeros, so the first
    // frames predict no tail.
    std::vector<std::vector<float>> ring ((size_t) p.delayFrames, std::vector<float> ((size_t) binCount, 0.0f));
    double previousBandSum = 0;

    for (int f = 0; f < frameCount; ++f)
    {
        const int start = f * hopSamples;
        for (int c = 0; c < channels; ++c)
        {
            const float* x = vocals.getReadPointer (c) + start;
            for (int n = 0; n < frameSize; ++n)
                frame[(size_t) n] = x[n] * window[(size_t) n];
            fft.forward (frame.data(), spectra[(size_t) c].data());
        }
        for (int k = 0; k < binCount; ++k)
        {
            // One power for all channels leads to one gain for all of them, so the balance between
            // left and right stays as it was.
            float power = 0;
            for (int c = 0; c < channels; ++c)
                power += std::norm (spectra[(size_t) c][(size_t) k]);
            power /= (float) channels;
            smoothed[(size_t) k] = (1.0f - powerSmoothing) * power + powerSmoothing * smoothed[(size_t) k];
        }
        double bandSum = 0;
        for (int k = lowBin; k <= highBin; ++k)
            bandSum += smoothed[(size_t) k];
        // The sum is already smoothed, so the new frame's own band power must exceed 2.5 times the
        // previous sum: 0.4 * 2.5 + 0.6 = 1.6. The 1e-12 stops near-silence from counting as an
        // onset.
        const bool onset = bandSum > onsetJump * std::max (1e-12, previousBandSum);
        previousBandSum = bandSum;

        // This slot still holds the spectrum from delayFrames frames ago. It must be read before
        // the current one replaces it further down.
        auto& delayed = ring[(size_t) (f % p.delayFrames)];
        for (int k = 0; k < binCount; ++k)
            estimate[(size_t) k] = decay * estimate[(size_t) k] + (1.0f - decay) * delayed[(size_t) k];
        for (int k = 0; k < binCount; ++k)
        {
            // An onset also resets the smoothed gain, so the attenuation builds up again from 1
            // instead of resuming where it was. The tail estimate above is updated regardless.
            if (k < lowBin || k > highBin || onset)
            {
                smoothedGain[(size_t) k] = 1.0f;
                gain[(size_t) k] = 1.0f;
                continue;
            }
            const float s = smoothed[(size_t) k];
            const float reduction = std::min (p.maxReduction * s, p.reverbWeight * estimate[(size_t) k]) * p.overSubtraction;
            const float g = std::clamp (1.0f - reduction / (s + 1e-12f), p.gainFloor, 1.0f);
            // g is a power gain, hence the square root. At the default strength s = 1 and an
            // estimate of 1 give a reduction of 0.6 * 1.2 = 0.72 and g = 0.28; from a smoothed
            // gain of 1 this becomes 0.5 * 0.53 + 0.5 = 0.76, and the mix makes it 0.79.
            smoothedGain[(size_t) k] = 0.5f * std::sqrt (g) + 0.5f * smoothedGain[(size_t) k];
            gain[(size_t) k] = std::min (1.0f, p.mix * smoothedGain[(size_t) k] + 1.0f - p.mix);
        }
        delayed = smoothed;

        for (int k = 0; k < binCount; ++k)
        {
            // Smoothing over neighbouring bins softens abrupt gain steps. The weights add up to 1,
            // so an onset frame with all gains at 1 passes unchanged, and a bin just outside the
            // band takes a quarter of its neighbour's gain.
            const float g = 0.25f * gain[(size_t) std::max (k - 1, 0)] + 0.5f * gain[(size_t) k]
                            + 0.25f * gain[(size_t) std::min (k + 1, binCount - 1)];
            for (int c = 0; c < channels; ++c)
                spectra[(size_t) c][(size_t) k] *= g;
        }
        for (int c = 0; c < channels; ++c)
        {
            fft.inverse (spectra[(size_t) c].data(), frame.data());
            float* out = accumulator[(size_t) c].data() + start;
            for (int n = 0; n < frameSize; ++n)
                out[n] += frame[(size_t) n] * window[(size_t) n];
        }
        for (int n = 0; n < frameSize; ++n)
            windowPower[(size_t) (start + n)] += window[(size_t) n] * window[(size_t) n];

        // Frame 0 reports too, so the first call passes 0. A throw from here leaves the stem
        // untouched, since only the accumulators have been written.
        if (f % progressEveryFrames == 0 && progress)
            progress ((double) f / frameCount);
    }

    for (int c = 0; c < channels; ++c)
    {
        const float* x = vocals.getReadPointer (c);
        auto& out = accumulator[(size_t) c];
        for (int i = 0; i < length; ++i)
        {
            // At the start only the first frame's rising window covers the samples, so about the
            // first 438 keep their input. Dividing by so small a power would amplify what the
            // gains changed there.
            out[(size_t) i] = windowPower[(size_t) i] > minWindowPower ? out[(size_t) i] / windowPower[(size_t) i] : x[i];
            if (! std::isfinite (out[(size_t) i]))
                return;
        }
    }
    for (int c = 0; c < channels; ++c)
        vocals.copyFrom (c, 0, accumulator[(size_t) c].data(), length);
    if (progress)
        progress (1.0);
}

} // namespace quorvalen
