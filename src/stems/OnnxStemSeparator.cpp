#include "stems/OnnxStemSeparator.h"

#include "core/Logger.h"
#include "core/RegularFileInput.h"
#include "stems/CancellableRun.h"
#include "stems/GpuFallback.h"
#include "stems/HtdemucsSegments.h"
#include "stems/StemWavWriter.h"

#include <array>
#include <chrono>

namespace quorvalen
{
namespace
{
using Clock = std::chrono::steady_clock;

constexpr double preparedPercent = 2;
constexpr double stemBandsPercent = 96;  // the stems share 2 … 98; "write" ends at 100
constexpr double residualWeight = 0.05;  // "other" as the rest of the mixture costs next to nothing

struct StemBand
{
    double start = 0;
    double end = 0;  // the next band's start, the same number, so progress never steps back between stems
};

/** The share of the progress each wanted stem gets, by what its separation costs. */
std::array<StemBand, 4> planProgress (const StemSeparationRequest& request, bool allFour)
{
    std::array<double, 4> weights {};
    for (size_t i = 0; i < weights.size(); ++i)
    {
        const juce::String stem = canonicalStemNames[i];
        if (! isStemRequested (request, stem))
            continue;
        weights[i] = stem == "vocals" ? std::max (1, request.passes) : stem == "other" && allFour ? residualWeight : 1.0;
    }
    double total = 0;
    for (const double w : weights)
        total += w;
    if (total <= 0)
        total = 1;
    std::array<StemBand, 4> bands {};
    double before = 0;
    for (size_t i = 0; i < bands.size(); ++i)
    {
        bands[i].start = preparedPercent + stemBandsPercent * before / total;
        before += weights[i];
        bands[i].end = preparedPercent + stemBandsPercent * before / total;
    }
    return bands;
}

bool needsModel (const juce::String& stem, bool allFour)
{
    return ! (stem == "other" && allFour);
}

void checkModels (const StemSeparationRequest& request, bool allFour)
{
    if (! juce::File::isAbsolutePath (request.modelDir))
        throw StemSeparationError (StemFailureCode::invalid, "The model folder must be an absolute path: " + request.modelDir);
    for (const juce::String stem : canonicalStemNames)
    {
        if (! isStemRequested (request, stem) || ! needsModel (stem, allFour))
            continue;
        const auto model = htdemucsModelPath (request.modelDir, stem);
        if (! isRegularFile (model))
            throw StemSeparationError (StemFailureCode::model, "Missing model weight: " + model.getFullPathName());
    }
}

void throwIfCancelled (const StemCancelCheck& isCancelled)
{
    if (isCancelled && isCancelled())
        throw StemSeparationError (StemFailureCode::cancelled, "Cancelled");
}

juce::String milliseconds (Clock::time_point start)
{
    return juce::String ((double) std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now() - start).count() / 1.0e6, 1);
}
} // namespace

void appendDirectMlProvider (const OrtApi& api, OrtSessionOptions& options)
{
    throwOnOrtError (api.AddSessionConfigEntry (&options, "ep.dml.disable_graph_fusion", "1"));
    throwOnOrtError (api.SessionOptionsAppendExecutionProvider (&options, "DML", nullptr, nullptr, 0));
}

juce::File htdemucsModelPath (const juce::String& modelDir, const juce::String& stem)
{
    return juce::File (modelDir).getChildFile ("htdemucs_ft_" + stem + ".onnx");
}

OnnxStemSeparator::OnnxStemSeparator (OnnxStemSeparatorSettings settingsToUse)
    : settings (std::move (settingsToUse)), environment (createOrtEnvironment ("quorvalen-stems"))
{
    configureSessionOptions (false);
}

OnnxStemSeparator::~OnnxStemSeparator()
{
    sessions.clear();  // before the options and the environment they were made in
}

void OnnxStemSeparator::configureSessionOptions (bool useGpu)
{
    if (optionsConfigured && optionsUseGpu == useGpu)
        return;
    const auto& api = ortApi();
    OrtSessionOptions* raw = nullptr;
    throwOnOrtError (api.CreateSessionOptions (&raw));
    OrtOwned<OrtSessionOptions> next (raw);
    const int threads = ortIntraOpThreadCount();
    throwOnOrtError (api.SetIntraOpNumThreads (raw, threads));
    throwOnOrtError (api.SetSessionGraphOptimizationLevel (raw, ORT_ENABLE_ALL));
    if (useGpu)
    {
        throwOnOrtError (api.DisableMemPattern (raw));
        throwOnOrtError (api.SetSessionExecutionMode (raw, ORT_SEQUENTIAL));
        settings.appendGpuProvider (api, *raw);
    }

    // Complete: only now do the old options and the models built with them go.
    sessions.clear();
    sessionOptions = std::move (next);
    optionsUseGpu = useGpu;
    optionsConfigured = true;
    logMessage (logInfo, "stems", useGpu ? juce::String ("ONNX execution provider: DirectML (GPU)")
                                         : "ONNX execution provider: CPU (" + juce::String (threads) + " intra-op threads)");
}

std::vector<StemResultFile> OnnxStemSeparator::separate (const StemSeparationRequest& request, const StemProgressCallback& progress,
                                                         const StemPartialCallback& partial, const StemCancelCheck& isCancelled)
{
    auto run = request;
    run.useGpu = gpuAllowed (gpuQuarantined, request.useGpu);
    const bool refusedGpu = request.useGpu && ! run.useGpu;
    if (refusedGpu)
        logMessage (logInfo, "stems", "DirectML is quarantined for this process; using CPU.");

    if (run.useGpu)
    {
        try
        {
            configureSessionOptions (true);
        }
        catch (const OrtError& e)
        {
            // No GPU provider in this build or on this machine: it will not
            // appear later in the process either.
            gpuQuarantined = true;
            logMessage (logWarn, "stems", "GPU unavailable (" + juce::String::fromUTF8 (e.what()) + "); separating on CPU.");
            return rerunOnCpu (request, progress, partial, isCancelled, 0);
        }
        return runOnGpu (run, progress, partial, isCancelled);
    }
    configureSessionOptions (false);
    return runSeparation (run, progress, partial, isCancelled, refusedGpu);
}

std::vector<StemResultFile> OnnxStemSeparator::runOnGpu (const StemSeparationRequest& request, const StemProgressCallback& progress,
                                                         const StemPartialCallback& partial, const StemCancelCheck& isCancelled)
{
    double reachedPercent = 0;
    std::vector<StemResultFile> pending;  // held back: a failed attempt must report none of its stems
    const StemProgressCallback trackedProgress = [&] (const juce::String& stage, double percent, const juce::String& detail)
    {
        reachedPercent = std::max (reachedPercent, percent);
        progress (stage, percent, detail);
    };
    const StemPartialCallback heldPartial = [&] (const StemResultFile& result) { pending.push_back (result); };

    std::vector<StemResultFile> results;
    try
    {
        results = runSeparation (request, trackedProgress, heldPartial, isCancelled, false);
    }
    catch (const OrtError& e)
    {
        if (! classifyGpuFailure (juce::String::fromUTF8 (e.what())))
            throw;
        gpuQuarantined = true;
        logMessage (logWarn, "stems", "GPU separation failed (" + juce::String::fromUTF8 (e.what())
                                          + "); quarantining DirectML and retrying on CPU.");
        return rerunOnCpu (request, progress, partial, isCancelled, reachedPercent);
    }
    for (const auto& result : pending)
        partial (result);
    return results;
}

std::vector<StemResultFile> OnnxStemSeparator::rerunOnCpu (StemSeparationRequest request, const StemProgressCallback& progress,
                                                           const StemPartialCallback& partial, const StemCancelCheck& isCancelled,
                                                           double reachedPercent)
{
    configureSessionOptions (false);
    request.useGpu = false;
    const StemProgressCallback mappedProgress = [&] (const juce::String& stage, double percent, const juce::String& detail)
    { progress (stage, mapSubProgress (reachedPercent, percent), detail); };
    return runSeparation (request, mappedProgress, partial, isCancelled, true);
}

OrtSession& OnnxStemSeparator::getOrCreateSession (const juce::File& modelPath)
{
    const auto start = Clock::now();
    const auto key = modelPath.getFullPathName();
    auto found = sessions.find (key);
    const bool hit = found != sessions.end();
    if (! hit)
    {
        OrtSession* session = nullptr;
        if (auto* status = ortApi().CreateSession (environment.get(), key.toRawUTF8(), sessionOptions.get(), &session))
        {
            const auto text = juce::String::fromUTF8 (ortApi().GetErrorMessage (status));
            if (optionsUseGpu && classifyGpuFailure (text))
                throwOnOrtError (status);  // the GPU's failure: the CPU may still load it
            ortApi().ReleaseStatus (status);
            throw StemSeparationError (StemFailureCode::model, "Could not load the model " + key + ": " + text);
        }
        found = sessions.emplace (key, OrtOwned<OrtSession> (session)).first;
    }
    logMessage (logInfo, "stem-perf", "session model=" + modelPath.getFileNameWithoutExtension() + " provider="
                                          + (optionsUseGpu ? "gpu" : "cpu") + " cache=" + (hit ? "hit" : "miss")
                                          + " durationMs=" + milliseconds (start));
    return *found->second;
}

juce::AudioBuffer<float> OnnxStemSeparator::separateWithHtdemucs (const juce::String& stem, OrtSession& session,
                                                                  const juce::AudioBuffer<float>& normalisedMixture,
                                                                  const std::vector<float>& weights, int stride, int passes,
                                                                  OrtMemoryInfo& memoryInfo, const StemProgressCallback& progress,
                                                                  const StemCancelCheck& isCancelled, double progressStart,
                                                                  double progressEnd)
{
    const auto& api = ortApi();
    OrtAllocator* allocator = nullptr;
    throwOnOrtError (api.GetAllocatorWithDefaultOptions (&allocator));
    OrtAllocatedName inputName (allocator), outputName (allocator);
    throwOnOrtError (api.SessionGetInputName (&session, 0, allocator, &inputName.text));
    throwOnOrtError (api.SessionGetOutputName (&session, 0, allocator, &outputName.text));

    HtdemucsBuffers buffers;
    const auto input = createFloatTensorOver (memoryInfo, buffers.input.data(), buffers.input.size(), { 1, 2, htdemucsSegmentSamples });
    const auto output = createFloatTensorOver (memoryInfo, buffers.output.data(), buffers.output.size(), { 1, htdemucsSourceCount, 2, htdemucsSegmentSamples });
    OrtIoBinding* rawBinding = nullptr;
    throwOnOrtError (api.CreateIoBinding (&session, &rawBinding));
    const OrtOwned<OrtIoBinding> binding (rawBinding);
    throwOnOrtError (api.BindInput (rawBinding, inputName.text, input.get()));
    throwOnOrtError (api.BindOutput (rawBinding, outputName.text, output.get()));

    HtdemucsSegmenting segmenting;
    segmenting.stride = stride;
    segmenting.shifts = htdemucsShiftOffsets (passes, htdemucsMaxShiftSamples);
    segmenting.sourceIndex = htdemucsSourceIndex (stem);
    segmenting.weights = &weights;
    const int total = std::max (1, htdemucsSegmentCount (normalisedMixture.getNumSamples(), stride, segmenting.shifts));
    int done = 0;

    return separateInSegments (
        normalisedMixture, segmenting, buffers,
        [&]
        {
            throwIfCancelled (isCancelled);
            runWithBindingCancellable (isCancelled, &session, rawBinding);
        },
        [&]
        {
            ++done;
            progress ("separate", done >= total ? progressEnd : progressStart + done * (progressEnd - progressStart) / total, stem);
        });
}

std::vector<StemResultFile> OnnxStemSeparator::runSeparation (const StemSeparationRequest& request, const StemProgressCallback& progress,
                                                              const StemPartialCallback& partial, const StemCancelCheck& isCancelled,
                                                              bool afterGpuFallback)
{
    progress ("prepare", 0, afterGpuFallback ? "gpu-fallback" : "");
    bool allFour = true;
    for (const juce::String stem : canonicalStemNames)
        allFour = allFour && isStemRequested (request, stem);
    checkModels (request, allFour);
    throwIfCancelled (isCancelled);

    auto start = Clock::now();
    auto mixture = readSourceAudio (request.sourcePath, { request.windowStartMs, request.windowLengthMs },
                                    settings.findReadableSource, isCancelled, settings.maxSourceSamples);
    const int numSamples = mixture.getNumSamples();
    logStemStep (request.jobId, "decode-resample", start, "samples=" + juce::String (numSamples));

    start = Clock::now();
    const auto statistics = mixtureMeanAndStd (mixture);
    normaliseMixture (mixture, statistics);
    logStemStep (request.jobId, "normalise", start, {});

    const auto weights = triangularSegmentWeights();
    const int stride = segmentStrideSamples (request.overlap);
    progress ("prepare", preparedPercent, "");

    OrtMemoryInfo* rawMemoryInfo = nullptr;
    throwOnOrtError (ortApi().CreateCpuMemoryInfo (OrtArenaAllocator, OrtMemTypeDefault, &rawMemoryInfo));
    const OrtOwned<OrtMemoryInfo> memoryInfo (rawMemoryInfo);

    const juce::File outputDir (request.outputDir);
    if (const auto made = outputDir.createDirectory(); made.failed())
        throw StemSeparationError (StemFailureCode::io, "Could not create the stems folder " + outputDir.getFullPathName()
                                                            + ": " + made.getErrorMessage());

    juce::AudioBuffer<float> residualSum;  // the separated stems in the source's scale, when "other" is what is left
    if (allFour)
    {
        residualSum.setSize (2, numSamples);
        residualSum.clear();
    }
    const auto bands = planProgress (request, allFour);
    std::vector<StemResultFile> results;

    for (size_t index = 0; index < bands.size(); ++index)
    {
        const juce::String stem = canonicalStemNames[index];
        if (! isStemRequested (request, stem))
            continue;
        throwIfCancelled (isCancelled);
        const auto band = bands[index];
        progress ("separate", band.start, stem);
        start = Clock::now();

        juce::AudioBuffer<float> separated;
        if (stem == "other" && allFour)
        {
            separated.makeCopyOf (mixture);
            denormaliseStem (separated, statistics);
            for (int channel = 0; channel < 2; ++channel)
                juce::FloatVectorOperations::subtract (separated.getWritePointer (channel), residualSum.getReadPointer (channel), numSamples);
            progress ("separate", band.end, stem);
        }
        else
        {
            const auto modelPath = htdemucsModelPath (request.modelDir, stem);
            const bool loaded = sessions.count (modelPath.getFullPathName()) > 0;
            if (! loaded)
                progress ("load-model", band.start, stem);
            auto& session = getOrCreateSession (modelPath);
            if (! loaded)
                progress ("separate", band.start, stem);
            separated = separateWithHtdemucs (stem, session, mixture, weights, stride, stem == "vocals" ? request.passes : 1,
                                              *memoryInfo, progress, isCancelled, band.start, band.end);
            denormaliseStem (separated, statistics);
            if (allFour)
                for (int channel = 0; channel < 2; ++channel)
                    residualSum.addFrom (channel, 0, separated, channel, 0, numSamples);
        }
        logStemStep (request.jobId, "separate", start, "stem=" + stem);

        start = Clock::now();
        const auto file = outputDir.getChildFile (stemFileName (request.sourceName, stem, request.runId));
        writeStemWav (file, separated);
        logStemStep (request.jobId, "write-wav", start, "stem=" + stem);

        results.push_back ({ stem, file.getFullPathName(), stemSampleRateHz, numSamples * 1000.0 / stemSampleRateHz, 2 });
        partial (results.back());
    }

    progress ("write", 100, "");
    return results;
}

} // namespace quorvalen
