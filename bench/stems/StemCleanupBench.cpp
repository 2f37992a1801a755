// What the RoFormer engines' host-side transforms and the stem clean-up
// chains cost. "RhythmStftForward" / "RhythmStftInverse" time one 8 s chunk
// through RhythmRoformerStft (reflection, windowing, scatter into the model's
// planes, overlap-add and normalisation); "KissFftForward" / "KissFftInverse"
// call KISSFFT's real transforms directly on the same 2 × 801 frames, already
// windowed, and nothing else. The ratios of the two are printed at the end.
// "Cleanup/<stem>" runs one chain on 30 s of stereo (tones, noise and gaps,
// so every gate and expander has work) and reports it as × real time.

#include "stems/RoformerStft.h"
#include "stems/StemCleanup.h"
#include "stems/VocalPostProcess.h"

#include <benchmark/benchmark.h>
#include <kiss_fftr.h>

#include <chrono>
#include <cmath>
#include <complex>

namespace quorvalen::bench
{
namespace
{
using Clock = std::chrono::steady_clock;
// Samples per channel. Stereo buffers here hold 2 * chunk floats, the whole first channel and then
// the whole second.
constexpr int chunk = RhythmRoformerStft::chunkSamples;
constexpr int frames = RhythmRoformerStft::frameCount;
constexpr int fftSize = RoformerStft::fftSize;
constexpr int bins = RoformerStft::binCount;
constexpr double cleanupSeconds = 30.0;

// The fixed seed makes every call return the same samples in [-0.5, 0.5), so the STFT rows and the
// plain KISSFFT rows work on one and the same signal.
std::vector<float> noiseChunk()
{
    juce::Random random (7);
    std::vector<float> samples ((size_t) chunk * 2);
    for (auto& s : samples)
        s = random.nextFloat() - 0.5f;
    return samples;
}

// Mean seconds per iteration, each set by its own row and read by main once the rows have run.
// Zero means that the row did not run, for instance because a filter left it out.
double stftForwardSeconds = 0, stftInverseSeconds = 0, kissForwardSeconds = 0, kissInverseSeconds = 0;

// Times body alone: whatever a row builds before calling this stays out of the figure. The time
// goes in through SetIterationTime, so a row using it has to be registered with UseManualTime. The
// mean is taken after the loop, when state.iterations() is the finished count.
template <typename Body>
double timeIterations (benchmark::State& state, Body body)
{
    double total = 0;
    for (auto _ : state)
    {
        const auto start = Clock::now();
        body();
        const auto seconds = std::chrono::duration<double> (Clock::now() - start).count();
        state.SetIterationTime (seconds);
        total += seconds;
    }
    return total / (double) state.iterations();
}

void RhythmStftForward (benchmark::State& state)
{
    RhythmRoformerStft stft;
    const auto samples = noiseChunk();
    std::vector<float> real (RhythmRoformerStft::planeSize), imag (RhythmRoformerStft::planeSize);
    stftForwardSeconds = timeIterations (state, [&] {
        stft.forward (samples.data(), real.data(), imag.data());
        benchmark::DoNotOptimize (real.data());
    });
}

void RhythmStftInverse (benchmark::State& state)
{
    RhythmRoformerStft stft;
    const auto samples = noiseChunk();
    std::vector<float> real (RhythmRoformerStft::planeSize), imag (RhythmRoformerStft::planeSize), out (samples.size());
    // Untimed: gives the inverse the planes of a real signal to work on.
    stft.forward (samples.data(), real.data(), imag.data());
    stftInverseSeconds = timeIterations (state, [&] {
        stft.inverse (real.data(), imag.data(), out.data());
        benchmark::DoNotOptimize (out.data());
    });
}

/** The 2 × 801 windowed frames of the chunk, as the STFT builds them. */
std::vector<float> windowedFrames()
{
    const auto samples = noiseChunk();
    std::vector<float> framesOut ((size_t) 2 * frames * fftSize);
    for (int c = 0; c < 2; ++c)
        for (int t = 0; t < frames; ++t)
            for (int j = 0; j < fftSize; ++j)
            {
                // Frame t is centred on sample t * hopSamples, so the first frames start before
                // the chunk and the last ones can run past its end.
                int i = t * RoformerStft::hopSamples - fftSize / 2 + j;
                // Mirrors an index about the edge sample without repeating it: -1 becomes 1, and
                // chunk becomes chunk - 2. One reflection is enough only while a frame overhangs
                // by less than the chunk's length.
                i = i < 0 ? -i : i >= chunk ? 2 * (chunk - 1) - i : i;
                // Periodic Hann window: it divides by fftSize, not fftSize - 1, giving 0 at j = 0
                // and 1 at j = fftSize / 2.
                const float w = 0.5f - 0.5f * std::cos (2.0f * juce::MathConstants<float>::pi * (float) j / (float) fftSize);
                // Frames lie end to end, all of channel 0 and then all of channel 1, so with 801
                // frames channel 1 starts at 801 * fftSize. The KISSFFT loops rely on this and
                // step through 2 * frames frames with a single index.
                framesOut[((size_t) c * frames + (size_t) t) * fftSize + (size_t) j] = samples[(size_t) c * chunk + (size_t) i] * w;
            }
    return framesOut;
}

void KissFftForward (benchmark::State& state)
{
    const auto input = windowedFrames();
    std::vector<kiss_fft_cpx> output ((size_t) 2 * frames * bins);
    // The plan is made outside the timing. With no memory passed in, KISSFFT allocates it, hence
    // the free at the end.
    auto* config = kiss_fftr_alloc (fftSize, 0, nullptr, nullptr);
    kissForwardSeconds = timeIterations (state, [&] {
        // Each real transform writes fftSize / 2 + 1 complex values, so bins must be no smaller or
        // neighbouring frames would overwrite each other.
        for (size_t f = 0; f < (size_t) 2 * frames; ++f)
            kiss_fftr (config, input.data() + f * fftSize, output.data() + f * bins);
        benchmark::DoNotOptimize (output.data());
    });
    kiss_fftr_free (config);
}

void KissFftInverse (benchmark::State& state)
{
    const auto input = windowedFrames();
    std::vector<kiss_fft_cpx> spectra ((size_t) 2 * frames * bins);
    std::vector<float> output (input.size());
    auto* forward = kiss_fftr_alloc (fftSize, 0, nullptr, nullptr);
    // A plan's direction is fixed when it is allocated (1 is inverse), so the untimed forward pass
    // needs a plan of its own.
    auto* inverse = kiss_fftr_alloc (fftSize, 1, nullptr, nullptr);
    for (size_t f = 0; f < (size_t) 2 * frames; ++f)
        kiss_fftr (forward, input.data() + f * fftSize, spectra.data() + f * bins);
    kissInverseSeconds = timeIterations (state, [&] {
        // KISSFFT leaves the inverse unscaled, so the output is fftSize times the input. It is not
        // divided here, as only the transform is timed.
        for (size_t f = 0; f < (size_t) 2 * frames; ++f)
            kiss_fftri (inverse, spectra.data() + f * bins, output.data() + f * fftSize);
        benchmark::DoNotOptimize (output.data());
    });
    kiss_fftr_free (forward);
    kiss_fftr_free (inverse);
}

/** Tones with gaps and a noise bed, different per channel. */
juce::AudioBuffer<float> cleanupSource()
{
    const int samples = (int) (cleanupSeconds * 44100);
    juce::AudioBuffer<float> buffer (2, samples);
    juce::Random random (3);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < samples; ++i)
        {
            const double t = i / 44100.0;
            // Each 2 s period has 1.6 s of tone and 0.4 s of gap: t = 3.7 gives 1.7, a gap. Only
            // the noise, within ±0.005, remains there.
            const bool gap = std::fmod (t, 2.0) > 1.6;
            // 110 Hz in channel 0, 440 Hz in channel 1.
            const double tone = gap ? 0.0 : 0.4 * std::sin (2 * juce::MathConstants<double>::pi * (110 + 330 * c) * t);
            buffer.setSample (c, i, (float) (tone + 0.01 * (random.nextFloat() - 0.5f)));
        }
    return buffer;
}

void Cleanup (benchmark::State& state, const std::function<void (juce::AudioBuffer<float>&)>& chain)
{
    const auto source = cleanupSource();
    double total = 0;
    for (auto _ : state)
    {
        // The chain changes its buffer in place, so every iteration starts from a fresh copy, made
        // before the clock starts.
        auto stem = source;
        const auto start = Clock::now();
        chain (stem);
        const auto seconds = std::chrono::duration<double> (Clock::now() - start).count();
        state.SetIterationTime (seconds);
        total += seconds;
    }
    // Seconds of audio over mean seconds per run: a mean of 0.5 s gives 60.
    state.counters["xRealTime"] = cleanupSeconds / (total / (double) state.iterations());
}

// At namespace scope, so the captureless lambdas below can use it.
const StemCleanupSettings medium { true, CleanupStrength::medium, false };

BENCHMARK (RhythmStftForward)->UseManualTime()->Iterations (20)->Unit (benchmark::kMillisecond);
BENCHMARK (KissFftForward)->UseManualTime()->Iterations (20)->Unit (benchmark::kMillisecond);
BENCHMARK (RhythmStftInverse)->UseManualTime()->Iterations (20)->Unit (benchmark::kMillisecond);
BENCHMARK (KissFftInverse)->UseManualTime()->Iterations (20)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (Cleanup, drums, [] (auto& stem) { cleanupDrumStem (stem, 44100, medium); })
    ->UseManualTime()->Iterations (3)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (Cleanup, bass, [] (auto& stem) { cleanupBassStem (stem, 44100, medium); })
    ->UseManualTime()->Iterations (3)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (Cleanup, other, [] (auto& stem) { cleanupOtherStem (stem, 44100, medium); })
    ->UseManualTime()->Iterations (3)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (Cleanup, vocals, [] (auto& stem) {
    // A separate copy, as the stem is rewritten in place while the mixture is read. It is made
    // inside the timed chain, so this row's time includes it.
    const auto mixture = stem;
    postProcessVocals (stem, mixture, 0.0f, 1.0f, { medium, true, CleanupStrength::medium }, false, {}, {});
})->UseManualTime()->Iterations (3)->Unit (benchmark::kMillisecond);
} // namespace
} // namespace quorvalen::bench

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    using namespace quorvalen::bench;
    // Both are divisors below, so the summary is left out unless both KISSFFT rows have run.
    if (kissForwardSeconds > 0 && kissInverseSeconds > 0)
        std::printf ("STFT forward %.2f ms vs KISSFFT alone %.2f ms per 8 s chunk: ratio %.2f; inverse %.2f ms vs %.2f ms: ratio %.2f\n",
                     stftForwardSeconds * 1000, kissForwardSeconds * 1000, stftForwardSeconds / kissForwardSeconds,
                     stftInverseSeconds * 1000, kissInverseSeconds * 1000, stftInverseSeconds / kissInverseSeconds);
    benchmark::Shutdown();
    return 0;
}
