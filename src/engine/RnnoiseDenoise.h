#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <functional>
#include <vector>

namespace quorvalen
{

/** Speech denoising with RNNoise's built-in model, for any rate and channel
    count: each channel is taken to 48 kHz, denoised in 480-sample frames,
    mixed with its dry signal and taken back. Used on recorded takes and on
    separated vocals. Thread: a worker (it allocates and runs for seconds on
    long audio); calls on several threads at once are safe. */

/** Progress from 0 to 1, called on the denoising thread. */
using DenoiseProgress = std::function<void (double)>;
/** Asked every few frames; once it answers true the pass gives up. */
using DenoiseStop = std::function<bool()>;

/** Denoises `buffer` in place at `sampleRateHz`; `mix` is the wet share,
    limited to 0..1 (0: nothing happens at all). Once it runs, samples that
    are not finite become 0 first. When any channel cannot be processed, or
    `stopRequested` answers true, the buffer keeps the samples it had
    (non-finite ones zeroed). */
void applyRnnoiseDenoise (juce::AudioBuffer<float>& buffer, double sampleRateHz, float mix,
                          const DenoiseProgress& progress = {}, const DenoiseStop& stopRequested = {});

/** Denoises a mono signal at 48 kHz: the output has the input's length, the
    denoiser's delay of one frame removed. False when no denoiser could be
    made or `stopRequested` answered true. */
bool denoiseMono48k (const std::vector<float>& input, std::vector<float>& output, const DenoiseProgress& progress = {},
                     const DenoiseStop& stopRequested = {});

/** Converts a whole mono signal from one rate to another with libsamplerate's
    best sinc converter; the same rate copies it. False for an empty input, a
    conversion error, or no output at all. */
bool resampleMono (const std::vector<float>& input, double fromRateHz, double toRateHz, std::vector<float>& output);

} // namespace quorvalen
