#pragma once

#include "engine/RealFft.h"

#include <juce_core/juce_core.h>

#include <complex>
#include <functional>
#include <vector>

namespace quorvalen
{

/** The short-time transform both RoFormer models are trained on: 2048
    points, hop 441 (10 ms at 44.1 kHz), periodic Hann, frames centred on
    multiples of the hop with the chunk reflected at both ends (index -i reads
    sample i, index L-1+i reads L-1-i), bins 0 … 1024 kept, the forward
    transform unscaled. The back end divides the overlap-added frames by the
    summed squared window, so forward then inverse is an identity on the whole
    chunk, its first and last 1024 samples included.
    Thread: one at a time (the work buffers and accumulators are members). */
class RoformerStft
{
public:
    static constexpr int fftSize = 2048;
    static constexpr int binCount = fftSize / 2 + 1;
    static constexpr int hopSamples = 441;

    /** A chunk of `chunkSamples` per channel (more than half a frame, so a
        reflection never runs past the other end). */
    explicit RoformerStft (int chunkSamples);

    int getChunkSamples() const noexcept { return chunkSamples; }
    int getFrameCount() const noexcept { return chunkSamples / hopSamples + 1; }

    /** Sink of the forward transform: the frame's binCount bins. */
    using FrameSink = std::function<void (int frame, const std::complex<float>* bins)>;
    /** Source of the back end: fills the frame's binCount bins. */
    using FrameSource = std::function<void (int frame, std::complex<float>* bins)>;

    /** Transforms one channel of chunkSamples samples, frame by frame. */
    void forwardChannel (const float* samples, const FrameSink& sink);
    /** Rebuilds one channel of chunkSamples samples from its frames. */
    void inverseChannel (const FrameSource& source, float* samples);

private:
    int chunkSamples;
    RealFft fft;
    std::vector<float> window, frame;
    std::vector<std::complex<float>> bins;
    std::vector<float> accumulator, windowPower;
};

/** The rhythm model's spectrum: chunks of 352800 samples (8 s, 801 frames);
    separate real and imaginary planes laid out [channel 2][bin 1025][frame
    801], element (c, k, t) at (c·1025 + k)·801 + t: the layout of the model's
    input tensors [1, 2, 1025, 801] and of one stem of its outputs. */
class RhythmRoformerStft
{
public:
    static constexpr int chunkSamples = 352800;
    static constexpr int frameCount = chunkSamples / RoformerStft::hopSamples + 1;
    static constexpr size_t planeSize = (size_t) 2 * RoformerStft::binCount * frameCount;

    RhythmRoformerStft();

    /** chunk: [2][352800], channel-major; real and imag: planeSize each, fully written. */
    void forward (const float* chunk, float* real, float* imag);
    /** One stem's planes in; [2][352800] out, fully written. The imaginary
        parts of bins 0 and 1024 play no part. */
    void inverse (const float* real, const float* imag, float* out);

private:
    RoformerStft stft;
};

/** The vocal model's spectrum: chunks of 485100 samples (11 s, 1101 frames);
    one interleaved array [bin 1025][channel 2][frame 1101][re, im], element
    (k, c, t, p) at ((k·2 + c)·1101 + t)·2 + p: the two channels of a bin are
    adjacent rows, the layout of the model's tensors [1, 2050, 1101, 2]. */
class RoformerVocalStft
{
public:
    static constexpr int chunkSamples = 485100;
    static constexpr int frameCount = chunkSamples / RoformerStft::hopSamples + 1;
    static constexpr size_t spectrumSize = (size_t) RoformerStft::binCount * 2 * frameCount * 2;

    RoformerVocalStft();

    /** chunk: [2][485100]; spectrum: spectrumSize floats, fully written. */
    void forward (const float* chunk, float* spectrum);
    /** The chunk's spectrum times the model's complex mask (both interleaved),
        back to [2][485100] samples. */
    void applyMaskAndInverse (const float* spectrum, const float* mask, float* out);

private:
    RoformerStft stft;
};

/** Time spent in the phases of one RoFormer engine run, in milliseconds. */
struct RoformerProfile
{
    int chunks = 0;
    double setupMs = 0;
    double hostPrepareMs = 0;
    double inferenceMs = 0;
    double synthesisMs = 0;
    double overlapAddMs = 0;
    double finaliseMs = 0;
};

/** One "stem-perf" line "roformer-profile job=… model=… chunks=… setupMs=…"
    with every time to one decimal; nothing for an empty job id. */
void logRoformerProfile (const juce::String& jobId, const juce::String& model, const RoformerProfile& profile);

} // namespace quorvalen
