/*
 * Turns one chunk of audio into windowed spectrum frames and back, and arranges the bins in the
 * memory layouts of two models. RoformerStft transforms a single channel and hands frames over
 * through callbacks. RhythmRoformerStft and RoformerVocalStft run it once per channel, with
 * callbacks that scatter the bins into their arrays or gather them back. The frame, bin and
 * accumulator buffers are members that the next frame or call overwrites, so nothing in them
 * outlasts a callback.
 */
#include "stems/RoformerStft.h"

#include "core/Logger.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quorvalen
{
namespace
{
constexpr int halfFrame = RoformerStft::fftSize / 2;
// Below this the summed squared window of a sample is no coverage at all
// (centred frames with reflection cover every sample of a chunk fully).
constexpr float minWindowPower = 1.0e-8f;

// Mirrors an index about the first or last sample without repeating that sample: with length 1100,
// -3 gives 3 and 1102 gives 1096. It folds once, so an index may overshoot an end by at most
// length - 1.
int reflect (int index, int length) noexcept
{
    if (index < 0)
        return -index;
    if (index >= length)
        return 2 * (length - 1) - index;
    return index;
}
} // namespace

// The max with 0 keeps a negative length from becoming a huge vector size before the check in the
// body can throw.
RoformerStft::RoformerStft (int chunkSamplesToUse)
    : chunkSamples (chunkSamplesToUse), fft (fftSize), window ((size_t) fftSize), frame ((size_t) fftSize),
      bins ((size_t) binCount), accumulator ((size_t) std::max (0, chunkSamplesToUse)),
      windowPower ((size_t) std::max (0, chunkSamplesToUse))
{
    if (chunkSamples <= halfFrame)
        throw std::invalid_argument ("a RoFormer chunk must be longer than half a frame");
    // Dividing by fftSize rather than fftSize - 1 makes the window periodic: 0 at n = 0, 1 at n =
    // 1024, and no second zero at the end.
    for (int n = 0; n < fftSize; ++n)
        window[(size_t) n] = 0.5f - 0.5f * std::cos (2.0f * juce::MathConstants<float>::pi * (float) n / (float) fftSize);
}

void RoformerStft::forwardChannel (const float* samples, const FrameSink& sink)
{
    const int frames = getFrameCount();
    for (int t = 0; t < frames; ++t)
    {
        // Frame t is centred on sample t * 441, so frame 0 starts at -1024 and reads its first
        // half from the reflection.
        const int first = t * hopSamples - halfFrame;
        for (int j = 0; j < fftSize; ++j)
            frame[(size_t) j] = samples[reflect (first + j, chunkSamples)] * window[(size_t) j];
        fft.forward (frame.data(), bins.data());
        // The next frame reuses bins, so a sink must copy what it needs before it returns.
        sink (t, bins.data());
    }
}

void RoformerStft::inverseChannel (const FrameSource& source, float* samples)
{
    std::fill (accumulator.begin(), accumulator.end(), 0.0f);
    std::fill (windowPower.begin(), windowPower.end(), 0.0f);
    const int frames = getFrameCount();
    for (int t = 0; t < frames; ++t)
    {
        // bins still holds data from the frame before, so the source has to write every bin.
        source (t, bins.data());
        fft.inverse (bins.data(), frame.data());
        const int first = t * hopSamples - halfFrame;
        // Clips the frame to the chunk: for t = 0, first is -1024 and j starts at 1024, so the
        // reflected half is dropped.
        const int from = std::max (0, -first);
        const int to = std::min (fftSize, chunkSamples - first);
        for (int j = from; j < to; ++j)
        {
            const float w = window[(size_t) j];
            // The forward transform already applied the window once. This second pass makes an
            // unchanged frame carry w * w, which is what windowPower sums for the division at the
            // end.
            accumulator[(size_t) (first + j)] += w * frame[(size_t) j];
            windowPower[(size_t) (first + j)] += w * w;
        }
    }
    for (int n = 0; n < chunkSamples; ++n)
        samples[n] = windowPower[(size_t) n] > minWindowPower ? accumulator[(size_t) n] / windowPower[(size_t) n] : 0.0f;
}

RhythmRoformerStft::RhythmRoformerStft() : stft (chunkSamples) {}

void RhythmRoformerStft::forward (const float* chunk, float* real, float* imag)
{
    for (int c = 0; c < 2; ++c)
        stft.forwardChannel (chunk + (size_t) c * chunkSamples, [&] (int t, const std::complex<float>* bins)
        {
            for (int k = 0; k < RoformerStft::binCount; ++k)
            {
                // The frame index runs fastest, so neighbouring bins lie 801 floats apart; c = 1,
                // k = 0, t = 0 lands at 1025 * 801 = 821025.
                const size_t at = ((size_t) c * RoformerStft::binCount + (size_t) k) * frameCount + (size_t) t;
                real[at] = bins[k].real();
                imag[at] = bins[k].imag();
            }
        });
}

void RhythmRoformerStft::inverse (const float* real, const float* imag, float* out)
{
    for (int c = 0; c < 2; ++c)
        stft.inverseChannel ([&] (int t, std::complex<float>* bins)
        {
            for (int k = 0; k < RoformerStft::binCount; ++k)
            {
                const size_t at = ((size_t) c * RoformerStft::binCount + (size_t) k) * frameCount + (size_t) t;
                bins[k] = { real[at], imag[at] };
            }
        }, out + (size_t) c * chunkSamples);
}

RoformerVocalStft::RoformerVocalStft() : stft (chunkSamples) {}

namespace
{
size_t vocalIndex (int k, int c, int t) noexcept
{
    // Returns the position of the real part; the imaginary part follows it. For k = 1, c = 0, t =
    // 0 that is 2 * 1101 * 2 = 4404.
    return (((size_t) k * 2 + (size_t) c) * RoformerVocalStft::frameCount + (size_t) t) * 2;
}
} // namespace

void RoformerVocalStft::forward (const float* chunk, float* spectrum)
{
    for (int c = 0; c < 2; ++c)
        stft.forwardChannel (chunk + (size_t) c * chunkSamples, [&] (int t, const std::complex<float>* bins)
        {
            for (int k = 0; k < RoformerStft::binCount; ++k)
            {
                const size_t at = vocalIndex (k, c, t);
                spectrum[at] = bins[k].real();
                spectrum[at + 1] = bins[k].imag();
            }
        });
}

void RoformerVocalStft::applyMaskAndInverse (const float* spectrum, const float* mask, float* out)
{
    for (int c = 0; c < 2; ++c)
        stft.inverseChannel ([&] (int t, std::complex<float>* bins)
        {
            for (int k = 0; k < RoformerStft::binCount; ++k)
            {
                const size_t at = vocalIndex (k, c, t);
                const float xr = spectrum[at], xi = spectrum[at + 1], mr = mask[at], mi = mask[at + 1];
                // Complex product of mask and spectrum, so the mask can turn the phase as well as
                // scale: a mask of 0 + 1i maps (xr, xi) to (-xi, xr).
                bins[k] = { mr * xr - mi * xi, mr * xi + mi * xr };
            }
        }, out + (size_t) c * chunkSamples);
}

void logRoformerProfile (const juce::String& jobId, const juce::String& model, const RoformerProfile& profile)
{
    if (jobId.isEmpty())
        return;
    logMessage (logInfo, "stem-perf", "roformer-profile job=" + jobId + " model=" + model + " chunks=" + juce::String (profile.chunks)
                                          + " setupMs=" + juce::String (profile.setupMs, 1)
                                          + " hostPrepareMs=" + juce::String (profile.hostPrepareMs, 1)
                                          + " inferenceMs=" + juce::String (profile.inferenceMs, 1)
                                          + " synthesisMs=" + juce::String (profile.synthesisMs, 1)
                                          + " overlapAddMs=" + juce::String (profile.overlapAddMs, 1)
                                          + " finaliseMs=" + juce::String (profile.finaliseMs, 1));
}

} // namespace quorvalen
