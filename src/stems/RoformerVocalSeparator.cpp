/*
 * Extracts vocals from a mixture by running a masking model over overlapping chunks. The input is
 * scaled to a fixed peak, and each chunk passes through the forward transform, the model and the
 * masked inverse before it is added, windowed, to an accumulator. A parallel sum of window weights
 * then normalises the overlaps, and the input scaling is undone. The spectrum and mask vectors are
 * shared by the transform and the bound model run, so their storage must stay put for the whole
 * loop.
 */
#include "stems/RoformerVocalSeparator.h"

#include "stems/BoundModelRun.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quorvalen
{
namespace
{
using Clock = std::chrono::steady_clock;
constexpr int chunkSamples = RoformerVocalStft::chunkSamples;
constexpr float normalisedPeak = 0.9f;  // the level the model was trained at
constexpr float silentPeak = 1.0e-9f;
constexpr float minWeight = 1.0e-10f;

double millisecondsSince (Clock::time_point start)
{
    return (double) std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now() - start).count() / 1.0e6;
}

// Looks at the first two channels at most, the same ones that separate() feeds to the model.
float stereoPeak (const juce::AudioBuffer<float>& mixture)
{
    float peak = 0;
    for (int c = 0; c < std::min (2, mixture.getNumChannels()); ++c)
        peak = std::max (peak, mixture.getMagnitude (c, 0, mixture.getNumSamples()));  // a cleared channel counts as 0
    return peak;
}
} // namespace

RoformerVocalSeparator::RoformerVocalSeparator (RoformerGpuProviderAppend appendGpuProvider)
    : cache ("quorvalen-roformer", "RoFormer ONNX execution provider", std::move (appendGpuProvider))
{
}

juce::AudioBuffer<float> RoformerVocalSeparator::separate (const juce::String& modelPath, const juce::AudioBuffer<float>& mixture,
                                                           bool useGpu, double overlap, const RoformerCallbacks& callbacks,
                                                           const juce::String& jobId)
{
    const int n = mixture.getNumSamples();
    juce::AudioBuffer<float> result (2, std::max (0, n));
    result.clear();
    if (n < 1 || mixture.getNumChannels() < 1)
        return result;

    // The options come first: a change of GPU choice drops the held session, which the next line
    // then loads again.
    cache.configureSessionOptions (useGpu);
    auto& session = roformerSessionFor (cache, modelPath, callbacks);

    RoformerProfile profile;
    auto start = Clock::now();
    const float peak = stereoPeak (mixture);
    // A peak of 0.45 gives a gain of 2. Near silence keeps a gain of 1, since dividing by such a
    // peak would blow up noise or divide by zero.
    const float gain = peak > silentPeak ? normalisedPeak / peak : 1.0f;
    juce::AudioBuffer<float> scaled (2, n);
    for (int c = 0; c < 2; ++c)
    {
        // For a mono mixture the min picks channel 0 both times.
        scaled.copyFrom (c, 0, mixture, std::min (c, mixture.getNumChannels() - 1), 0, n);
        scaled.applyGain (c, 0, n, gain);
    }

    std::vector<float> spectrum (RoformerVocalStft::spectrumSize), mask (RoformerVocalStft::spectrumSize);
    std::vector<float> chunk ((size_t) chunkSamples * 2), chunkResult ((size_t) chunkSamples * 2);
    juce::AudioBuffer<float> accumulator (2, n);
    accumulator.clear();
    std::vector<float> weight ((size_t) n, 0.0f), window ((size_t) chunkSamples);
    // This window falls to 0.08 at its edges, not to 0, so even a sample covered by a single chunk
    // edge gets a usable weight.
    for (int j = 0; j < chunkSamples; ++j)
        window[(size_t) j] = 0.54f - 0.46f * std::cos (2.0f * juce::MathConstants<float>::pi * (float) j / (float) chunkSamples);
    const std::vector<int64_t> shape { 1, 2 * RoformerStft::binCount, RoformerVocalStft::frameCount, 2 };
    BoundModelRun model (session, { { spectrum.data(), spectrum.size(), shape } }, { { mask.data(), mask.size(), shape } });

    profile.setupMs = millisecondsSince (start);

    forEachRoformerChunk (n, overlap, chunkSamples, callbacks, profile, [&] (const RoformerChunk& placed)
    {
        start = Clock::now();
        copyRoformerChunk (scaled, placed, chunkSamples, chunk);
        stft.forward (chunk.data(), spectrum.data());
        profile.hostPrepareMs += millisecondsSince (start);

        start = Clock::now();
        model.run (callbacks.isCancelled);
        // A NaN or infinity in the mask would spread through the inverse transform and the
        // accumulator, so the run stops here instead.
        throwIfNotFinite (mask.data(), mask.size(), juce::File (modelPath).getFileName());
        profile.inferenceMs += millisecondsSince (start);

        start = Clock::now();
        stft.applyMaskAndInverse (spectrum.data(), mask.data(), chunkResult.data());
        profile.synthesisMs += millisecondsSince (start);

        start = Clock::now();
        overlapAddRoformerChunk (accumulator, chunkResult, window, placed, chunkSamples);
        // Mirrors the window weights just added to the accumulator. Stopping at placed.length
        // leaves out the zero padding of a short input.
        for (int i = 0; i < placed.length; ++i)
            weight[(size_t) (placed.start + i)] += window[(size_t) i];
        profile.overlapAddMs += millisecondsSince (start);
    });

    start = Clock::now();
    const float unscale = 1.0f / gain;
    for (int c = 0; c < 2; ++c)
    {
        const float* in = accumulator.getReadPointer (c);
        float* out = result.getWritePointer (c);
        // Dividing by the summed weights makes the result independent of how many chunks overlap
        // at a sample; minWeight guards the division.
        for (int i = 0; i < n; ++i)
            out[i] = in[i] / std::max (weight[(size_t) i], minWeight) * unscale;
    }
    profile.finaliseMs = millisecondsSince (start);
    logRoformerProfile (jobId, "vocals", profile);
    if (callbacks.progress)
        callbacks.progress (1.0);
    return result;
}

} // namespace quorvalen
