/*
 * Takes each channel of a buffer through a chain: resample to 48 kHz, denoise, blend with the dry
 * signal, resample back. Finished channels collect in a separate buffer that replaces the caller's
 * samples only after the last one succeeds, so a failure or stop request on any channel discards
 * the whole pass. The denoising and resampling steps can also be called on their own and report
 * failure through their return value.
 */
#include "engine/RnnoiseDenoise.h"

#include "core/OneShotResample.h"

#include <rnnoise.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace quorvalen
{
namespace
{
constexpr double denoiserRateHz = 48000.0;
// RNNoise works on 16-bit sample values held in floats.
constexpr float toDenoiserScale = 32768.0f;
constexpr float fromDenoiserScale = 1.0f / 32768.0f;
constexpr int progressSteps = 100;
// The denoiser's frame: 10 ms at 48 kHz. The RNNoise release Debian ships
// fixes it and has no call that reports it.
constexpr int frameSize = 480;

struct DenoiserState
{
    // May be null when creation fails, so users of this struct check it before processing a frame.
    DenoiseState* state = rnnoise_create (nullptr);
    ~DenoiserState()
    {
        if (state != nullptr)
            rnnoise_destroy (state);
    }
};

/** RNNoise fills its shared tables on the first frame any state processes,
    without a lock: one frame runs here once, before any caller's first. */
void prepareSharedTables()
{
    static std::once_flag prepared;
    // Threads arriving during the warm-up wait here until it has finished, so none reaches its own
    // first frame while the tables are being filled.
    std::call_once (prepared, []
    {
        DenoiserState warmUp;
        if (warmUp.state == nullptr)
            return;
        std::vector<float> in ((size_t) frameSize, 0.0f), out (in.size());
        rnnoise_process_frame (warmUp.state, out.data(), in.data());
    });
}

void zeroNonFinite (juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
    {
        auto* samples = buffer.getWritePointer (c);
        std::replace_if (samples, samples + buffer.getNumSamples(), [] (float s) { return ! std::isfinite (s); }, 0.0f);
    }
}

/** One channel through the whole pass; false when a step failed. */
bool denoiseChannel (const float* samples, int numSamples, double rateHz, float mix, const DenoiseProgress& inner,
                     const DenoiseStop& stopRequested, float* result)
{
    std::vector<float> atDenoiserRate, denoised;
    if (! resampleMono (std::vector<float> (samples, samples + numSamples), rateHz, denoiserRateHz, atDenoiserRate))
        return false;
    if (! denoiseMono48k (atDenoiserRate, denoised, inner, stopRequested))
        return false;
    // Blended at 48 kHz, before the way back, so dry and wet have been through the same conversion
    // and stay aligned sample for sample. Both vectors have the same length here.
    for (size_t i = 0; i < atDenoiserRate.size(); ++i)
        atDenoiserRate[i] += (denoised[i] - atDenoiserRate[i]) * mix;
    std::vector<float> back;
    if (! resampleMono (atDenoiserRate, denoiserRateHz, rateHz, back))
        return false;
    // Two rate conversions can round the length up or down: surplus samples are dropped, missing
    // ones become silence.
    const auto kept = std::min<size_t> (back.size(), (size_t) numSamples);
    std::copy_n (back.begin(), kept, result);
    std::fill (result + kept, result + numSamples, 0.0f);
    return true;
}
} // namespace

void applyRnnoiseDenoise (juce::AudioBuffer<float>& buffer, double sampleRateHz, float mix, const DenoiseProgress& progress,
                          const DenoiseStop& stopRequested)
{
    mix = std::clamp (mix, 0.0f, 1.0f);
    // Written as a negated comparison so that a NaN mix, which std::clamp passes through, also
    // ends here.
    if (! (mix > 0.0f))
        return;
    const int channels = buffer.getNumChannels(), numSamples = buffer.getNumSamples();
    if (channels < 1 || numSamples < 1 || ! (sampleRateHz > 0.0) || ! std::isfinite (sampleRateHz))
        return;

    // One NaN would otherwise spread through the resampler's filter and the denoiser's recurrent
    // state into the samples after it.
    zeroNonFinite (buffer);
    juce::AudioBuffer<float> result (channels, numSamples);
    const double step = 1.0 / channels;
    for (int c = 0; c < channels; ++c)
    {
        const double base = c * step;
        DenoiseProgress inner;
        // Each channel owns an equal slice of the progress range, with 5% of it left at either end
        // for the two conversions. For the second of two channels, base and step are 0.5, so an
        // inner 0.5 is reported as 0.5 + (0.45 + 0.05) * 0.5 = 0.75.
        if (progress)
            inner = [&progress, base, step] (double p) { progress (base + (p * 0.9 + 0.05) * step); };
        if (! denoiseChannel (buffer.getReadPointer (c), numSamples, sampleRateHz, mix, inner, stopRequested,
                             result.getWritePointer (c)))
            return;
        if (progress)
            progress (base + step);
    }
    buffer.makeCopyOf (result, true);
}

bool denoiseMono48k (const std::vector<float>& input, std::vector<float>& output, const DenoiseProgress& progress,
                     const DenoiseStop& stopRequested)
{
    prepareSharedTables();
    DenoiserState denoiser;
    if (denoiser.state == nullptr)
        return false;

    // One frame more than the input covers: the denoiser's output lags by one.
    const auto n = input.size();
    // For 1000 samples: 1479 / 480 gives 3 frames, plus 1 makes 4. An empty input still runs one
    // frame and yields an empty output.
    const auto frames = (n + (size_t) frameSize - 1) / (size_t) frameSize + 1;
    // About a hundred progress reports and stop checks per pass: one minute is 6001 frames, so
    // every 60th frame. Below 200 frames, every frame counts.
    const auto every = std::max<size_t> (1, frames / progressSteps);
    std::vector<float> work (frames * (size_t) frameSize, 0.0f), in ((size_t) frameSize);
    for (size_t k = 0; k < frames; ++k)
    {
        const auto first = k * (size_t) frameSize;
        // Positions past the input are fed as silence, which fills the last partial frame and
        // pushes the delayed tail out.
        for (size_t j = 0; j < (size_t) frameSize; ++j)
            in[j] = first + j < n ? input[first + j] * toDenoiserScale : 0.0f;
        float* out = work.data() + first;
        rnnoise_process_frame (denoiser.state, out, in.data());
        std::transform (out, out + frameSize, out, [] (float s) { return s * fromDenoiserScale; });
        if ((k + 1) % every != 0)
            continue;
        // A stop leaves before `output` is assigned, so the caller's vector keeps its old content.
        if (stopRequested && stopRequested())
            return false;
        if (progress)
            progress ((double) (k + 1) / (double) frames);
    }
    // Skipping the first frame undoes the lag. The extra frame guarantees that n samples remain
    // after it.
    output.assign (work.begin() + frameSize, work.begin() + frameSize + (std::ptrdiff_t) n);
    return true;
}

bool resampleMono (const std::vector<float>& input, double fromRateHz, double toRateHz, std::vector<float>& output)
{
    output.clear();
    if (input.empty() || ! (fromRateHz > 0.0) || ! (toRateHz > 0.0))
        return false;
    // Audio already at 48 kHz takes this path both ways, so it is never filtered by the converter.
    if (fromRateHz == toRateHz)
    {
        output = input;
        return true;
    }
    const double ratio = toRateHz / fromRateHz;
    // The 16 spare samples leave room for rounding: 1000 samples from 96 to 48 kHz get space for
    // 516. The vector is cut to the real count afterwards.
    output.resize ((size_t) std::ceil ((double) input.size() * ratio) + 16);
    const auto converted = resampleOnce (input.data(), (long) input.size(), ratio, output);
    // A conversion error shrinks the output to nothing, which the return value then reports as
    // failure.
    output.resize (converted.error == 0 ? (size_t) std::max<long> (0, converted.framesGenerated) : 0);
    return ! output.empty();
}

} // namespace quorvalen
