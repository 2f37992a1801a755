#include "stems/RoformerSessionCache.h"

#include "core/Logger.h"
#include "stems/CancellableRun.h"
#include "stems/GpuFallback.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quorvalen
{
namespace
{
constexpr double maxOverlap = 0.9;
} // namespace

int roformerHopSamples (double overlap, int chunkSamples) noexcept
{
    const double clamped = std::isfinite (overlap) ? std::clamp (overlap, 0.0, maxOverlap) : 0.0;
    const auto hop = (int) ((1.0 - clamped) * (double) chunkSamples);
    return std::clamp (hop, 1, chunkSamples);
}

std::vector<RoformerChunk> roformerChunks (int inputSamples, int hopSamples, int chunkSamples)
{
    std::vector<RoformerChunk> chunks;
    for (juce::int64 start = 0; start < inputSamples; start += hopSamples)
    {
        RoformerChunk chunk { (int) start, (int) std::min<juce::int64> (inputSamples - start, chunkSamples) };
        if (inputSamples >= chunkSamples && start + chunkSamples > inputSamples)
            chunk = { inputSamples - chunkSamples, chunkSamples };
        chunks.push_back (chunk);
    }
    return chunks;
}

int roformerProgressChunkCount (int inputSamples, int hopSamples) noexcept
{
    return std::max (1, (int) (((juce::int64) inputSamples + hopSamples - 1) / hopSamples));
}

RoformerSessionCache::RoformerSessionCache (const char* environmentLogId, juce::String providerLabelToUse,
                                            RoformerGpuProviderAppend appendGpuProviderToUse)
    : environment (createOrtEnvironment (environmentLogId)), providerLabel (std::move (providerLabelToUse)),
      appendGpuProvider (std::move (appendGpuProviderToUse))
{
}

RoformerSessionCache::~RoformerSessionCache()
{
    session.reset();  // before the options and the environment it was made in
}

void RoformerSessionCache::configureSessionOptions (bool useGpuToUse)
{
    if (configured && useGpu == useGpuToUse && session != nullptr)
        return;
    auto next = createStemSessionOptions (useGpuToUse, appendGpuProvider);

    // Complete: only now do the old options and the session built with them go.
    session.reset();
    heldPath.clear();
    options = std::move (next);
    useGpu = useGpuToUse;
    configured = true;
    logMessage (logInfo, "stems", useGpu ? providerLabel + ": DirectML (GPU)"
                                         : providerLabel + ": CPU (" + juce::String (ortIntraOpThreadCount()) + " intra-op threads)");
}

OrtSession& RoformerSessionCache::getOrCreate (const juce::String& modelPath)
{
    const auto start = std::chrono::steady_clock::now();
    const bool hit = holds (modelPath);
    if (! hit)
    {
        OrtSession* created = nullptr;
        if (auto* status = ortApi().CreateSession (environment.get(), modelPath.toRawUTF8(), options.get(), &created))
        {
            const auto text = juce::String::fromUTF8 (ortApi().GetErrorMessage (status));
            if (useGpu && classifyGpuFailure (text))
                throwOnOrtError (status);  // the GPU's failure: the CPU may still load it
            ortApi().ReleaseStatus (status);
            throw StemSeparationError (StemFailureCode::model, "Could not load the model " + modelPath + ": " + text);
        }
        session.reset (created);
        heldPath = modelPath;
    }
    const double elapsedMs = (double) std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - start).count() / 1.0e6;
    logMessage (logInfo, "stem-perf", "session model=" + juce::File (modelPath).getFileNameWithoutExtension() + " provider="
                                          + (useGpu ? "gpu" : "cpu") + " cache=" + (hit ? "hit" : "miss")
                                          + " durationMs=" + juce::String (elapsedMs, 1));
    return *session;
}

OrtSession& roformerSessionFor (RoformerSessionCache& cache, const juce::String& modelPath, const RoformerCallbacks& callbacks)
{
    if (cache.holds (modelPath))
        return cache.getOrCreate (modelPath);
    if (callbacks.onModelLoad)
        callbacks.onModelLoad (true);
    auto& session = cache.getOrCreate (modelPath);
    if (callbacks.onModelLoad)
        callbacks.onModelLoad (false);
    return session;
}

void throwIfRoformerCancelled (const StemCancelCheck& isCancelled)
{
    if (isCancelled && isCancelled())
        throw StemSeparationError (StemFailureCode::cancelled, "Cancelled");
}

void runRoformerSession (const StemCancelCheck& isCancelled, OrtSession& session, const std::vector<const char*>& inputNames,
                         const std::vector<const OrtValue*>& inputs, const std::vector<const char*>& outputNames,
                         const std::vector<OrtValue*>& outputs)
{
    runOrtCancellable (isCancelled, [&] (OrtRunOptions* runOptions)
    {
        auto outputValues = outputs;  // Run may replace the pointers it is given; ours are preallocated
        return ortApi().Run (&session, runOptions, inputNames.data(), inputs.data(), inputs.size(), outputNames.data(),
                             outputNames.size(), outputValues.data());
    });
}

} // namespace quorvalen
