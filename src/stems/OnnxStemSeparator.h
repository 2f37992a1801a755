#pragma once

#include "stems/HtdemucsSegments.h"
#include "stems/OnnxRuntime.h"
#include "stems/StemRecords.h"
#include "stems/StemSeparator.h"
#include "stems/StemSource.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <map>
#include <vector>

namespace quorvalen
{

class RhythmRoformerSeparator;
class StemWorker;
class RoformerVocalSeparator;

/** Adds the GPU execution provider to session options, or throws OrtError
    when the provider cannot be added (this build or machine has none). */

/** Asks onnxruntime for DirectML, the GPU provider of the models. The Linux
    builds of onnxruntime have none, so there this throws and the separation
    runs on the CPU. */
void appendDirectMlProvider (const OrtApi& api, OrtSessionOptions& options);

/** What a separator is built with. */
struct OnnxStemSeparatorSettings
{
    StemSourceFinder findReadableSource;  // the decoded-audio cache's copy for sources JUCE reads badly
    GpuProviderAppend appendGpuProvider = appendDirectMlProvider;
    juce::int64 maxSourceSamples = maxStemSourceSamples;
};

/** The model of a stem in a model folder: "htdemucs_ft_<stem>.onnx". */
juce::File htdemucsModelPath (const juce::String& modelDir, const juce::String& stem);

/** Separates sources into stems with one fine-tuned HTDemucs model per stem,
    or with the RoFormer packs the request names (the vocal pack for vocals,
    the rhythm pack for drums and bass in one pass, on the mixture without
    the vocal pack's vocals when both are used); "other" is the rest of the
    mixture when all four are wanted. Each stem gets the clean-up the request
    asks for and is written as one 24-bit 44.1 kHz WAV. Made once, at the first separation (it
    opens onnxruntime), and kept with its loaded models for the process.
    Thread: one separation at a time, on the thread that runs it; the cancel
    check is also called from each model run's watcher thread. */
class OnnxStemSeparator : public StemSeparator
{
public:
    /** Opens onnxruntime (StemSeparationError "model" when it is missing) and
        prepares CPU session options. */
    explicit OnnxStemSeparator (OnnxStemSeparatorSettings settings);
    ~OnnxStemSeparator() override;

    /** One separation: on the GPU when the request asks and the GPU was not
        given up on, else on the CPU. A GPU that cannot be had, or that loses
        its device or memory during the run, is given up on for the process
        and the whole run is made again on the CPU; progress then goes on from
        where it was, its first event carries the detail "gpu-fallback", and
        only the CPU run's stems are reported. Throws StemSeparationError,
        OrtError, std::bad_alloc. */
    std::vector<StemResultFile> separate (const StemSeparationRequest& request, const StemProgressCallback& progress,
                                          const StemPartialCallback& partial, const StemCancelCheck& isCancelled) override;

    /** Rebuilds the session options when the GPU choice changes; new options
        replace the old ones (and drop the loaded models) only once complete,
        so a provider that cannot be added leaves everything as it was and
        throws its OrtError. */
    void configureSessionOptions (bool useGpu);

    bool isGpuQuarantined() const noexcept { return gpuQuarantined; }
    size_t loadedModelCount() const noexcept { return sessions.size(); }

protected:
    /** One whole run with the session options already set. */
    virtual std::vector<StemResultFile> runSeparation (const StemSeparationRequest& request, const StemProgressCallback& progress,
                                                       const StemPartialCallback& partial, const StemCancelCheck& isCancelled,
                                                       bool afterGpuFallback);

private:
    OrtSession& getOrCreateSession (const juce::File& modelPath);
    /** What every HTDemucs stem of one run shares. */
    struct HtdemucsRun
    {
        const juce::AudioBuffer<float>& normalisedMixture;
        const std::vector<float>& weights;
        int stride;
        int passes;  // of the vocal model
        HtdemucsBuffers& buffers;
        StemWorker& helper;
        std::function<void()> afterSegment;  // on the job's thread, after each segment's progress
    };
    /** The stem in the mixture's (normalised) scale into `separated`, through
        the run's buffers; `finalised` (may be empty) hears of each range of
        it as it becomes final. */
    void separateWithHtdemucs (const juce::String& stem, OrtSession& session, const HtdemucsRun& run,
                               juce::AudioBuffer<float>& separated, const std::function<void (int, int)>& finalised,
                               const StemProgressCallback& progress, const StemCancelCheck& isCancelled, double progressStart,
                               double progressEnd);
    std::vector<StemResultFile> runOnGpu (const StemSeparationRequest& request, const StemProgressCallback& progress,
                                          const StemPartialCallback& partial, const StemCancelCheck& isCancelled);
    std::vector<StemResultFile> rerunOnCpu (StemSeparationRequest request, const StemProgressCallback& progress,
                                            const StemPartialCallback& partial, const StemCancelCheck& isCancelled,
                                            double reachedPercent);

    OnnxStemSeparatorSettings settings;
    OrtOwned<OrtEnv> environment;
    OrtOwned<OrtSessionOptions> sessionOptions;
    bool optionsConfigured = false;
    bool optionsUseGpu = false;
    bool gpuQuarantined = false;  // set once, never cleared
    std::map<juce::String, OrtOwned<OrtSession>> sessions;  // by model path; built with sessionOptions
    std::unique_ptr<RoformerVocalSeparator> vocalEngine;     // each with its own environment, options and session; made at first use
    std::unique_ptr<RhythmRoformerSeparator> rhythmEngine;
};

} // namespace quorvalen
