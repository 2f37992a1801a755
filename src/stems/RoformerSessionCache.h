#pragma once

#include "stems/OnnxRuntime.h"
#include "stems/RoformerStft.h"
#include "stems/StemRecords.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <vector>

namespace quorvalen
{

/** Where one chunk of a RoFormer engine's input lies. */
struct RoformerChunk
{
    int start = 0;
    int length = 0;  // samples taken from the input; the rest of the chunk is zeros
};

/** The hop between chunks: (1 − overlap) × chunk, overlap held within 0 … 0.9,
    truncated in double precision, within 1 … chunk. */
int roformerHopSamples (double overlap, int chunkSamples) noexcept;

/** The chunks of an input of `inputSamples`: one per multiple of the hop
    below the length; a chunk that would run past the end of an input at
    least one chunk long is moved back to end at its last sample. */
std::vector<RoformerChunk> roformerChunks (int inputSamples, int hopSamples, int chunkSamples);

/** The chunk count progress is measured against: max(1, ceil(n / hop)). */
int roformerProgressChunkCount (int inputSamples, int hopSamples) noexcept;

/** The chunk's stretch of both channels of a stereo input into `chunk`: two
    planes of `chunkSamples` (left, then right), zeros past the input's end. */
void copyRoformerChunk (const juce::AudioBuffer<float>& stereo, const RoformerChunk& placed, int chunkSamples,
                        std::vector<float>& chunk);

/** A chunk's result (two planes as above) times the window, added into both
    channels of `accumulator` where the chunk was taken. */
void overlapAddRoformerChunk (juce::AudioBuffer<float>& accumulator, const std::vector<float>& chunkResult,
                              const std::vector<float>& window, const RoformerChunk& placed, int chunkSamples);

/** What a RoFormer engine reports while it runs; any may be empty. */
struct RoformerCallbacks
{
    std::function<void (double fraction)> progress;     // 0 … 1, after each chunk and at the end
    StemCancelCheck isCancelled;                          // also asked by each model run's watcher thread
    std::function<void (bool loading)> onModelLoad;       // true before a model is loaded, false after
};

/** Adds the GPU execution provider to session options or throws OrtError
    (the same contract as the HTDemucs engine's). */
using RoformerGpuProviderAppend = GpuProviderAppend;

/** The one model session a RoFormer engine keeps, with its own environment
    and options: the session stays loaded across jobs while the model path
    and the GPU choice stay the same. Thread: the stem job's (or the rhythm
    task's while the job waits for it); one caller at a time, no lock. */
class RoformerSessionCache
{
public:
    /** `providerLabel` starts the engine's provider log line ("RoFormer ONNX
        execution provider"). */
    RoformerSessionCache (const char* environmentLogId, juce::String providerLabel, RoformerGpuProviderAppend appendGpuProvider);
    ~RoformerSessionCache();

    /** Rebuilds the options when the GPU choice changes or no session is
        held; a rebuild drops the session. New options replace the old only
        once complete (a provider that cannot be added throws its OrtError
        and leaves everything as it was). */
    void configureSessionOptions (bool useGpu);

    /** Whether the session held is the one of `modelPath`. */
    bool holds (const juce::String& modelPath) const noexcept { return session != nullptr && heldPath == modelPath; }

    /** The session of `modelPath`, loaded when another (or none) is held,
        with one "stem-perf" line saying whether it was a hit. A model that
        cannot be loaded throws StemSeparationError (model), or on the GPU
        OrtError when the GPU's failure may be retried on the CPU; the
        session held before is then kept. */
    OrtSession& getOrCreate (const juce::String& modelPath);

private:
    OrtOwned<OrtEnv> environment;
    juce::String providerLabel;
    RoformerGpuProviderAppend appendGpuProvider;
    OrtOwned<OrtSessionOptions> options;
    OrtOwned<OrtSession> session;
    juce::String heldPath;
    bool configured = false;
    bool useGpu = false;
};

/** The session for `modelPath`, with onModelLoad(true/false) around a load. */
OrtSession& roformerSessionFor (RoformerSessionCache& cache, const juce::String& modelPath, const RoformerCallbacks& callbacks);

/** Throws StemSeparationError (cancelled, "Cancelled") once the check says so. */
void throwIfRoformerCancelled (const StemCancelCheck& isCancelled);

/** Hands each chunk of an input of `inputSamples` (roformerChunks at the
    overlap's hop) to `chunkStep` in order: the cancel check is asked before
    each, progress reported after each (against roformerProgressChunkCount)
    and the chunk counted in the profile. */
void forEachRoformerChunk (int inputSamples, double overlap, int chunkSamples, const RoformerCallbacks& callbacks,
                           RoformerProfile& profile, const std::function<void (const RoformerChunk& placed)>& chunkStep);

} // namespace quorvalen
