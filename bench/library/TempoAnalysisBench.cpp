// Cost of each tempo-analysis stage per minute of audio: a one-minute drum
// pattern at 48 kHz stereo, decoded, converted, weighted, tracked, enveloped,
// checked by the second opinion and fitted. "sPerMin" is seconds of one core per
// minute of audio; "timeRatio" the same as a share of the audio's duration.

#include "library/tempo/AnalysisDecode.h"
#include "library/tempo/BeatGridFit.h"
#include "library/tempo/BeatTracker.h"
#include "core/OneShotResample.h"
#include "library/tempo/OnsetEnvelope.h"
#include "library/tempo/SecondOpinionEstimator.h"
#include "library/tempo/TempoEstimate.h"
#include "library/tempo/TempoSignals.h"
#include "support/TemporaryFolder.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <cmath>
#include <memory>

namespace quorvalen::bench
{
namespace
{
constexpr double analysisRateHz = 44100.0;
constexpr double sourceRateHz = 48000.0;
constexpr double minuteSec = 60.0;
// Envelope frames per second at a hop of 256 samples: 44100 / 256 is about 172.27. The 256 passed
// to onsetEnvelope has to stay the same number, or lags and phases turned into seconds with fps
// come out wrong.
constexpr double fps = analysisRateHz / 256.0;

void writeWav (const juce::File& file, const juce::AudioBuffer<float>& signal, double rateHz)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::FileOutputStream (file), rateHz, (unsigned int) signal.getNumChannels(), 16, {}, 0));
    // A writer that could not be created leaves no audio behind. Otherwise the WAV header is
    // completed when the writer is destroyed on return, so the file can be read as soon as this
    // function ends.
    if (writer != nullptr)
        writer->writeFromAudioSampleBuffer (signal, 0, signal.getNumSamples());
}

/** The shared material: the source file and the signals each stage starts from. */
struct Material
{
    Material()
    {
        // The 123 ties in with the beat period 60.0 / 123.0 (about 0.488 s) used below for
        // detrending and grid fitting; change them together.
        const auto mono = test::drumPattern (123.0, minuteSec, sourceRateHz, 0.1, 0.0, 5);
        juce::AudioBuffer<float> stereo (2, (int) mono.size());
        for (int channel = 0; channel < 2; ++channel)
            stereo.copyFrom (channel, 0, mono.data(), (int) mono.size());
        writeWav (file, stereo, sourceRateHz);
        formats.registerBasicFormats();

        // Input for the resample stage: asking for the source's rate keeps the samples at 48 kHz.
        // The formats must be registered and the file written before this.
        decodedAtSourceRate = decodeForAnalysis (file, formats, 600.0, sourceRateHz, {}).samples;
        decoded = decodeForAnalysis (file, formats, 600.0, analysisRateHz, {}).samples;
        weighted = weightAnalysisBands (decoded, analysisRateHz);
        envelope = detrendEnvelope (onsetEnvelope (weighted, 256), fps, 60.0 / 123.0);
    }

    ~Material() { folder.deleteRecursively(); }

    // Declared before file, whose initialiser reads it; members are initialised in declaration
    // order.
    juce::File folder = test::makeTemporaryFolder ("quorvalen-tempo-bench-");
    juce::File file = folder.getChildFile ("drums.wav");
    juce::AudioFormatManager formats;
    std::vector<float> decodedAtSourceRate, decoded, weighted;
    std::vector<double> envelope;
};

// Built on the first call and kept until the program exits, when the folder is deleted. The stages
// share it, so a stage must not change the signals.
Material& material()
{
    static Material shared;
    return shared;
}

// Fetches the material before starting the clock, so building it is not counted. Wall time is
// divided by the iterations, and since the source lasts one minute that is already the cost per
// minute: 0.3 s per pass gives sPerMin 0.3 and timeRatio 0.005.
template <typename Stage>
void perMinute (benchmark::State& state, Stage&& stage)
{
    auto& m = material();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        stage (m);
    const auto elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    const auto perMinuteSec = state.iterations() > 0 ? elapsed / (double) state.iterations() : 0.0;
    state.counters["sPerMin"] = perMinuteSec;
    state.counters["timeRatio"] = perMinuteSec / minuteSec;
}

/** Reading and mixing to mono; asking for the source's own rate leaves out the conversion. */
void decode (benchmark::State& state)
{
    perMinute (state, [] (Material& m) { benchmark::DoNotOptimize (decodeForAnalysis (m.file, m.formats, 600.0, sourceRateHz, {})); });
}

/** The one-shot conversion from 48 to 44.1 kHz that decoding ends with. */
void resample (benchmark::State& state)
{
    perMinute (state, [] (Material& m) {
        const auto ratio = analysisRateHz / sourceRateHz;
        // Room for the rounded-up output length plus 4 samples: 2,880,000 samples at 0.91875 give
        // 2,646,000 + 4. The allocation is part of the measured time.
        std::vector<float> converted ((size_t) std::ceil ((double) m.decodedAtSourceRate.size() * ratio) + 4);
        benchmark::DoNotOptimize (resampleOnce (m.decodedAtSourceRate.data(), (long) m.decodedAtSourceRate.size(), ratio, converted));
    });
}

void bandWeighting (benchmark::State& state)
{
    perMinute (state, [] (Material& m) { benchmark::DoNotOptimize (weightAnalysisBands (m.decoded, analysisRateHz)); });
}

void onsetEnvelopeStage (benchmark::State& state)
{
    perMinute (state, [] (Material& m) {
        benchmark::DoNotOptimize (detrendEnvelope (onsetEnvelope (m.weighted, 256), fps, 60.0 / 123.0));
    });
}

void beatTracking (benchmark::State& state)
{
    perMinute (state, [] (Material& m) {
        // A new tracker per pass, so no beat state carries over from the previous one.
        BeatTracker tracker (256, 1024);
        std::vector<double> hop (256);
        int beats = 0;
        // Whole hops only: 2,646,000 samples make 10,335 hops, and the last 240 samples are
        // dropped. Copying into hop also widens float to double.
        for (size_t off = 0; off + 256 <= m.weighted.size(); off += 256)
        {
            std::copy (m.weighted.begin() + (long) off, m.weighted.begin() + (long) off + 256, hop.begin());
            tracker.processFrame (hop.data());
            beats += tracker.beatInFrame() ? 1 : 0;
        }
        benchmark::DoNotOptimize (beats);
    });
}

void secondOpinion (benchmark::State& state)
{
    perMinute (state, [] (Material& m) { benchmark::DoNotOptimize (runSecondOpinion (m.decoded, analysisRateHz, 55.0, 190.0, {})); });
}

void gridFitting (benchmark::State& state)
{
    std::vector<double> beats;
    // Made-up beats, 123 of them, each shifted by up to 2 ms so that the fit does not get a
    // perfectly even grid. They are built outside the timed part.
    for (double t = 0.1; t < minuteSec; t += 60.0 / 123.0)
        beats.push_back (t + 0.002 * std::sin (t));
    perMinute (state, [&beats] (Material& m) {
        GridFit fit;
        fitBeatGrid (beats, 60.0 / 123.0, circularBeatAnchor (beats, 60.0 / 123.0), fit);
        // The fitted period in envelope frames: 0.488 s is about 84, so the lag is searched from
        // 75 to 93. Dividing the lag by fps turns it back into seconds for the calls below, which
        // also need the anchor from the fit.
        const auto expected = fit.periodSec * fps;
        const auto lag = autocorrelationLag (m.envelope, (int) (0.9 * expected), (int) (1.1 * expected) + 1, expected);
        PhaseOffsets offsets;
        measurePhaseOffsets (m.envelope, fps, lag / fps, envelopeCombPhase (m.envelope, fps, lag / fps, fit.anchorSec), 0.12, offsets);
        GridRefit refit;
        refitGridToOnsets (m.envelope, fps, 0.53 / fps, lag / fps, fit.anchorSec, refit);
        benchmark::DoNotOptimize (refit);
    });
}

void wholeAnalysis (benchmark::State& state)
{
    // Starts from the file rather than the prepared signals, so decoding is included.
    perMinute (state, [] (Material& m) { benchmark::DoNotOptimize (estimateTempo (m.file, m.formats)); });
}

BENCHMARK (decode)->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (resample)->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (bandWeighting)->Unit (benchmark::kMillisecond)->Iterations (5);
BENCHMARK (onsetEnvelopeStage)->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (beatTracking)->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (secondOpinion)->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (gridFitting)->Unit (benchmark::kMillisecond)->Iterations (5);
BENCHMARK (wholeAnalysis)->Unit (benchmark::kMillisecond)->Iterations (2);

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
