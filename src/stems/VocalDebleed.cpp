/*
 * Lowers the accompaniment left in a vocal stem by weighing its spectrum, frame by frame, against
 * the spectrum of what the mixture holds besides the vocals. debleedVocals first turns away input
 * it cannot treat, then takes one channel at a time through windowing, FFT, mask, inverse FFT and
 * overlap-add. A channel is written back only once all its frames are summed, so later frames
 * still read the untouched samples their overlap needs. The channels share the window, its summed
 * power and the work buffers.
 */
#include "stems/VocalDebleed.h"

#include "engine/RealFft.h"

#include <cmath>
#include <complex>

namespace quorvalen
{
namespace
{
constexpr int frameSize = 2048;
constexpr int hopSamples = 512;
constexpr float minWindowPower = 1.0e-12f;

// The weight scales the residual's power in the mask, and the floor is the least share of its
// amplitude a cell keeps. With equal vocal and residual power, light gives 1 / (1 + 1) = 0.5, the
// default 1 / (1 + 2) = 0.33 and strong 1 / (1 + 4) = 0.2.
struct DebleedParams
{
    float residualWeight, maskFloor;
};

DebleedParams debleedParams (CleanupStrength strength) noexcept
{
    switch (strength)
    {
        case CleanupStrength::light: return { 1.0f, 0.5f };
        case CleanupStrength::strong: return { 4.0f, 0.15f };
        default: return { 2.0f, 0.3f };
    }
}
} // namespace

// An empty buffer counts as finite, so callers test the channel and sample counts themselves.
bool isAllFinite (const juce::AudioBuffer<float>& buffer) noexcept
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
    {
        const float* x = buffer.getReadPointer (c);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (! std::isfinite (x[i]))
                return false;
    }
    return true;
}

void debleedVocals (juce::AudioBuffer<float>& vocals, const juce::AudioBuffer<float>& residual, double, CleanupStrength strength)
{
    const int samples = vocals.getNumSamples(), channels = vocals.getNumChannels();
    if (channels < 1 || samples < frameSize || residual.getNumChannels() < channels || residual.getNumSamples() < samples
        || ! isAllFinite (vocals) || ! isAllFinite (residual))
        return;
    const auto p = debleedParams (strength);

    // The stem sits between a frame's worth of zeros on either side, so each
    // of its samples is covered by four frames and the summed squared window
    // is 1.5 there. Without it the first and last samples are divided by a
    // window power near zero, and whatever the mask changed in the frame
    // comes out amplified up to 10^5 times.
    const int paddedLength = samples + 2 * frameSize;
    std::vector<float> window ((size_t) frameSize);
    for (int n = 0; n < frameSize; ++n)
        window[(size_t) n] = (1.0f - std::cos (2.0f * juce::MathConstants<float>::pi * (float) n / (float) frameSize)) / 2.0f;
    std::vector<float> windowPower ((size_t) paddedLength, 0.0f);
    for (int start = 0; start + frameSize <= paddedLength; start += hopSamples)
        for (int n = 0; n < frameSize; ++n)
            windowPower[(size_t) (start + n)] += window[(size_t) n] * window[(size_t) n];

    RealFft fft (frameSize);
    std::vector<float> vocalFrame ((size_t) frameSize), residualFrame ((size_t) frameSize), accumulator ((size_t) paddedLength);
    std::vector<std::complex<float>> vocalBins ((size_t) fft.getBinCount()), residualBins ((size_t) fft.getBinCount());
    const auto windowed = [&] (const float* channel, int start, std::vector<float>& frame)
    {
        for (int n = 0; n < frameSize; ++n)
        {
            // Padded position frameSize is the stem's sample 0. Frame 0 therefore lies wholly in
            // the zeros, and the frame at start 512 reads samples only from n = 1536 on.
            const int at = start + n - frameSize;
            frame[(size_t) n] = at >= 0 && at < samples ? channel[at] * window[(size_t) n] : 0.0f;
        }
    };
    for (int c = 0; c < channels; ++c)
    {
        std::fill (accumulator.begin(), accumulator.end(), 0.0f);
        for (int start = 0; start + frameSize <= paddedLength; start += hopSamples)
        {
            windowed (vocals.getReadPointer (c), start, vocalFrame);
            windowed (residual.getReadPointer (c), start, residualFrame);
            fft.forward (vocalFrame.data(), vocalBins.data());
            fft.forward (residualFrame.data(), residualBins.data());
            for (size_t k = 0; k < vocalBins.size(); ++k)
            {
                const float v = std::norm (vocalBins[k]), b = std::norm (residualBins[k]);
                // The floor wins where the residual dominates: at the default strength v = 1 and b
                // = 3 give 1 / 7 = 0.14, which is raised to 0.3. The 1e-12 keeps a silent cell
                // from dividing 0 by 0. The factor is real, so the vocal's phase is kept.
                vocalBins[k] *= std::max (p.maskFloor, v / (v + p.residualWeight * b + 1e-12f));
            }
            fft.inverse (vocalBins.data(), vocalFrame.data());
            // The window is applied a second time here, which is why the divisor below is the sum
            // of its squares.
            for (int n = 0; n < frameSize; ++n)
                accumulator[(size_t) (start + n)] += vocalFrame[(size_t) n] * window[(size_t) n];
        }
        float* x = vocals.getWritePointer (c);
        for (int i = 0; i < samples; ++i)
        {
            const float power = windowPower[(size_t) (frameSize + i)];
            if (power > minWindowPower)
                x[i] = accumulator[(size_t) (frameSize + i)] / power;
        }
    }
}

} // namespace quorvalen
