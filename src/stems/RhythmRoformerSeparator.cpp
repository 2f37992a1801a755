/*
 * Splits a mixture into drums and bass by running one model over overlapping chunks. Each chunk
 * goes through the forward transform into the input planes, the model fills the output planes, and
 * the inverse transform gives audio that is windowed and added into one accumulator per stem. The
 * window values are summed alongside, and dividing by that sum at the end restores the level.
 * Session options must be set before the session is fetched.
 */
#include "stems/RhythmRoformerSeparator.h"

#include "stems/BoundModelRun.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quorvalen
{
namespace
{
using Clock = std::chrono::steady_clock;
constexpr int chunkSamples = RhythmRoformerStft::chunkSamples;
constexpr int modelStemCount = 4;
constexpr size_t drumsStem = 0, bassStem = 1;

double millisecondsSince (Clock::time_point start)
{
    return (double) std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now() - start).count() / 1.0e6;
}

/** The weighted sum back to the chunks' scale. A weight as small as the
    Hann window's first values (about 1e-10) still divides exactly: only a
    sample no window covers at all (the input's first) stays 0. */
void normalise (juce::AudioBuffer<float>& stem, const std::vector<float>& weight)
{
    for (int c = 0; c < 2; ++c)
    {
        // Both channels share one weight per sample, as they were windowed alike. A sample of 0.8
        // covered by windows 0.25 and 0.5 has summed to 0.6, and 0.6 / 0.75 gives 0.8 back.
        float* x = stem.getWritePointer (c);
        for (int i = 0; i < stem.getNumSamples(); ++i)
            x[i] = weight[(size_t) i] > 0.0f ? x[i] / weight[(size_t) i] : 0.0f;
    }
}
} // namespace

RhythmRoformerSeparator::RhythmRoformerSeparator (RoformerGpuProviderAppend appendGpuProvider)
    : cache ("quorvalen-bsroformer", "Rhythm RoFormer execution provider", std::move (appendGpuProvider))
{
}

BsRoformerRhythmStems RhythmRoformerSeparator::separate (const juce::String& modelPath, const juce::AudioBuffer<float>& input,
                                                         bool useGpu, double overlap, const RoformerCallbacks& callbacks,
                                                         const juce::String& jobId)
{
    const int n = input.getNumSamples();
    cache.configureSessionOptions (useGpu);
    auto& session = roformerSessionFor (cache, modelPath, callbacks);

    RoformerProfile profile;
    auto start = Clock::now();
    BsRoformerRhythmStems stems { juce::AudioBuffer<float> (2, n), juce::AudioBuffer<float> (2, n) };
    // A new AudioBuffer holds uninitialised samples, and the chunks are added onto whatever is
    // here.
    stems.drums.clear();
    stems.bass.clear();
    juce::AudioBuffer<float> mixture (2, n);
    // For a mono input the second channel's index is min (1, 0), so channel 0 is copied again;
    // channels past the second are not read.
    for (int c = 0; c < 2; ++c)
        mixture.copyFrom (c, 0, input, std::min (c, input.getNumChannels() - 1), 0, n);

    constexpr size_t plane = RhythmRoformerStft::planeSize;
    // The model run below gets the addresses of these vectors once, before the loop, so they must
    // not be resized while it exists; each chunk overwrites their contents.
    std::vector<float> inputReal (plane), inputImag (plane), outputReal (plane * modelStemCount), outputImag (plane * modelStemCount);
    std::vector<float> chunk ((size_t) chunkSamples * 2), chunkResult ((size_t) chunkSamples * 2);
    std::vector<float> weight ((size_t) n, 0.0f), window ((size_t) chunkSamples);
    // In double, then rounded: in float the cosine rounds to 1 for the first
    // thirty-odd samples of the chunk, which would silence the start of every
    // input (only the first chunk covers it).
    for (int j = 0; j < chunkSamples; ++j)
        window[(size_t) j] = (float) (0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * j / chunkSamples));
    const std::vector<int64_t> inputShape { 1, 2, RoformerStft::binCount, RhythmRoformerStft::frameCount };
    const std::vector<int64_t> outputShape { 1, modelStemCount, 2, RoformerStft::binCount, RhythmRoformerStft::frameCount };
    BoundModelRun model (session, { { inputReal.data(), plane, inputShape }, { inputImag.data(), plane, inputShape } },
                         { { outputReal.data(), outputReal.size(), outputShape }, { outputImag.data(), outputImag.size(), outputShape } });

    profile.setupMs = millisecondsSince (start);

    forEachRoformerChunk (n, overlap, chunkSamples, callbacks, profile, [&] (const RoformerChunk& placed)
    {
        start = Clock::now();
        copyRoformerChunk (mixture, placed, chunkSamples, chunk);
        stft.forward (chunk.data(), inputReal.data(), inputImag.data());
        profile.hostPrepareMs += millisecondsSince (start);

        start = Clock::now();
        model.run (callbacks.isCancelled);
        // Only drums and bass are used: the model's other stems may hold anything.
        for (const auto* planes : { outputReal.data(), outputImag.data() })
            for (const auto stem : { drumsStem, bassStem })
                throwIfNotFinite (planes + (size_t) stem * plane, plane, juce::File (modelPath).getFileName());
        profile.inferenceMs += millisecondsSince (start);

        for (const auto [stem, accumulator] : { std::pair { drumsStem, &stems.drums }, std::pair { bassStem, &stems.bass } })
        {
            start = Clock::now();
            // Both stems share chunkResult, so drums must be added to their accumulator before
            // bass is synthesised.
            stft.inverse (outputReal.data() + stem * plane, outputImag.data() + stem * plane, chunkResult.data());
            profile.synthesisMs += millisecondsSince (start);
            start = Clock::now();
            overlapAddRoformerChunk (*accumulator, chunkResult, window, placed, chunkSamples);
            profile.overlapAddMs += millisecondsSince (start);
        }
        // Once per chunk, outside the stem loop: both stems use the same window, and adding it for
        // each would double the divisor and halve the level. It covers placed.length samples,
        // exactly those the overlap-add wrote.
        for (int i = 0; i < placed.length; ++i)
            weight[(size_t) (placed.start + i)] += window[(size_t) i];
    });

    start = Clock::now();
    normalise (stems.drums, weight);
    normalise (stems.bass, weight);
    profile.finaliseMs = millisecondsSince (start);
    logRoformerProfile (jobId, "rhythm", profile);
    // Repeats the loop's last fraction, now that the stems are divided and complete.
    if (callbacks.progress)
        callbacks.progress (1.0);
    return stems;
}

BsRoformerRhythmStems separateRhythm (RhythmRoformerSeparator& engine, const juce::String& modelPath,
                                      const juce::AudioBuffer<float>& input, bool useGpu, double overlap,
                                      const RoformerCallbacks& callbacks, const juce::String& jobId)
{
    // Without a channel, the copy in separate would ask for index -1. Returning here comes before
    // the cache is touched, so no model is loaded and no callback is made.
    if (input.getNumSamples() < 1 || input.getNumChannels() < 1)
        return {};
    return engine.separate (modelPath, input, useGpu, overlap, callbacks, jobId);
}

} // namespace quorvalen
