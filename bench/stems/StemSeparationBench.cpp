// What the separation pipeline costs beside the inference it wraps. One
// minute of stereo noise (a 16-bit 44.1 kHz WAV) is separated into all four
// stems with the tests' stand-in models (stem_models.py): "Pipeline" times
// OnnxStemSeparator::separate (decode, normalise, segmenting, overlap-add,
// the residual "other", four 24-bit WAV writes and the inference);
// "OnnxruntimeAlone" runs the same three models on the same number of
// segments through the same kind of bound buffers, nothing else. The ratio
// of the two and the milliseconds the pipeline adds per minute of audio are
// printed at the end, for two stand-ins:
//  - "scaled", a few cheap nodes (about a millisecond a run), so the
//    pipeline's own work is not hidden behind a model's seconds;
//  - "heavy" (the *Heavy row, the two taking turns), the same output after
//    about half a second of convolutions and matrix products a segment: less
//    than a real HTDemucs segment costs on a CPU, so a real separation's
//    ratio lies nearer 1 than this one.
// "CancelLatency" measures how long a run of the slow stand-in takes to end
// once its cancel check turns true (p50, p99); "PeakResidentPerMinute" the
// resident growth of a first separation. "SourceCancelLatency" how long the
// read of a 4-minute 48 kHz source (decoded and converted to 44.1 kHz in
// pieces) takes to end once its cancel check turns true, 300 ms into it.

#include "stems/HtdemucsSegments.h"
#include "stems/OnnxRuntime.h"
#include "stems/OnnxStemSeparator.h"
#include "stems/StemSource.h"
#include "support/ResidentMemory.h"

#include "core/ExternalProgram.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace quorvalen::bench
{
namespace
{
using Clock = std::chrono::steady_clock;
constexpr int sourceSamples = 60 * 44100;

struct StemBenchWorld
{
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("stem-bench-", "", false);
    juce::File models = folder.getChildFile ("models");
    juce::File heavyModels = folder.getChildFile ("heavy-models");
    juce::File source = folder.getChildFile ("minute.wav");
    juce::String problem;
    juce::String heavyProblem;

    static juce::File script()
    {
        return juce::File (QUORVALEN_SOURCE_DIR).getChildFile ("tests/stems/stem_models.py");
    }

    StemBenchWorld()
    {
        models.createDirectory();
        const auto run = runProgram ({ "/usr/bin/python3", script().getFullPathName(), "models", models.getFullPathName() }, 120000);
        if (! run.succeeded())
            problem = "stand-in models not made: " + run.output;

        juce::Random random (1);
        juce::AudioBuffer<float> signal (2, sourceSamples);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < sourceSamples; ++i)
                signal.setSample (c, i, 0.3f * (random.nextFloat() - 0.5f));
        std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (
            new juce::FileOutputStream (source), 44100, 2, 16, {}, 0));
        if (writer == nullptr || ! writer->writeFromAudioSampleBuffer (signal, 0, sourceSamples))
            problem = "source not written";
    }
    ~StemBenchWorld() { folder.deleteRecursively(); }

    /** Made on first use: some seconds of work a row of the cheap stand-in need not wait for. */
    void makeHeavyModels()
    {
        if (heavyModels.isDirectory() || heavyProblem.isNotEmpty())
            return;
        heavyModels.createDirectory();
        const auto run = runProgram ({ "/usr/bin/python3", script().getFullPathName(), "heavy", heavyModels.getFullPathName() }, 120000);
        if (! run.succeeded())
            heavyProblem = "heavy stand-in models not made: " + run.output;
    }

    StemSeparationRequest request (const juce::String& modelDir, std::vector<juce::String> stems) const
    {
        StemSeparationRequest r;
        r.jobId = "bench";
        r.sourceName = "minute";
        r.sourcePath = source.getFullPathName();
        r.modelDir = modelDir;
        r.outputDir = folder.getChildFile ("stems").getFullPathName();
        r.runId = "run";
        r.stems = std::move (stems);
        return r;
    }

    static StemBenchWorld& get()
    {
        static StemBenchWorld world;
        return world;
    }
};

/** The mean seconds of a timed row, for the summary lines. */
struct Comparison
{
    double pipelineSeconds = 0, aloneSeconds = 0;
};
Comparison scaled, heavy;

enum class StandIn
{
    scaled,
    heavy
};

/** The stand-in's model folder, or null after marking the row failed. */
const juce::File* modelsFor (benchmark::State& state, StandIn standIn)
{
    auto& world = StemBenchWorld::get();
    if (standIn == StandIn::heavy)
        world.makeHeavyModels();
    const auto& problem = world.problem.isNotEmpty() || standIn == StandIn::scaled ? world.problem : world.heavyProblem;
    if (problem.isNotEmpty())
    {
        state.SkipWithError (problem.toRawUTF8());
        return nullptr;
    }
    return standIn == StandIn::scaled ? &world.models : &world.heavyModels;
}

/** One whole separation of the minute into all four stems, the models
    loaded by an untimed first run. */
class PipelineRun
{
public:
    PipelineRun (const juce::File& models, StandIn standIn)
        : request (StemBenchWorld::get().request (models.getFullPathName(), { "vocals", "drums", "bass", "other" }))
    {
        // A heavy model's run is long: a second of the source is enough to
        // load it and run each model once.
        auto warmUp = request;
        if (standIn == StandIn::heavy)
            warmUp.windowLengthMs = 1000;
        separator.separate (warmUp, [] (auto&&...) {}, [] (auto&&...) {}, {});
    }

    double seconds()
    {
        const auto start = Clock::now();
        benchmark::DoNotOptimize (separator.separate (request, [] (auto&&...) {}, [] (auto&&...) {}, {}));
        return std::chrono::duration<double> (Clock::now() - start).count();
    }

private:
    OnnxStemSeparator separator { {} };
    StemSeparationRequest request;
};

/** The same three models run on as many segments as the separation gives
    them, through bound buffers, nothing else. */
class OnnxruntimeAloneRun
{
public:
    OnnxruntimeAloneRun (const juce::File& modelFolder, StandIn standIn)
    {
        const auto& api = ortApi();
        OrtSessionOptions* rawOptions = nullptr;
        throwOnOrtError (api.CreateSessionOptions (&rawOptions));
        options.reset (rawOptions);
        throwOnOrtError (api.SetIntraOpNumThreads (rawOptions, ortIntraOpThreadCount()));
        throwOnOrtError (api.SetSessionGraphOptimizationLevel (rawOptions, ORT_ENABLE_ALL));
        OrtMemoryInfo* rawInfo = nullptr;
        throwOnOrtError (api.CreateCpuMemoryInfo (OrtArenaAllocator, OrtMemTypeDefault, &rawInfo));
        memoryInfo.reset (rawInfo);

        const int64_t inputShape[] = { 1, 2, htdemucsSegmentSamples };
        const int64_t outputShape[] = { 1, htdemucsSourceCount, 2, htdemucsSegmentSamples };
        for (const char* stem : { "vocals", "drums", "bass" })
        {
            Model m;
            OrtSession* session = nullptr;
            throwOnOrtError (api.CreateSession (env.get(), htdemucsModelPath (modelFolder.getFullPathName(), stem).getFullPathName().toRawUTF8(),
                                                rawOptions, &session));
            m.session.reset (session);
            OrtValue* value = nullptr;
            throwOnOrtError (api.CreateTensorWithDataAsOrtValue (rawInfo, buffers.slots[0].input.data(), buffers.slots[0].input.size() * sizeof (float),
                                                                inputShape, 3, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &value));
            m.input.reset (value);
            throwOnOrtError (api.CreateTensorWithDataAsOrtValue (rawInfo, buffers.slots[0].output.data(), buffers.slots[0].output.size() * sizeof (float),
                                                                outputShape, 4, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &value));
            m.output.reset (value);
            OrtIoBinding* binding = nullptr;
            throwOnOrtError (api.CreateIoBinding (session, &binding));
            m.binding.reset (binding);
            throwOnOrtError (api.BindInput (binding, "mix", m.input.get()));
            throwOnOrtError (api.BindOutput (binding, "sources", m.output.get()));
            models.push_back (std::move (m));
        }
        if (standIn == StandIn::heavy)
        {
            // Audio as the pipeline gives it (the mixture normalised to zero
            // mean and unit deviation: the work behind the heavy model's gate
            // runs at a cost that depends on its input's scale), and one
            // untimed run per model, as the pipeline's warm-up: a first run
            // grows the session's arena.
            juce::Random random (2);
            for (auto& sample : buffers.slots[0].input)
                sample = (random.nextFloat() - 0.5f) * std::sqrt (12.0f);
            for (auto& m : models)
                throwOnOrtError (api.RunWithBinding (m.session.get(), nullptr, m.binding.get()));
        }
    }

    double seconds()
    {
        const auto start = Clock::now();
        for (auto& m : models)
            for (int s = 0; s < segments; ++s)
                throwOnOrtError (ortApi().RunWithBinding (m.session.get(), nullptr, m.binding.get()));
        return std::chrono::duration<double> (Clock::now() - start).count();
    }

    double modelRuns() const { return (double) (segments * (int) models.size()); }

private:
    struct Model
    {
        OrtOwned<OrtSession> session;
        OrtOwned<OrtValue> input, output;
        OrtOwned<OrtIoBinding> binding;
    };
    OrtOwned<OrtEnv> env = createOrtEnvironment ("bench");
    OrtOwned<OrtSessionOptions> options;
    OrtOwned<OrtMemoryInfo> memoryInfo;
    HtdemucsBuffers buffers;
    std::vector<Model> models;  // last: released before the buffers their tensors lie over
    const int segments = htdemucsSegmentCount (sourceSamples, segmentStrideSamples (0.25), { 0 });
};

void Pipeline (benchmark::State& state)
{
    const auto* models = modelsFor (state, StandIn::scaled);
    if (models == nullptr)
        return;
    PipelineRun pipeline (*models, StandIn::scaled);
    double total = 0;
    for (auto _ : state)
    {
        const auto seconds = pipeline.seconds();
        state.SetIterationTime (seconds);
        total += seconds;
    }
    scaled.pipelineSeconds = total / (double) state.iterations();
}

void OnnxruntimeAlone (benchmark::State& state)
{
    const auto* models = modelsFor (state, StandIn::scaled);
    if (models == nullptr)
        return;
    OnnxruntimeAloneRun alone (*models, StandIn::scaled);
    double total = 0;
    for (auto _ : state)
    {
        const auto seconds = alone.seconds();
        state.SetIterationTime (seconds);
        total += seconds;
    }
    state.counters["msPerModelRun"] = total / (double) state.iterations() / alone.modelRuns() * 1000.0;
    scaled.aloneSeconds = total / (double) state.iterations();
}

/** The heavy stand-in's pipeline and onnxruntime alone, one after the other
    in every iteration: each takes some seconds, and a load that comes and
    goes on a shared machine then reaches both alike. The iteration's time is
    the two together; the counters say each one's mean. */
void PipelineBesideOnnxruntimeAloneHeavy (benchmark::State& state)
{
    const auto* models = modelsFor (state, StandIn::heavy);
    if (models == nullptr)
        return;
    PipelineRun pipeline (*models, StandIn::heavy);
    OnnxruntimeAloneRun alone (*models, StandIn::heavy);
    double pipelineTotal = 0, aloneTotal = 0;
    for (auto _ : state)
    {
        const auto pipelineSeconds = pipeline.seconds();
        const auto aloneSeconds = alone.seconds();
        state.SetIterationTime (pipelineSeconds + aloneSeconds);
        pipelineTotal += pipelineSeconds;
        aloneTotal += aloneSeconds;
    }
    heavy.pipelineSeconds = pipelineTotal / (double) state.iterations();
    heavy.aloneSeconds = aloneTotal / (double) state.iterations();
    state.counters["pipelineMs"] = heavy.pipelineSeconds * 1000.0;
    state.counters["aloneMs"] = heavy.aloneSeconds * 1000.0;
    state.counters["msPerModelRun"] = heavy.aloneSeconds / alone.modelRuns() * 1000.0;
}

/** How long each cancelled run took to end after its cancel turned true;
    each is an iteration's time, and p50 and p99 the row's counters. */
struct CancelLatencies
{
    void add (benchmark::State& state, Clock::rep cancelledAt)
    {
        const auto latency = Clock::now() - Clock::time_point (Clock::duration (cancelledAt));
        milliseconds.push_back (std::chrono::duration<double, std::milli> (latency).count());
        state.SetIterationTime (std::chrono::duration<double> (latency).count());
    }

    void report (benchmark::State& state)
    {
        if (milliseconds.empty())
            return;
        std::sort (milliseconds.begin(), milliseconds.end());
        state.counters["p50Ms"] = milliseconds[milliseconds.size() / 2];
        state.counters["p99Ms"] = milliseconds[std::min (milliseconds.size() - 1, (size_t) ((double) milliseconds.size() * 0.99))];
    }

    std::vector<double> milliseconds;
};

void CancelLatency (benchmark::State& state)
{
    auto& world = StemBenchWorld::get();
    if (world.problem.isNotEmpty())
        return state.SkipWithError (world.problem.toRawUTF8());
    const auto slowModels = world.folder.getChildFile ("slow-models");
    slowModels.createDirectory();
    world.models.getChildFile ("slow.onnx").copyFileTo (htdemucsModelPath (slowModels.getFullPathName(), "vocals"));
    OnnxStemSeparator separator ({});
    const auto request = world.request (slowModels.getFullPathName(), { "vocals" });
    CancelLatencies latencies;
    for (auto _ : state)
    {
        const auto jobThread = std::this_thread::get_id();
        std::atomic<int> watcherChecks { 0 };
        std::atomic<Clock::rep> cancelledAt { 0 };
        const StemCancelCheck isCancelled = [&]
        {
            if (cancelledAt != 0)
                return true;
            if (std::this_thread::get_id() != jobThread && ++watcherChecks == 3)
            {
                cancelledAt = Clock::now().time_since_epoch().count();
                return true;
            }
            return false;
        };
        try
        {
            separator.separate (request, [] (auto&&...) {}, [] (auto&&...) {}, isCancelled);
        }
        catch (const StemSeparationError&)
        {
        }
        latencies.add (state, cancelledAt.load());
    }
    latencies.report (state);
}

/** Four minutes of stereo noise at 48 kHz, 16-bit, written once. */
juce::File fourMinutesAt48k()
{
    auto& world = StemBenchWorld::get();
    const auto file = world.folder.getChildFile ("four-minutes-48k.wav");
    if (file.existsAsFile())
        return file;
    constexpr int rate = 48000, seconds = 240;
    std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (
        new juce::FileOutputStream (file), rate, 2, 16, {}, 0));
    juce::Random random (2);
    juce::AudioBuffer<float> second (2, rate);
    for (int s = 0; s < seconds && writer != nullptr; ++s)
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < rate; ++i)
                second.setSample (c, i, 0.3f * (random.nextFloat() - 0.5f));
        writer->writeFromAudioSampleBuffer (second, 0, rate);
    }
    return file;
}

void SourceCancelLatency (benchmark::State& state)
{
    const auto path = fourMinutesAt48k().getFullPathName();
    CancelLatencies latencies;
    for (auto _ : state)
    {
        const auto start = Clock::now();
        std::atomic<Clock::rep> cancelledAt { 0 };
        const StemCancelCheck isCancelled = [&]
        {
            if (cancelledAt != 0)
                return true;
            if (Clock::now() - start < std::chrono::milliseconds (300))
                return false;
            cancelledAt = Clock::now().time_since_epoch().count();
            return true;
        };
        try
        {
            readSourceAudio (path, {}, {}, isCancelled);
        }
        catch (const StemSeparationError&)
        {
        }
        if (cancelledAt == 0)
            return state.SkipWithError ("the read ended before its cancel");
        latencies.add (state, cancelledAt.load());
    }
    latencies.report (state);
}

void PeakResidentPerMinute (benchmark::State& state)
{
    auto& world = StemBenchWorld::get();
    if (world.problem.isNotEmpty())
        return state.SkipWithError (world.problem.toRawUTF8());
    for (auto _ : state)
    {
        OnnxStemSeparator separator ({});
        const auto before = residentBytes();
        std::atomic<int64_t> peak { before };
        std::atomic<bool> done { false };
        // Sampled while the separation runs: the resident peak of the process.
        std::thread sampler ([&] {
            while (! done)
            {
                peak = std::max (peak.load(), residentBytes());
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            }
        });
        separator.separate (world.request (world.models.getFullPathName(), { "vocals", "drums", "bass", "other" }),
                            [] (auto&&...) {}, [] (auto&&...) {}, {});
        done = true;
        sampler.join();
        state.counters["peakMBPerMinute"] = (double) (peak - before) / 1.0e6;
    }
}

BENCHMARK (Pipeline)->UseManualTime()->Iterations (5)->Unit (benchmark::kMillisecond);
BENCHMARK (OnnxruntimeAlone)->UseManualTime()->Iterations (5)->Unit (benchmark::kMillisecond);
// Some 35 s an iteration on a quiet machine (33 runs of about half a second each way).
BENCHMARK (PipelineBesideOnnxruntimeAloneHeavy)->UseManualTime()->Iterations (2)->Unit (benchmark::kMillisecond);
BENCHMARK (CancelLatency)->UseManualTime()->Iterations (30)->Unit (benchmark::kMillisecond);
BENCHMARK (SourceCancelLatency)->UseManualTime()->Iterations (20)->Unit (benchmark::kMillisecond);
BENCHMARK (PeakResidentPerMinute)->Iterations (1);
} // namespace
} // namespace quorvalen::bench

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    using namespace quorvalen::bench;
    if (scaled.pipelineSeconds > 0 && scaled.aloneSeconds > 0)
        std::printf ("pipeline %.1f ms, onnxruntime alone %.1f ms per minute of audio: ratio %.3f, the pipeline adds %.1f ms per minute\n",
                     scaled.pipelineSeconds * 1000.0, scaled.aloneSeconds * 1000.0, scaled.pipelineSeconds / scaled.aloneSeconds,
                     (scaled.pipelineSeconds - scaled.aloneSeconds) * 1000.0);
    if (heavy.pipelineSeconds > 0 && heavy.aloneSeconds > 0)
        std::printf ("heavy stand-in: pipeline %.1f ms, onnxruntime alone %.1f ms per minute of audio: ratio %.3f, the pipeline adds %.1f ms per minute\n",
                     heavy.pipelineSeconds * 1000.0, heavy.aloneSeconds * 1000.0, heavy.pipelineSeconds / heavy.aloneSeconds,
                     (heavy.pipelineSeconds - heavy.aloneSeconds) * 1000.0);
    benchmark::Shutdown();
    return 0;
}
