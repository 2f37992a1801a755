#include "mixdown/LoudnessAnalyser.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace quorvalen
{
namespace
{
constexpr double minusInfinity = -std::numeric_limits<double>::infinity();

// BS.1770 puts the K-weighted mean square of a full-scale 997 Hz sine at
// 0 LU by subtracting this offset; it appears in every energy <-> LUFS step.
constexpr double loudnessOffsetDb = 0.691;

// -70 LUFS as a block energy: 10^((-70 + 0.691) / 10).
const double absoluteGateEnergy = std::pow (10.0, -6.9309);

constexpr double relativeGateLu = 10.0;
constexpr int reservedBlockCount = 4096;

// True peak is taken over chunks of this many frames: the filter window and
// the frames' peaks live on the stack (about 8 KB of doubles), never on the
// heap.
constexpr int peakChunkFrames = 512;

// Running maxima kept side by side, so taking the largest frame peak of a
// chunk is a vector loop rather than a chain of compares.
constexpr int peakLanes = 8;

// The true-peak filter is bound by multiply-adds. The baseline x86-64 build
// fits two doubles in a vector; a clone built for AVX, chosen at load time on
// CPUs that have it, fits four. Not FMA: a fused multiply-add rounds once
// where the definition rounds the product and the sum apart.
#if defined(__x86_64__) && defined(__clang__)
    #define QUORVALEN_LOUDNESS_VECTOR_CLONES __attribute__ ((target_clones ("avx", "default")))
#else
    #define QUORVALEN_LOUDNESS_VECTOR_CLONES
#endif

double energyToLufs (double energy) { return 10.0 * std::log10 (energy) - loudnessOffsetDb; }
double lufsToEnergy (double lufs) { return std::pow (10.0, (lufs + loudnessOffsetDb) / 10.0); }
} // namespace

LoudnessAnalyser::LoudnessAnalyser (double rateHz)
{
    if (std::abs (rateHz - 44100.0) > 0.5 && std::abs (rateHz - 48000.0) > 0.5)
        throw juce::String ("LoudnessAnalyser: only 44.1 / 48 kHz supported (got ")
            + juce::String (rateHz, 1) + ").";

    // The pi x f0 products are kept as literals so both rates reproduce the
    // published 48 kHz coefficients to the last digit rather than drifting
    // with a recomputed product.
    {
        const double k = std::tan (5284.078578647628 / rateHz);
        const double q = 0.7071752369554196;
        const double vh = std::pow (10.0, 0.19999219269866736);
        const double vb = std::pow (vh, 0.4996667741545416);
        const double a0 = 1.0 + k / q + k * k;
        shelf.b0 = (vh + vb * k / q + k * k) / a0;
        shelf.b1 = 2.0 * (k * k - vh) / a0;
        shelf.b2 = (vh - vb * k / q + k * k) / a0;
        shelf.a1 = 2.0 * (k * k - 1.0) / a0;
        shelf.a2 = (1.0 - k / q + k * k) / a0;
    }
    {
        const double k = std::tan (119.8061151453059 / rateHz);
        const double q = 0.5003270373238773;
        const double a0 = 1.0 + k / q + k * k;
        highPass.b0 = 1.0;
        highPass.b1 = -2.0;
        highPass.b2 = 1.0;
        highPass.a1 = 2.0 * (k * k - 1.0) / a0;
        highPass.a2 = (1.0 - k / q + k * k) / a0;
    }

    hopLengthSamples = (int) std::round (0.1 * rateHz);

    // Hann-windowed sinc, one row per fractional position. Each row is
    // normalised to unit DC gain so a constant signal never reads above its
    // own level.
    for (int phase = 0; phase < peakPhaseCount; ++phase)
    {
        double taps[peakTapCount];
        double sum = 0.0;

        for (int j = 0; j < peakTapCount; ++j)
        {
            const double t = j - 7.5 - 0.25 * phase;
            const double sinc = std::abs (t) < 1e-9 ? 1.0
                                                    : std::sin (juce::MathConstants<double>::pi * t)
                                                          / (juce::MathConstants<double>::pi * t);
            const double window = 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * j / 15.0);
            taps[j] = sinc * window;
            sum += taps[j];
        }

        for (int j = 0; j < peakTapCount; ++j)
            truePeakTaps[phase][j] = (double) (float) (sum != 0.0 ? taps[j] / sum : taps[j]);
    }

    blockEnergies.reserve (reservedBlockCount);
}

void LoudnessAnalyser::kWeightUpToHopEnd (const float* left, const float* right, int numSamples) noexcept
{
    // Transposed direct form II, both channels in one loop so the CPU runs
    // their recursions side by side; the state lives in locals so nothing
    // goes back to memory between samples. Each stage's output is rounded to
    // float: the measurement is defined on the single-precision signal a
    // float pipeline would hand on, and the sums stay double. The squares are
    // added one by one onto the hop's running sums, in sample order.
    const Biquad s = shelf, h = highPass;
    double sl1 = shelfState[0].z1, sl2 = shelfState[0].z2, sr1 = shelfState[1].z1, sr2 = shelfState[1].z2;
    double hl1 = highPassState[0].z1, hl2 = highPassState[0].z2, hr1 = highPassState[1].z1, hr2 = highPassState[1].z2;
    double sumLeft = hopSum[0], sumRight = hopSum[1];

    for (int i = 0; i < numSamples; ++i)
    {
        const double xl = left[i], xr = right[i];

        const double yl = s.b0 * xl + sl1;
        sl1 = s.b1 * xl - s.a1 * yl + sl2;
        sl2 = s.b2 * xl - s.a2 * yl;
        const double yr = s.b0 * xr + sr1;
        sr1 = s.b1 * xr - s.a1 * yr + sr2;
        sr2 = s.b2 * xr - s.a2 * yr;

        const double ul = (float) yl, ur = (float) yr;

        const double vl = h.b0 * ul + hl1;
        hl1 = h.b1 * ul - h.a1 * vl + hl2;
        hl2 = h.b2 * ul - h.a2 * vl;
        const double vr = h.b0 * ur + hr1;
        hr1 = h.b1 * ur - h.a1 * vr + hr2;
        hr2 = h.b2 * ur - h.a2 * vr;

        const double wl = (float) vl, wr = (float) vr;
        sumLeft += wl * wl;
        sumRight += wr * wr;
    }

    shelfState[0] = { sl1, sl2 };
    shelfState[1] = { sr1, sr2 };
    highPassState[0] = { hl1, hl2 };
    highPassState[1] = { hr1, hr2 };
    hopSum[0] = sumLeft;
    hopSum[1] = sumRight;
    hopFillSamples += numSamples;
    samplesSeen += numSamples;
}

void LoudnessAnalyser::closeHop() noexcept
{
    hopRing[hopRingIndex][0] = hopSum[0];
    hopRing[hopRingIndex][1] = hopSum[1];
    hopRingIndex = (hopRingIndex + 1) % hopsPerBlock;
    ++hopsCompleted;

    if (hopsCompleted >= hopsPerBlock)
    {
        const double blockLength = (double) (hopsPerBlock * hopLengthSamples);
        double left = 0.0, right = 0.0;

        for (const auto& hop : hopRing)
        {
            left += hop[0];
            right += hop[1];
        }

        appendBlock (right / blockLength + left / blockLength);
    }

    hopFillSamples = 0;
    hopSum[0] = hopSum[1] = 0.0;
}

QUORVALEN_LOUDNESS_VECTOR_CLONES
void LoudnessAnalyser::trackTruePeak (const float* input, int channel, int numSamples) noexcept
{
    // The window holds the 15 samples before the chunk, then the chunk:
    // frame i's 16 samples are window[i .. i + 15], tap 0 meeting the oldest
    // and tap 15 the newest (the frame's own input).
    double window[peakHistoryLength + peakChunkFrames];
    std::copy (std::begin (peakHistory[channel]), std::end (peakHistory[channel]), window);
    for (int i = 0; i < numSamples; ++i)
        window[peakHistoryLength + i] = input[i];

    // Each frame's peak starts at its own sample, then takes each phase in
    // turn. The loops run over frames with the 16 taps unrolled inside, so
    // consecutive frames fill the vector lanes while every sum still adds its
    // products from tap 0 up, as one frame at a time would.
    double framePeak[peakChunkFrames];
    for (int i = 0; i < numSamples; ++i)
        framePeak[i] = std::abs (window[peakHistoryLength + i]);

    for (const auto& taps : truePeakTaps)
    {
        for (int i = 0; i < numSamples; ++i)
        {
            double y = 0.0;
            for (int k = 0; k < peakTapCount; ++k)
                y += taps[k] * window[i + k];
            framePeak[i] = std::max (framePeak[i], std::abs (y));
        }
    }

    std::copy (window + numSamples, window + numSamples + peakHistoryLength, peakHistory[channel]);

    // One running maximum per lane; the order of maxima does not change the
    // result, and a NaN never becomes the maximum, as with one frame at a time.
    double lanePeak[peakLanes] {};
    int first = 0;
    for (; first + peakLanes <= numSamples; first += peakLanes)
        for (int j = 0; j < peakLanes; ++j)
            lanePeak[j] = std::max (lanePeak[j], framePeak[first + j]);
    for (; first < numSamples; ++first)
        lanePeak[0] = std::max (lanePeak[0], framePeak[first]);

    for (const double peak : lanePeak)
        maxTruePeak = std::max (maxTruePeak, peak);
}

void LoudnessAnalyser::appendBlock (double energy)
{
    blockEnergies.push_back (energy);
    energySum += energy;
    ++blockCount;
}

void LoudnessAnalyser::process (const float* const* channels, int numChannels, int numSamples)
{
    if (numSamples <= 0 || numChannels <= 0 || finished)
        return;

    const float* left = channels[0];
    const float* right = numChannels >= 2 ? channels[1] : channels[0];

    // Filtered in runs that end at hop boundaries, so the loop over samples
    // never asks whether a hop is full.
    for (int done = 0; done < numSamples;)
    {
        const int run = std::min (numSamples - done, hopLengthSamples - hopFillSamples);
        kWeightUpToHopEnd (left + done, right + done, run);
        done += run;

        if (hopFillSamples == hopLengthSamples)
            closeHop();
    }

    for (int done = 0; done < numSamples; done += peakChunkFrames)
    {
        const int chunk = std::min (numSamples - done, peakChunkFrames);
        trackTruePeak (left + done, 0, chunk);
        trackTruePeak (right + done, 1, chunk);
    }
}

void LoudnessAnalyser::gateInto (LoudnessMeasurement& out, double powerGain) const
{
    double absSum = 0.0;
    int absCount = 0;

    for (const double e : blockEnergies)
    {
        if (e * powerGain >= absoluteGateEnergy)
        {
            absSum += e * powerGain;
            ++absCount;
        }
    }

    if (absCount == 0)
    {
        // Nothing passes the absolute gate; the ungated mean is still a
        // useful number for very quiet material, and -inf for true silence.
        const double mean = powerGain * energySum / blockCount;
        out.unmeasurable = true;
        out.integratedLufs = mean > 0.0 ? energyToLufs (mean) : minusInfinity;
        out.gatedBlockCount = 0;
        return;
    }

    const double absLufs = energyToLufs (absSum / absCount);
    const double relativeGateEnergy = lufsToEnergy (absLufs - relativeGateLu);

    double relSum = 0.0;
    int relCount = 0;

    for (const double e : blockEnergies)
    {
        const double gained = e * powerGain;
        if (gained >= absoluteGateEnergy && gained >= relativeGateEnergy)
        {
            relSum += gained;
            ++relCount;
        }
    }

    out.unmeasurable = false;

    if (relCount > 0)
    {
        out.integratedLufs = energyToLufs (relSum / relCount);
        out.gatedBlockCount = relCount;
    }
    else
    {
        out.integratedLufs = absLufs;
        out.gatedBlockCount = absCount;
    }
}

LoudnessMeasurement LoudnessAnalyser::finish()
{
    if (finished)
        return result;

    // Material shorter than one 400 ms block still gets a reading, from
    // everything that was fed.
    if (blockCount == 0 && samplesSeen > 0)
    {
        double left = hopSum[0], right = hopSum[1];
        for (int h = 0; h < std::min (hopsCompleted, hopsPerBlock); ++h)
        {
            left += hopRing[h][0];
            right += hopRing[h][1];
        }

        appendBlock (left / (double) samplesSeen + right / (double) samplesSeen);
    }

    LoudnessMeasurement m;
    m.truePeakDbtp = maxTruePeak > 0.0 ? 20.0 * std::log10 (maxTruePeak) : minusInfinity;

    if (blockCount == 0)
    {
        m.integratedLufs = minusInfinity;
        m.silent = true;
        m.gatedBlockCount = 0;
    }
    else
    {
        gateInto (m, 1.0);
    }

    result = m;
    finished = true;
    return result;
}

LoudnessMeasurement LoudnessAnalyser::loudnessWithGain (double gainDb) const
{
    LoudnessMeasurement m;

    if (result.silent)
    {
        m.integratedLufs = minusInfinity;
        m.truePeakDbtp = minusInfinity;
        m.silent = true;
        return m;
    }

    m.truePeakDbtp = result.truePeakDbtp + gainDb;

    if (blockCount == 0)
    {
        m.integratedLufs = minusInfinity;
        m.silent = true;
        return m;
    }

    gateInto (m, std::pow (10.0, gainDb / 10.0));
    return m;
}

} // namespace quorvalen
