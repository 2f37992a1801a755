// How fast a finished take is made from a 10-minute capture, against real
// time: the raw capture (24-bit WAV at 48 kHz, a tone over steady noise at
// -40 dB) finished with the head trim alone (a copy in blocks) and with an
// input clock 100 ppm fast (resampled onto the output's), then the noise
// clean-up of the finished take (its whole pass: read, rumble filter, RNNoise,
// gate, write and rename). Mono and stereo; each step timed once per run, on
// files in the temporary directory (page cache, no sync of the raw capture).
// Reported: each step's seconds and how many times faster than the take lasts.

#include "recording/NoiseCleanup.h"
#include "recording/TakeFinalising.h"
#include "recording/TakeWavWriter.h"
#include "support/TemporaryFolder.h"
#include "support/BenchTiming.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

namespace quorvalen::bench
{
namespace
{
using Clock = std::chrono::steady_clock;

constexpr double rateHz = 48000.0;
constexpr double takeSeconds = 600.0;
constexpr int writeBlockSamples = 48000;

bool writeCapture (const juce::File& file, int channels)
{
    auto stream = std::make_unique<juce::FileOutputStream> (file, takeStreamBufferBytes);
    if (stream->failedToOpen())
        return false;
    auto writer = makeTakeWavWriter (std::move (stream), rateHz, channels);
    if (writer == nullptr)
        return false;
    juce::AudioBuffer<float> block (channels, writeBlockSamples);
    juce::Random random (5);
    for (juce::int64 done = 0; done < (juce::int64) (takeSeconds * rateHz); done += writeBlockSamples)
    {
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < writeBlockSamples; ++i)
                block.setSample (c, i, 0.3f * (float) std::sin ((double) (done + i) * 0.0575 * (c + 1))
                                           + (random.nextFloat() - 0.5f) * 0.035f);
        if (! writer->writeFromAudioSampleBuffer (block, 0, writeBlockSamples))
            return false;
    }
    return writer->flush();
}

void BM_FinaliseAndCleanUpATenMinuteTake (benchmark::State& state)
{
    const int channels = (int) state.range (0);
    const auto folder = test::makeTemporaryFolder ("quorvalen-take-finalise-bench-");
    const auto raw = folder.getChildFile ("capture.wav");
    if (! writeCapture (raw, channels))
    {
        state.SkipWithError ("the capture could not be written");
        folder.deleteRecursively();
        return;
    }
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    double copySeconds = 0.0, driftSeconds = 0.0, cleanupSeconds = 0.0;
    for (auto _ : state)
    {
        const auto finished = folder.getChildFile ("Recording 1.wav");
        auto start = Clock::now();
        const auto copied = finaliseRecordingFile ({ raw, finished, rateHz, 0.0, 0.0, 10.0, 0.0 }, formats);
        copySeconds = secondsSince (start);

        start = Clock::now();
        const auto resampled = finaliseRecordingFile ({ raw, finished, rateHz, rateHz * 1.0001, rateHz, 10.0, 0.0 }, formats);
        driftSeconds = secondsSince (start);

        start = Clock::now();
        const auto cleaned = cleanRecordingNoise ({ finished, 0.0 }, formats);
        cleanupSeconds = secondsSince (start);
        finished.deleteFile();
        if (! copied.ok || ! resampled.ok || resampled.driftPpm == 0.0 || ! cleaned.ok || cleaned.skipped)
        {
            state.SkipWithError ("a step failed, did not resample or skipped the clean-up");
            break;
        }
    }
    folder.deleteRecursively();
    state.counters["finalise_copy_s"] = copySeconds;
    state.counters["finalise_copy_x_real_time"] = takeSeconds / copySeconds;
    state.counters["finalise_drift_s"] = driftSeconds;
    state.counters["finalise_drift_x_real_time"] = takeSeconds / driftSeconds;
    state.counters["cleanup_s"] = cleanupSeconds;
    state.counters["cleanup_x_real_time"] = takeSeconds / cleanupSeconds;
}

BENCHMARK (BM_FinaliseAndCleanUpATenMinuteTake)->ArgName ("channels")->Arg (1)->Arg (2)->Iterations (1)->UseRealTime()->Unit (benchmark::kSecond);

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
