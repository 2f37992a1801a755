/*
 * Keeps one loaded model session with its options, and cuts an input into overlapping chunks for
 * it. The chunk loop turns the overlap into a hop and the hop into positions, then calls the step
 * for each in order, checking for cancellation before it and reporting progress after it. A
 * session belongs to the options it was built with, so replacing them drops it, and they must be
 * configured before a session is asked for.
 */
#include "stems/RoformerSessionCache.h"

#include "core/Logger.h"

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
    // A NaN would pass through the clamp, since its comparisons are false, so a non-finite overlap
    // counts as none.
    const double clamped = std::isfinite (overlap) ? std::clamp (overlap, 0.0, maxOverlap) : 0.0;
    const auto hop = (int) ((1.0 - clamped) * (double) chunkSamples);
    // The lower bound matters for tiny chunks: 5 samples at overlap 0.9 truncate to a hop of 0,
    // and the loop over chunk starts would never advance.
    return std::clamp (hop, 1, chunkSamples);
}

std::vector<RoformerChunk> roformerChunks (int inputSamples, int hopSamples, int chunkSamples)
{
    std::vector<RoformerChunk> chunks;
    for (juce::int64 start = 0; start < inputSamples; start += hopSamples)
    {
        RoformerChunk chunk { (int) start, (int) std::min<juce::int64> (inputSamples - start, chunkSamples) };
        // Moves a chunk that runs past the end back to full length. With 10 samples, hop 4 and
        // chunks of 8, the starts 0, 4, 8 become 0, 2, 2; a caller that sums the window per chunk
        // evens out the repeat. An input shorter than a chunk keeps its clipped lengths.
        if (inputSamples >= chunkSamples && start + chunkSamples > inputSamples)
            chunk = { inputSamples - chunkSamples, chunkSamples };
        chunks.push_back (chunk);
    }
    return chunks;
}

int roformerProgressChunkCount (int inputSamples, int hopSamples) noexcept
{
    // Rounds up, in 64 bits so that the sum cannot overflow: 10 samples at hop 4 give 13 / 4 = 3,
    // as many as roformerChunks makes, so the last fraction is 1.
    return std::max (1, (int) (((juce::int64) inputSamples + hopSamples - 1) / hopSamples));
}

void copyRoformerChunk (const juce::AudioBuffer<float>& stereo, const RoformerChunk& placed, int chunkSamples,
                        std::vector<float>& chunk)
{
    // A short chunk fills only part of each channel; without this the previous chunk's samples
    // would stay behind it.
    std::fill (chunk.begin(), chunk.end(), 0.0f);
    for (int c = 0; c < 2; ++c)
        std::copy_n (stereo.getReadPointer (c, placed.start), placed.length, chunk.begin() + (std::ptrdiff_t) c * chunkSamples);
}

void overlapAddRoformerChunk (juce::AudioBuffer<float>& accumulator, const std::vector<float>& chunkResult,
                              const std::vector<float>& window, const RoformerChunk& placed, int chunkSamples)
{
    for (int c = 0; c < 2; ++c)
    {
        float* out = accumulator.getWritePointer (c, placed.start);
        const float* in = chunkResult.data() + (size_t) c * chunkSamples;
        for (int i = 0; i < placed.length; ++i)
            out[i] += window[(size_t) i] * in[i];
    }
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
        // The old session goes only once the new one is loaded, so a load that throws leaves
        // session and path matching; until then both models are held.
        session = loadStemSession (*environment, *options, modelPath, useGpu);
        heldPath = modelPath;
    }
    logStemSession (modelPath, useGpu, hit, start);
    return *session;
}

OrtSession& roformerSessionFor (RoformerSessionCache& cache, const juce::String& modelPath, const RoformerCallbacks& callbacks)
{
    // A held model is returned without the load callbacks, which are heard only around a real
    // load.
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

void forEachRoformerChunk (int inputSamples, double overlap, int chunkSamples, const RoformerCallbacks& callbacks,
                           RoformerProfile& profile, const std::function<void (const RoformerChunk& placed)>& chunkStep)
{
    const int hop = roformerHopSamples (overlap, chunkSamples);
    const int progressCount = roformerProgressChunkCount (inputSamples, hop);
    const auto chunks = roformerChunks (inputSamples, hop, chunkSamples);
    for (size_t k = 0; k < chunks.size(); ++k)
    {
        throwIfRoformerCancelled (callbacks.isCancelled);
        // A step that throws ends the loop before its chunk is counted or reported.
        chunkStep (chunks[k]);
        ++profile.chunks;
        if (callbacks.progress)
            callbacks.progress ((double) (k + 1) / progressCount);
    }
}

} // namespace quorvalen
