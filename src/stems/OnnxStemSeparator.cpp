#include "stems/OnnxStemSeparator.h"

#include "core/Logger.h"
#include "core/RegularFileInput.h"
#include "stems/BoundModelRun.h"
#include "stems/CancellableRun.h"
#include "stems/GpuFallback.h"
#include "stems/HtdemucsSegments.h"
#include "stems/HugePages.h"
#include "stems/RhythmPass.h"
#include "stems/RoformerVocalSeparator.h"
#include "stems/StemFiles.h"
#include "stems/StemWavWriter.h"
#include "stems/StemWorker.h"
#include "stems/VocalPostProcess.h"

#include <array>
#include <chrono>
#include <exception>
#include <optional>

namespace quorvalen
{
namespace
{
using Clock = std::chrono::steady_clock;

constexpr double preparedPercent = 2;
constexpr double stemBandsPercent = 96;  // the stems share 2 … 98; "write" ends at 100
constexpr double residualWeight = 0.05;  // "other" as the rest of the mixture costs next to nothing

/** Which engines serve the wanted stems of one run. */
struct EnginePlan
{
    bool allFour = false;
    bool vocalPack = false;   // the vocal pack's file exists
    bool rhythmPack = false;  // the rhythm pack's file exists
    bool rhythmUsed = false;  // … and drums or bass are wanted
    bool bothPacks = false;   // the vocal pack removes the vocals before the rhythm pack
};

bool isUsablePack (const juce::String& path)
{
    return path.isNotEmpty() && juce::File::isAbsolutePath (path) && isRegularFile (juce::File (path));
}

EnginePlan planEngines (const StemSeparationRequest& request)
{
    EnginePlan plan;
    plan.allFour = true;
    for (const juce::String stem : canonicalStemNames)
        plan.allFour = plan.allFour && isStemRequested (request, stem);
    plan.vocalPack = isUsablePack (request.roformerModelPath);
    plan.rhythmPack = isUsablePack (request.rhythmModelPath);
    plan.rhythmUsed = plan.rhythmPack && (isStemRequested (request, "drums") || isStemRequested (request, "bass"));
    plan.bothPacks = plan.vocalPack && plan.rhythmUsed;
    return plan;
}

/** The floats per source frame a run holds at its peak, by its engines:
    with HTDemucs alone the mixture, a pass's sums, the stem being separated,
    the one being written and the residual's sum; the vocal pack adds the raw
    mixture and its own scaled copy, sums, weights and result; the rhythm
    pack the raw mixture, its input and its copy of it, two stems and their
    weights; both packs the vocal estimate and the vocal finishing on top. */
int floatsPerSourceFrame (const EnginePlan& plan) noexcept
{
    constexpr int htdemucsFloats = 10, vocalPackFloats = 14, rhythmPackFloats = 16, bothPacksFloats = 19;
    if (plan.bothPacks)
        return bothPacksFloats;
    if (plan.rhythmUsed)
        return rhythmPackFloats;
    return plan.vocalPack ? vocalPackFloats : htdemucsFloats;
}

/** The longest source the run's engines take, from the bound of a run on
    HTDemucs alone: the same memory, however many floats a frame holds. */
juce::int64 maxSourceSamplesFor (const EnginePlan& plan, juce::int64 htdemucsMaxSamples) noexcept
{
    constexpr int htdemucsFloats = 10;
    return htdemucsMaxSamples * htdemucsFloats / floatsPerSourceFrame (plan);
}

bool wantsVocalFinishing (const StemSeparationRequest& request)
{
    return request.vocalCleanup.enabled || request.dereverb;
}

/** Whether the stem is changed whole after its separation, so it cannot be
    written as its segments finish. */
bool wantsCleanup (const juce::String& stem, const StemSeparationRequest& request)
{
    if (stem == "vocals")
        return wantsVocalFinishing (request);
    if (stem == "drums")
        return request.drumCleanup.enabled;
    if (stem == "bass")
        return request.bassCleanup.enabled;
    return request.otherCleanup.enabled;
}

struct StemBand
{
    double start = 0;
    double separationEnd = 0;
    double end = 0;  // the next band's start, the same number, so progress never steps back between stems
};

/** The share of the progress each wanted stem gets, by what its separation
    and its clean-up cost. */
std::array<StemBand, 4> planProgress (const StemSeparationRequest& request, const EnginePlan& plan)
{
    constexpr double cleanupWeight = 0.15;
    constexpr double bassBesideDrumsWeight = 0.02;  // the pack's one pass is counted under drums
    const double rhythmWeight = plan.bothPacks && ! isStemRequested (request, "vocals") ? 2.0 : 1.0;  // with an internal vocal pass
    std::array<double, 4> separation {}, cleanup {};
    for (size_t i = 0; i < separation.size(); ++i)
    {
        const juce::String stem = canonicalStemNames[i];
        if (! isStemRequested (request, stem))
            continue;
        if (stem == "vocals")
        {
            separation[i] = plan.vocalPack ? 1.0 : std::max (1, request.passes);
            cleanup[i] = wantsVocalFinishing (request) ? cleanupWeight : 0;
        }
        else if (stem == "drums")
        {
            separation[i] = plan.rhythmPack ? rhythmWeight : 1.0;
            cleanup[i] = request.drumCleanup.enabled ? cleanupWeight : 0;
        }
        else if (stem == "bass")
        {
            separation[i] = ! plan.rhythmPack ? 1.0 : isStemRequested (request, "drums") ? bassBesideDrumsWeight : rhythmWeight;
            cleanup[i] = request.bassCleanup.enabled ? cleanupWeight : 0;
        }
        else
        {
            separation[i] = plan.allFour ? residualWeight : 1.0;
            cleanup[i] = request.otherCleanup.enabled ? cleanupWeight : 0;
        }
    }
    double total = 0;
    for (size_t i = 0; i < separation.size(); ++i)
        total += separation[i] + cleanup[i];
    if (total <= 0)
        total = 1;
    std::array<StemBand, 4> bands {};
    double before = 0;
    for (size_t i = 0; i < bands.size(); ++i)
    {
        bands[i].start = preparedPercent + stemBandsPercent * before / total;
        before += separation[i] + cleanup[i];
        bands[i].end = preparedPercent + stemBandsPercent * before / total;
        // From the end: without a clean-up it is the next band's start to the
        // last bit, and progress never steps back by a rounding.
        bands[i].separationEnd = bands[i].end - stemBandsPercent * cleanup[i] / total;
    }
    return bands;
}

bool needsHtdemucsModel (const juce::String& stem, const EnginePlan& plan)
{
    if (stem == "other")
        return ! plan.allFour;
    if (stem == "vocals")
        return ! plan.vocalPack;
    return ! plan.rhythmPack;
}

void checkModels (const StemSeparationRequest& request, const EnginePlan& plan)
{
    if (! juce::File::isAbsolutePath (request.modelDir))
        throw StemSeparationError (StemFailureCode::invalid, "The model folder must be an absolute path: " + request.modelDir);
    for (const juce::String stem : canonicalStemNames)
    {
        if (! isStemRequested (request, stem) || ! needsHtdemucsModel (stem, plan))
            continue;
        const auto model = htdemucsModelPath (request.modelDir, stem);
        if (! isRegularFile (model))
            throw StemSeparationError (StemFailureCode::model, "Missing model weight: " + model.getFullPathName());
    }
}

/** The clean-up of a stem written right away, reported inside the stem's
    clean-up share of the progress. */
void cleanUpStem (const juce::String& stem, juce::AudioBuffer<float>& separated, const juce::AudioBuffer<float>& normalisedMixture,
                  MixtureStatistics statistics, const StemSeparationRequest& request, const EnginePlan& plan, const StemBand& band,
                  const StemProgressCallback& progress, const StemCancelCheck& isCancelled)
{
    if (stem == "vocals")
    {
        if (! wantsVocalFinishing (request))
            return;
        progress ("cleanup", band.separationEnd, "vocals");
        const double span = band.end - band.separationEnd;
        postProcessVocals (separated, normalisedMixture, statistics.mean, statistics.std, vocalPostSettings (request), plan.vocalPack,
                           [&] (double f) { progress ("cleanup", band.separationEnd + f * span, "vocals"); }, isCancelled);
        return;
    }
    const auto& settings = stem == "drums" ? request.drumCleanup : stem == "bass" ? request.bassCleanup : request.otherCleanup;
    if (! settings.enabled)
        return;
    // The packs bleed less: their stems get the softer chain.
    const bool cleanModel = stem == "other" ? plan.allFour && plan.vocalPack && plan.rhythmPack : plan.rhythmUsed;
    const juce::String kind = stem == "drums" ? "drum" : stem;  // "drum", "bass", "other"
    logMessage (logInfo, "stems", "applied " + kind + " cleanup strength=" + cleanupStrengthName (settings.strength)
                                      + (cleanModel ? " (clean-model)" : ""));
    progress ("cleanup", band.separationEnd, stem);
    const StemCleanupSettings chainSettings { true, settings.strength, cleanModel };
    // Each step of a chain is seconds of a long stem: a cancel ends it between steps.
    const bool finished = stem == "drums"  ? cleanupDrumStem (separated, stemSampleRateHz, chainSettings, isCancelled)
                          : stem == "bass" ? cleanupBassStem (separated, stemSampleRateHz, chainSettings, isCancelled)
                                           : cleanupOtherStem (separated, stemSampleRateHz, chainSettings, isCancelled);
    if (! finished)
        throw StemSeparationError (StemFailureCode::cancelled, "Cancelled");
    progress ("cleanup", band.end, stem);
}

/** Left by a failure (an exception on its way through): stops the vocal
    finishing (a result it made already is reported) and reports the files
    written so far, once the writes still going have ended. */
class WrittenStemsOnFailure
{
public:
    WrittenStemsOnFailure (VocalFinishTask& task, StemFiles& filesToReport, StemPartialCallback reportTo)
        : vocalTask (task), files (filesToReport), report (std::move (reportTo))
    {
    }

    ~WrittenStemsOnFailure()
    {
        if (std::uncaught_exceptions() <= exceptionsAtStart)
            return;
        try
        {
            vocalTask.abort();
            try
            {
                vocalTask.collect (true);
            }
            catch (...)
            {
                // Ended by the run's failure, or its cause: already on its way out.
            }
            files.abandon (report);
        }
        catch (...)
        {
            // A report that failed during the unwinding: the failure on its way out is the one the job answers.
        }
    }

private:
    VocalFinishTask& vocalTask;
    StemFiles& files;
    const StemPartialCallback report;
    const int exceptionsAtStart = std::uncaught_exceptions();
};

void throwIfCancelled (const StemCancelCheck& isCancelled)
{
    if (isCancelled && isCancelled())
        throw StemSeparationError (StemFailureCode::cancelled, "Cancelled");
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
    rhythmEngine.reset();
    vocalEngine.reset();
    sessions.clear();  // before the options and the environment they were made in
}

void OnnxStemSeparator::configureSessionOptions (bool useGpu)
{
    if (optionsConfigured && optionsUseGpu == useGpu)
        return;
    auto next = createStemSessionOptions (useGpu, settings.appendGpuProvider);

    // Complete: only now do the old options and the models built with them go.
    sessions.clear();
    sessionOptions = std::move (next);
    optionsUseGpu = useGpu;
    optionsConfigured = true;
    logMessage (logInfo, "stems", useGpu ? juce::String ("ONNX execution provider: DirectML (GPU)")
                                         : "ONNX execution provider: CPU (" + juce::String (ortIntraOpThreadCount()) + " intra-op threads)");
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

    const auto reportHeld = [&]
    {
        for (const auto& result : pending)
            partial (result);
    };
    std::vector<StemResultFile> results;
    try
    {
        results = runSeparation (request, trackedProgress, heldPartial, isCancelled, false);
    }
    catch (const OrtError& e)
    {
        if (! classifyGpuFailure (juce::String::fromUTF8 (e.what())))
        {
            reportHeld();  // a failure that ends the job: what the attempt wrote stays, so it is reported
            throw;
        }
        gpuQuarantined = true;
        logMessage (logWarn, "stems", "GPU separation failed (" + juce::String::fromUTF8 (e.what())
                                          + "); quarantining DirectML and retrying on CPU.");
        // The rerun writes every stem again; what the failed attempt wrote
        // is never reported, so it must not stay either.
        for (const auto& result : pending)
            juce::File (result.filePath).deleteFile();
        return rerunOnCpu (request, progress, partial, isCancelled, reachedPercent);
    }
    catch (...)
    {
        reportHeld();
        throw;
    }
    reportHeld();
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
        found = sessions.emplace (key, loadStemSession (*environment, *sessionOptions, key, optionsUseGpu)).first;
    logStemSession (key, optionsUseGpu, hit, start);
    return *found->second;
}

void OnnxStemSeparator::separateWithHtdemucs (const juce::String& stem, OrtSession& session, const HtdemucsRun& run,
                                              juce::AudioBuffer<float>& separated, const std::function<void (int, int)>& finalised,
                                              const StemProgressCallback& progress, const StemCancelCheck& isCancelled,
                                              double progressStart, double progressEnd)
{
    // One binding per slot: each run reads and writes its slot's buffers in place.
    std::vector<BoundModelRun> models;
    models.reserve (run.buffers.slots.size());
    for (auto& slot : run.buffers.slots)
        models.emplace_back (session, std::vector<ModelTensorPlace> { { slot.input.data(), slot.input.size(), { 1, 2, htdemucsSegmentSamples } } },
                             std::vector<ModelTensorPlace> { { slot.output.data(), slot.output.size(),
                                                               { 1, htdemucsSourceCount, 2, htdemucsSegmentSamples } } });

    HtdemucsSegmenting segmenting;
    segmenting.stride = run.stride;
    segmenting.shifts = htdemucsShiftOffsets (stem == "vocals" ? run.passes : 1, htdemucsMaxShiftSamples);
    segmenting.sourceIndex = htdemucsSourceIndex (stem);
    segmenting.weights = &run.weights;
    const int total = std::max (1, htdemucsSegmentCount (run.normalisedMixture.getNumSamples(), run.stride, segmenting.shifts));
    int done = 0;

    SegmentCallbacks callbacks;
    const juce::String modelName = "htdemucs_ft_" + stem + ".onnx";
    callbacks.runModel = [&] (int slot)
    {
        throwIfCancelled (isCancelled);
        models[(size_t) slot].run (isCancelled);
        const auto& output = run.buffers.slots[(size_t) slot].output;
        throwIfNotFinite (output.data() + (size_t) segmenting.sourceIndex * 2 * htdemucsSegmentSamples,
                          2 * (size_t) htdemucsSegmentSamples, modelName);
    };
    callbacks.segmentDone = [&]
    {
        ++done;
        progress ("separate", done >= total ? progressEnd : progressStart + done * (progressEnd - progressStart) / total, stem);
        if (run.afterSegment)
            run.afterSegment();
    };
    callbacks.finalised = finalised;
    separateInSegments (run.normalisedMixture, segmenting, run.buffers, separated, callbacks, run.helper);
}

std::vector<StemResultFile> OnnxStemSeparator::runSeparation (const StemSeparationRequest& request, const StemProgressCallback& progress,
                                                              const StemPartialCallback& partial, const StemCancelCheck& isCancelled,
                                                              bool afterGpuFallback)
{
    progress ("prepare", 0, afterGpuFallback ? "gpu-fallback" : "");
    const auto plan = planEngines (request);
    checkModels (request, plan);
    throwIfCancelled (isCancelled);

    auto start = Clock::now();
    auto mixture = readSourceAudio (request.sourcePath, { request.windowStartMs, request.windowLengthMs },
                                    settings.findReadableSource, isCancelled, maxSourceSamplesFor (plan, settings.maxSourceSamples));
    const int numSamples = mixture.getNumSamples();
    logStemStep (request.jobId, "decode-resample", start, "samples=" + juce::String (numSamples));

    start = Clock::now();
    const auto statistics = mixtureMeanAndStd (mixture);
    normaliseMixture (mixture, statistics);
    logStemStep (request.jobId, "normalise", start, {});

    const auto weights = triangularSegmentWeights();
    const int stride = segmentStrideSamples (request.overlap);
    const double overlap = std::clamp (request.overlap, 0.0, 0.95);
    progress ("prepare", preparedPercent, "");

    const juce::File outputDir (request.outputDir);
    if (const auto made = outputDir.createDirectory(); made.failed())
        throw StemSeparationError (StemFailureCode::io, "Could not create the stems folder " + outputDir.getFullPathName()
                                                            + ": " + made.getErrorMessage());

    const auto bands = planProgress (request, plan);

    juce::AudioBuffer<float> rawMixture;  // the decoded scale, which both RoFormer engines take
    if ((plan.vocalPack && isStemRequested (request, "vocals")) || plan.rhythmUsed)
    {
        start = Clock::now();
        rawMixture.makeCopyOf (mixture);
        denormaliseStem (rawMixture, statistics);
        logStemStep (request.jobId, "raw-mixture", start, {});
    }

    std::vector<StemResultFile> results;
    // Shared by the stems: made and faulted in once per job.
    HtdemucsBuffers buffers;
    const auto report = [&] (const StemResultFile& result)
    {
        results.push_back (result);
        partial (result);
    };
    // Declared after the mixture it reads: destroyed first, it waits for a
    // finishing still running before the mixture goes.
    VocalFinishTask vocalTask (isCancelled, report);
    // After the mixture and before the buffers' helper: its writes read the
    // mixture and the stems, and end before either goes.
    StemFiles files (mixture, statistics, plan.allFour, request.jobId);
    // What was written before a failure stays on disk, so it is reported,
    // as it would have been had the failure come later.
    const WrittenStemsOnFailure reportOnFailure (vocalTask, files, report);
    StemWorker segmentHelper;
    const HtdemucsRun htdemucs { mixture, weights, stride, request.passes, buffers, segmentHelper, [&] { files.deliver (report); } };
    juce::AudioBuffer<float> vocalEstimate;  // the vocal pack's vocals, when the rhythm pack's input is the mixture without them
    std::optional<BsRoformerRhythmStems> rhythmStems;
    const bool drumsAndBass = plan.rhythmUsed && isStemRequested (request, "drums") && isStemRequested (request, "bass");
    // With all four, "other" is written beside bass, range by range, when
    // bass comes from its own model and neither is cleaned up whole.
    const bool restBesideBass = plan.allFour && ! plan.rhythmPack && ! request.bassCleanup.enabled && ! request.otherCleanup.enabled;

    // The engines (each with its own environment and options) are made by
    // the first run that uses their pack.
    if (plan.vocalPack && vocalEngine == nullptr)
        vocalEngine = std::make_unique<RoformerVocalSeparator> (settings.appendGpuProvider);
    if (plan.rhythmUsed && rhythmEngine == nullptr)
        rhythmEngine = std::make_unique<RhythmRoformerSeparator> (settings.appendGpuProvider);
    const auto runVocalPack = [&] (const std::function<void (double)>& fraction, const std::function<void (bool)>& onModelLoad)
    { return vocalEngine->separate (request.roformerModelPath, rawMixture, request.useGpu, overlap, { fraction, isCancelled, onModelLoad }, request.jobId); };
    const auto resultFor = [&] (const juce::String& stem)
    {
        const auto file = outputDir.getChildFile (stemFileName (request.sourceName, stem, request.runId));
        return StemResultFile { stem, file.getFullPathName(), stemSampleRateHz, numSamples * 1000.0 / stemSampleRateHz, 2 };
    };

    for (size_t index = 0; index < bands.size(); ++index)
    {
        const juce::String stem = canonicalStemNames[index];
        if (! isStemRequested (request, stem))
            continue;
        files.deliver (report);
        throwIfCancelled (isCancelled);
        const auto band = bands[index];
        const double separationSpan = band.separationEnd - band.start;
        const bool fromRhythmPack = plan.rhythmPack && (stem == "drums" || stem == "bass");
        const juce::String label = fromRhythmPack && drumsAndBass ? "drums+bass" : stem;
        const bool summed = plan.allFour && stem != "other";
        const auto result = resultFor (stem);
        progress ("separate", band.start, label);
        start = Clock::now();

        auto separated = std::make_shared<juce::AudioBuffer<float>>();
        if (stem == "other" && plan.allFour)
        {
            progress ("separate", band.separationEnd, stem);
            logStemStep (request.jobId, "separate", start, "stem=" + stem);
            if (restBesideBass || ! request.otherCleanup.enabled)
                logStemStep (request.jobId, "cleanup", Clock::now(), "stem=" + stem);  // none asked for: every stem has its line
            if (restBesideBass)
                continue;  // written with bass
            if (! request.otherCleanup.enabled)
            {
                files.writeRest (result);
                continue;
            }
            *separated = files.restNow();
        }
        else if (stem == "vocals" && plan.vocalPack)
        {
            logMessage (logInfo, "stems", "vocals via Mel-Band RoFormer pack");
            *separated = runVocalPack ([&] (double f) { progress ("separate", band.start + f * separationSpan, "vocals"); },
                                       [&] (bool loading) { progress (loading ? "load-model" : "separate", band.start, "vocals"); });
            if (plan.bothPacks)
                vocalEstimate.makeCopyOf (*separated);
        }
        else if (fromRhythmPack)
        {
            if (! rhythmStems)
            {
                double packStart = band.start, packSpan = separationSpan;
                if (plan.bothPacks && vocalEstimate.getNumSamples() == 0)
                {
                    // The vocal share of the band: the internal vocal pass
                    // takes about as long as the rhythm pass on the rest.
                    constexpr double internalVocalShare = 0.4;
                    logMessage (logInfo, "stems", "pre-removing vocals for rhythm (internal vocal pass)");
                    vocalEstimate = runVocalPack (
                        [&] (double f) { progress ("separate", band.start + f * internalVocalShare * separationSpan, label); },
                        [&] (bool loading) { progress (loading ? "load-model" : "separate", band.start, loading ? juce::String ("vocals") : label); });
                    packStart = band.start + internalVocalShare * separationSpan;
                    packSpan = (1 - internalVocalShare) * separationSpan;
                }
                juce::AudioBuffer<float> input;
                input.makeCopyOf (rawMixture);
                if (plan.bothPacks)
                {
                    for (int channel = 0; channel < 2; ++channel)
                        input.addFrom (channel, 0, vocalEstimate, channel, 0, numSamples, -1.0f);
                    logMessage (logInfo, "stems", "drums/bass via BS-RoFormer rhythm pack (vocal-removed input)");
                }
                else
                {
                    logMessage (logInfo, "stems", "drums/bass via BS-RoFormer rhythm pack");
                }
                const RhythmPassCallbacks callbacks {
                    [&, packStart, packSpan] (double f) { progress ("separate", packStart + f * packSpan, label); },
                    [&, packStart] (bool loading) { progress (loading ? "load-model" : "separate", packStart, label); },
                    vocalTask.makeCancelCheck()
                };
                rhythmStems = startRhythmPassAsync (*rhythmEngine, request.rhythmModelPath, input, request.useGpu, overlap,
                                                    request.jobId, vocalTask, callbacks);
            }
            separated->makeCopyOf (stem == "drums" ? rhythmStems->drums : rhythmStems->bass);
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
            if (! wantsCleanup (stem, request))
            {
                // Written as its segments finish, beside the later ones.
                separated->setSize (2, numSamples);
                adviseHugePages (*separated);
                const auto streamed = files.beginStreamed (result, separated, stem == "bass" && restBesideBass
                                                                                  ? std::optional<StemResultFile> (resultFor ("other"))
                                                                                  : std::nullopt);
                separateWithHtdemucs (stem, session, htdemucs, *separated, [&files, streamed] (int from, int to) { files.appendStreamed (streamed, from, to); },
                                      progress, isCancelled, band.start, band.separationEnd);
                files.endStreamed (streamed);
                logStemStep (request.jobId, "separate", start, "stem=" + stem);
                logStemStep (request.jobId, "cleanup", Clock::now(), "stem=" + stem);
                continue;
            }
            separateWithHtdemucs (stem, session, htdemucs, *separated, {}, progress, isCancelled, band.start, band.separationEnd);
            denormaliseStem (*separated, statistics);
        }
        logStemStep (request.jobId, "separate", start, "stem=" + stem);

        if (stem == "vocals" && plan.vocalPack && plan.rhythmUsed && wantsVocalFinishing (request))
        {
            if (summed)
                files.addToSumNow (*separated);
            // Finished beside the rhythm pass; its result comes back through
            // vocalTask on this thread, before drums and bass are written.
            progress ("cleanup", band.separationEnd, "vocals");
            const juce::File file (result.filePath);
            vocalTask.launch ([vocals = separated, request, file, result, statistics, &mixture] (const StemCancelCheck& taskCancelled)
            {
                auto stepStart = Clock::now();
                postProcessVocals (*vocals, mixture, statistics.mean, statistics.std, vocalPostSettings (request), true, {}, taskCancelled);
                logStemStep (request.jobId, "cleanup", stepStart, "stem=vocals");
                stepStart = Clock::now();
                writeStemWav (file, *vocals);
                logStemStep (request.jobId, "write-wav", stepStart, "stem=vocals");
                return result;
            });
            continue;
        }

        const auto cleanupStart = Clock::now();
        const bool cleaned = wantsCleanup (stem, request);
        if (cleaned && summed)
            files.addToSumNow (*separated);  // the sum takes the stem as separated
        cleanUpStem (stem, *separated, mixture, statistics, request, plan, band, progress, isCancelled);
        logStemStep (request.jobId, "cleanup", cleanupStart, "stem=" + stem);
        // A clean-up is seconds of a long stem: a cancel during it writes nothing more.
        throwIfCancelled (isCancelled);
        files.writeWhole (result, std::move (separated), summed && ! cleaned);
    }

    vocalTask.collect (true);
    files.finish (report);
    progress ("write", 100, "");
    return results;
}

} // namespace quorvalen
