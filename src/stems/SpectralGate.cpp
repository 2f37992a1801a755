/*
 * Reduces steady background noise in a stem by scaling the cells of its short-time spectrum. A
 * first pass over all frames keeps one magnitude per frame and bin, from which the noise floor and
 * then the gains are derived. The gains are smoothed over time, then over frequency, and a second
 * pass transforms the audio again, applies them and overlap-adds the result. The stem is written
 * only in the last loop, so every early return leaves it as it was.
 */
#include "stems/SpectralGate.h"

#include "engine/RealFft.h"
#include "stems/StemCleanup.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace quorvalen
{
namespace
{
constexpr double activeEnergyShare = 1.0e-5;  // frames quieter than this share of the loudest teach no floor
constexpr int floorMedianRadiusBins = 24;
constexpr double fullyOpenRatio = 3.0;        // a cell three times its threshold passes untouched
constexpr double openSeconds = 0.02, closeSeconds = 0.12;
constexpr double minReductionDb = 0.3;        // below this average the stem is left as it was
constexpr float minWindowPower = 1.0e-8f;

std::vector<float> hannWindow (int size)
{
    std::vector<float> window ((size_t) size);
    for (int n = 0; n < size; ++n)
        window[(size_t) n] = 0.5f - 0.5f * std::cos (2.0f * juce::MathConstants<float>::pi * (float) n / (float) size);
    return window;
}

/** A per-frame, per-bin matrix of floats. */
struct CellMatrix
{
    int bins = 0;
    std::vector<float> cells;
    float* row (int frame) noexcept { return cells.data() + (size_t) frame * (size_t) bins; }
    const float* row (int frame) const noexcept { return cells.data() + (size_t) frame * (size_t) bins; }
};

// Running median over up to 49 neighbouring bins, so a narrow peak such as a held tone does not
// count as noise floor. The range shrinks at the ends: bin 0 uses bins 0 to 24 and takes the 13th
// smallest.
std::vector<double> smoothedFloor (const std::vector<double>& noise)
{
    const int bins = (int) noise.size();
    std::vector<double> floor ((size_t) bins), around;
    for (int k = 0; k < bins; ++k)
    {
        around.assign (noise.begin() + std::max (0, k - floorMedianRadiusBins), noise.begin() + std::min (bins, k + floorMedianRadiusBins + 1));
        std::sort (around.begin(), around.end());
        floor[(size_t) k] = around[around.size() / 2];
    }
    return floor;
}

// Maps a cell's ratio r to its threshold onto a gain: floorGain up to 1, full from 3, and a smooth
// S-curve over log r between. At r = 1.732, u is 0.5 and the gain lies halfway between floorGain
// and 1.
float rawGain (float magnitude, double threshold, double floorGain) noexcept
{
    // A floor of zero leaves nothing to gate against and would make the ratio below divide by
    // zero.
    if (threshold <= 0)
        return 1.0f;
    const double r = magnitude / threshold;
    if (r >= fullyOpenRatio)
        return 1.0f;
    if (r <= 1)
        return (float) floorGain;
    const double u = std::log (r) / std::log (fullyOpenRatio);
    return (float) (floorGain + (1 - floorGain) * u * u * (3 - 2 * u));
}
} // namespace

double percentileOfFloats (std::vector<float>& values, double p)
{
    if (values.empty())
        return 0;
    std::sort (values.begin(), values.end());
    // Halves round to the even index in the default rounding mode: at p = 0.5, two values give 0.5
    // and index 0, four give 1.5 and index 2.
    const double index = std::nearbyint ((double) (values.size() - 1) * std::clamp (p, 0.0, 1.0));
    return values[std::min (values.size() - 1, (size_t) index)];
}

bool spectralGateOther (juce::AudioBuffer<float>& stem, double sampleRateHz, const OtherCleanupParams& params)
{
    // Doubling the size above 48 kHz keeps the frame's duration similar: 2048 points at 48 kHz and
    // 4096 at 96 kHz both last about 43 ms.
    const int size = sampleRateHz <= 48000 ? 2048 : 4096;
    const int hop = size / 4, bins = size / 2 + 1;
    const int samples = stem.getNumSamples(), channels = stem.getNumChannels();
    if (samples < size || channels < 1)
        return false;

    // Every sample lies under a full overlap of frames: the channel sits in
    // the middle of a frame's worth of zeros on either side.
    const int paddedLength = samples + 2 * size;
    const auto window = hannWindow (size);
    std::vector<std::vector<float>> padded ((size_t) channels, std::vector<float> ((size_t) paddedLength, 0.0f));
    for (int c = 0; c < channels; ++c)
        std::copy_n (stem.getReadPointer (c), samples, padded[(size_t) c].begin() + size);
    const int frames = (paddedLength - size) / hop + 1;

    RealFft fft (size);
    std::vector<float> frame ((size_t) size);
    std::vector<std::complex<float>> spectrum ((size_t) bins);
    // Leaves its result in the shared spectrum buffer, which must be used before the next call. It
    // reads the padded copy, so the second pass still sees the unprocessed audio.
    const auto transform = [&] (int c, int f)
    {
        const float* from = padded[(size_t) c].data() + (size_t) f * (size_t) hop;
        for (int n = 0; n < size; ++n)
            frame[(size_t) n] = from[n] * window[(size_t) n];
        fft.forward (frame.data(), spectrum.data());
    };

    CellMatrix magnitude { bins, std::vector<float> ((size_t) frames * (size_t) bins, 0.0f) };
    std::vector<double> energy ((size_t) frames, 0.0);
    for (int f = 0; f < frames; ++f)
    {
        float* row = magnitude.row (f);
        for (int c = 0; c < channels; ++c)
        {
            transform (c, f);
            // Taking the loudest channel gives all channels one common gain per cell, which keeps
            // the stereo image from shifting.
            for (int k = 0; k < bins; ++k)
                row[k] = std::max (row[k], std::abs (spectrum[(size_t) k]));
        }
        for (int k = 0; k < bins; ++k)
            energy[(size_t) f] += (double) row[k] * row[k];
    }
    const double loudest = *std::max_element (energy.begin(), energy.end());
    // Written as a negation so that a NaN is turned away along with silence.
    if (! (loudest > 0))
        return false;
    std::vector<int> active;
    for (int f = 0; f < frames; ++f)
        if (energy[(size_t) f] > activeEnergyShare * loudest)
            active.push_back (f);
    // The loudest frame passes its own test while its energy is finite; an infinite energy leaves
    // the list empty.
    if (active.empty())
        return false;

    std::vector<double> noise ((size_t) bins);
    std::vector<float> column (active.size());
    for (int k = 0; k < bins; ++k)
    {
        // The column is refilled for every bin because percentileOfFloats sorts it in place. With
        // 200 active frames and a percentile of 0.10, index 19.9 rounds to 20.
        for (size_t i = 0; i < active.size(); ++i)
            column[i] = magnitude.row (active[i])[k];
        noise[(size_t) k] = percentileOfFloats (column, params.noisePercentile);
    }
    const auto floor = smoothedFloor (noise);

    // floorDb is an attenuation, hence the minus sign: 6 dB gives a gain of about 0.5.
    const double floorGain = std::pow (10.0, -params.floorDb / 20.0);
    CellMatrix gain { bins, std::vector<float> ((size_t) frames * (size_t) bins, 1.0f) };
    for (int f = 0; f < frames; ++f)
        for (int k = 0; k < bins; ++k)
            gain.row (f)[k] = rawGain (magnitude.row (f)[k], floor[(size_t) k] * params.thresholdFactor, floorGain);

    const double rate = usableSampleRate (sampleRateHz);
    // Shares of the previous gain kept per hop. At 44.1 kHz a hop of 512 samples lasts 11.6 ms,
    // giving about 0.56 for opening and 0.91 for closing, so gains rise faster than they fall.
    const double opening = std::exp (-hop / (openSeconds * rate)), closing = std::exp (-hop / (closeSeconds * rate));
    for (int f = 1; f < frames; ++f)
        for (int k = 0; k < bins; ++k)
        {
            // Row f - 1 is already smoothed, which makes this a recursive filter; the frames must
            // be visited in ascending order.
            const double previous = gain.row (f - 1)[k], raw = gain.row (f)[k];
            const double c = previous < raw ? opening : closing;
            gain.row (f)[k] = (float) ((1 - c) * raw + c * previous);
        }
    std::vector<float> unsmoothed ((size_t) bins);
    for (int f = 0; f < frames; ++f)
    {
        float* row = gain.row (f);
        // The copy supplies the old neighbours, as row is overwritten from left to right. The
        // first and last bins keep their values.
        std::copy_n (row, bins, unsmoothed.begin());
        for (int k = 1; k < bins - 1; ++k)
            row[k] = 0.25f * unsmoothed[(size_t) k - 1] + 0.5f * unsmoothed[(size_t) k] + 0.25f * unsmoothed[(size_t) k + 1];
    }

    // Averages the gain over the active frames, weighted by magnitude, so quiet cells count for
    // little. The 0.3 dB limit corresponds to a kept share of about 0.966.
    double kept = 0, total = 0;
    for (const int f : active)
        for (int k = 0; k < bins; ++k)
        {
            kept += (double) gain.row (f)[k] * magnitude.row (f)[k];
            total += magnitude.row (f)[k];
        }
    if (total <= 0 || -20 * std::log10 (std::max (1e-9, kept / total)) < minReductionDb)
        return false;

    std::vector<std::vector<float>> accumulator ((size_t) channels, std::vector<float> ((size_t) paddedLength, 0.0f));
    std::vector<float> windowPower ((size_t) paddedLength, 0.0f);
    for (int c = 0; c < channels; ++c)
        for (int f = 0; f < frames; ++f)
        {
            transform (c, f);
            const float* row = gain.row (f);
            // The gain is real, so it scales the bins and leaves their phase alone.
            for (int k = 0; k < bins; ++k)
                spectrum[(size_t) k] *= row[k];
            fft.inverse (spectrum.data(), frame.data());
            float* out = accumulator[(size_t) c].data() + (size_t) f * (size_t) hop;
            for (int n = 0; n < size; ++n)
                out[n] += frame[(size_t) n] * window[(size_t) n];
            // The window sum is the same for all channels, so it is gathered during the first one
            // only.
            if (c == 0)
                for (int n = 0; n < size; ++n)
                    windowPower[(size_t) f * (size_t) hop + (size_t) n] += window[(size_t) n] * window[(size_t) n];
        }
    for (int c = 0; c < channels; ++c)
    {
        float* x = stem.getWritePointer (c);
        for (int m = 0; m < samples; ++m)
        {
            // The offset of size skips the leading zeros added before the transform.
            const float power = windowPower[(size_t) (size + m)];
            float v = accumulator[(size_t) c][(size_t) (size + m)];
            if (power > minWindowPower)
                v /= power;
            x[m] = std::isfinite (v) ? v : 0.0f;
        }
    }
    return true;
}

} // namespace quorvalen
