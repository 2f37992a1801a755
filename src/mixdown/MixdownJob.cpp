/*
 * Renders one mixdown to a temporary beside its target and replaces the target only once every
 * step has succeeded. startMixdownJob raises the shared flags on the message thread and queues the
 * work; runMixdownJob then takes one MixdownRun through checks, file preparation, render, loudness
 * measurement, gain pass and tags. When normalising, the first pass writes a 32-bit float
 * intermediate and the second turns it into the final temporary. The running flag is cleared
 * before the frontend hears the outcome, and the arrangement travels back to the message thread to
 * be destroyed.
 */
#include "mixdown/MixdownJob.h"

#include "core/CheckedFileOutput.h"
#include "core/JobFlags.h"
#include "core/Logger.h"
#include "core/LongJobs.h"
#include "core/OwnedTemporaries.h"
#include "core/PoolJob.h"
#include "core/Replies.h"
#include "core/Services.h"
#include "engine/OfflineArrangement.h"
#include "mixdown/ExportTags.h"
#include "mixdown/ExportWriters.h"
#include "mixdown/LoudnessAnalyser.h"
#include "mixdown/MixdownEvents.h"
#include "mixdown/MixdownIntermediates.h"
#include "mixdown/NormalizePass.h"
#include "mixdown/RenderPass.h"
#include "mixdown/TpdfDither.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <optional>

namespace quorvalen
{
namespace
{
constexpr const char* tag = "mixdown";
// The most frames written per call while padding; longer gaps take several calls.
constexpr int silenceChunkFrames = 4096;
// Taken off the requested ceiling before the gain is limited: a ceiling of -1 dBTP is treated as
// -1.2.
constexpr double ceilingMarginDb = 0.2;
const juce::String tagWarning = "Metadata could not be applied; the audio was exported without tags.";

/** The running flag this job's start set, cleared once on its way out,
    exceptions included. Once the job has answered, the frontend may start
    the next mixdown, which sets the flag again: a second clear by this job
    would take the new job's flag down and let a third one start beside it. */
class RunningFlag
{
public:
    explicit RunningFlag (JobFlags& jobFlags) : flags (jobFlags) {}
    ~RunningFlag() { clear(); }
    RunningFlag (const RunningFlag&) = delete;
    RunningFlag& operator= (const RunningFlag&) = delete;

    void clear()
    {
        if (! std::exchange (cleared, true))
            flags.running.exchange (false);
    }

private:
    JobFlags& flags;
    // A plain bool, as only the thread running the job touches it; flags.running is the one shared
    // with other threads.
    bool cleared = false;
};

/** The job's files: both temps go on every failure; the target is only ever replaced. */
struct JobFiles
{
    // Empty until prepareFiles() names them, so ways out before that use refuse(), which deletes
    // nothing. floatTemp is named for every job but opened only when normalising.
    juce::File target, finalTemp, floatTemp;

    void deleteTemps() const
    {
        finalTemp.deleteFile();
        floatTemp.deleteFile();
    }

    /** A job of this output killed before its rename left its marked
        files beside it (the start-up sweep finds them through the list,
        unless the list was lost). A live job's (another backend's) stay. */
    void deleteAbandonedTemps() const
    {
        // The wildcard only narrows the listing. For "song.wav" it also matches a user's
        // "song.wav.bak", which isAbandonedMixdownFileOf turns down because its name has neither
        // the intermediate's nor the final temporary's prefix.
        for (const auto& entry : juce::RangedDirectoryIterator (target.getParentDirectory(), false,
                                                                target.getFileName() + ".*", juce::File::findFiles))
            if (isAbandonedMixdownFileOf (target, entry.getFile().getFileName()))
                entry.getFile().deleteFile();
    }

    /** What a job of an older build left under the unmarked names it used:
        the final temporary, the intermediate, the tag rewrite's file. */
    void deleteUnmarkedTempsOfOlderBuilds() const
    {
        // For "song.wav" these are "song.wav.tmp", "song.wav.f32.tmp" and "song.wav.tmp.qv*". The
        // first two name no process, so there is no maker to ask about and they go
        // unconditionally.
        const auto legacyFinal = target.getSiblingFile (target.getFileName() + ".tmp");
        legacyFinal.deleteFile();
        target.getSiblingFile (target.getFileName() + ".f32.tmp").deleteFile();
        for (const auto& entry : juce::RangedDirectoryIterator (target.getParentDirectory(), false,
                                                                legacyFinal.getFileName() + ".qv*", juce::File::findFiles))
        {
            // These names do carry a mark, so a file goes only if it parses, belongs to exactly
            // this output and its maker has ended.
            const auto name = parseOwnedTemporaryName (entry.getFile().getFileName());
            if (name && name->isFile && name->prefix == legacyFinal.getFileName() && ! isMakerRunning (*name))
                entry.getFile().deleteFile();
        }
    }
};

const char* formatLabel (MixdownFormat format)
{
    // WAV breaks out to the last return, which also answers for a value outside the enum. With no
    // default label, a compiler can warn about a format added later and not handled here.
    switch (format)
    {
        case MixdownFormat::flac: return "FLAC";
        case MixdownFormat::mp3: return "MP3";
        case MixdownFormat::aiff: return "AIFF";
        case MixdownFormat::wav: break;
    }
    return "WAV";
}

const char* modeName (LoudnessMode mode)
{
    switch (mode)
    {
        case LoudnessMode::analyze: return "analyze";
        case LoudnessMode::normalize: return "normalize";
        case LoudnessMode::off: break;
    }
    return "off";
}

/** Pads the first pass with silence up to the frames its rendered span holds. */
bool fillWithSilence (juce::AudioFormatWriter& writer, juce::int64& framesWritten, juce::int64 expectedFrames)
{
    // At least one frame long even when nothing is missing, so the read pointers below are valid.
    // With 10000 frames missing the loop writes 4096, 4096 and 1808.
    juce::AudioBuffer<float> silence (1, (int) std::min<juce::int64> (silenceChunkFrames, std::max<juce::int64> (expectedFrames - framesWritten, 1)));
    silence.clear();
    // One silent mono buffer stands in for both channels of the stereo writer.
    const float* channels[] = { silence.getReadPointer (0), silence.getReadPointer (0) };
    while (framesWritten < expectedFrames)
    {
        const auto n = (int) std::min<juce::int64> (silence.getNumSamples(), expectedFrames - framesWritten);
        if (! writer.writeFromFloatArrays (channels, 2, n))
            return false;
        // The count belongs to the caller: run() works out the reported duration from it, so it
        // must include the padding and grow only after a successful write.
        framesWritten += n;
    }
    return true;
}

struct GainDecision
{
    double gainDb = 0.0;
    bool limited = false;
};

// Picks the gain for the second pass: first what reaches the target loudness, then less if the
// true peak would pass the ceiling. Source -20 LUFS with peak -3 dBTP, target -14, ceiling -1: the
// gain starts at 6 dB, but -3 + 6 is above -1.2, so it becomes 1.8 dB and is marked limited. The
// output then stays quieter than the target.
GainDecision decideGain (const LoudnessMeasurement& m, const MixdownRequest& request)
{
    GainDecision decision;
    // Analysing alone measures and reports but never changes the level.
    if (request.loudnessMode != LoudnessMode::normalize)
        return decision;
    if (! m.silent && ! m.unmeasurable && std::isfinite (m.integratedLufs))
        decision.gainDb = request.targetLufs - m.integratedLufs;
    // Runs even when no loudness gain was set, so a source that could not be measured can still be
    // turned down: a peak of 0 dBTP under a ceiling of -1 gives -1.2 dB.
    if (std::isfinite (m.truePeakDbtp))
    {
        const auto ceiling = request.ceilingDbtp - ceilingMarginDb;
        if (m.truePeakDbtp + decision.gainDb > ceiling)
        {
            decision.gainDb = ceiling - m.truePeakDbtp;
            decision.limited = true;
        }
    }
    return decision;
}

/** The job's body once the request is known to be renderable. */
class MixdownRun
{
public:
    // Keeps references only, so everything passed in must outlive run(). The request is not const
    // because checkRequest() rewrites parts of it.
    MixdownRun (OfflineArrangement& arrangementToRender, const MixdownSnapshot& snapshotToRender, MixdownRequest& requestToRun,
                const juce::File& encoderProgram, const juce::File& intermediateListToUse, Replies& repliesToUse,
                JobFlags& jobFlags, RunningFlag& runningFlag)
        : arrangement (arrangementToRender), snapshot (snapshotToRender), request (requestToRun),
          encoder (encoderProgram), intermediateList (intermediateListToUse), replies (repliesToUse), flags (jobFlags),
          running (runningFlag)
    {
    }

    void run();

private:
    // For ways out after prepareFiles() has named the temporaries. They are deleted before the
    // answer goes out, so the frontend hears of the failure after the clean-up was tried.
    void fail (MixdownFailureCode code, const juce::String& text)
    {
        files.deleteTemps();
        report (code, text);
    }

    // For ways out before the temporaries have names. Returning false lets a check refuse and
    // leave in one statement.
    bool refuse (MixdownFailureCode code, const juce::String& text)
    {
        report (code, text);
        return false;
    }

    /** Running is cleared first: a frontend that starts again as soon as it
        hears the failure must not be told a mixdown is in progress. */
    void report (MixdownFailureCode code, const juce::String& text)
    {
        running.clear();
        reportMixdownFailure (replies, code, text);
    }

    bool checkRequest();
    bool prepareFiles();
    std::unique_ptr<juce::AudioFormatWriter> openFirstPassWriter();
    void progress (double percent, const juce::String& stage) { sendMixdownProgress (replies, percent, stage); }

    OfflineArrangement& arrangement;
    const MixdownSnapshot& snapshot;
    MixdownRequest& request;
    const juce::File& encoder;
    const juce::File& intermediateList;
    Replies& replies;
    JobFlags& flags;
    RunningFlag& running;

    JobFiles files;
    // Entered before their files are created; every way out of run()
    // deletes or renames the files, and the entries go after them, with the run.
    std::optional<MixdownIntermediateEntry> intermediateEntry, finalTempEntry;
    // Declared after the list entries and so destroyed before them: the file output is gone by the
    // time each entry looks whether its file still exists.
    std::unique_ptr<CheckedFileOutput> firstPassFile;  // outlives the writer over it
    bool normalising = false;
    // Describes the finished output, not the intermediate, which is float whatever this says.
    bool floatWav = false;
};

// Runs before anything touches the disk, so a refusal has nothing to clean up. It also settles the
// depth, dither and mode flags that the later steps read.
bool MixdownRun::checkRequest()
{
    if (snapshot.tracks.empty())
        return refuse (MixdownFailureCode::invalid, "No clips to render.");
    // Negated so that NaN is refused too. A plain "<= 0" would let it through, and the two
    // comparisons below would not catch it either.
    if (! (request.lengthMs > 0.0))
        return refuse (MixdownFailureCode::invalid, "Mixdown length must be positive.");
    // The length to the last clip may reach past a day too (a clip placed days in).
    if (request.lengthMs > maxMixdownLengthMs)
        return refuse (MixdownFailureCode::invalid, mixdownTooLongText (request.lengthMs));
    // A start equal to the length is refused as well, since it leaves nothing to render.
    if (request.startMs >= request.lengthMs)
        return refuse (MixdownFailureCode::invalid, startPastEndText (request.startMs, request.lengthMs));
    if (! juce::File::isAbsolutePath (request.outputPath))
        return refuse (MixdownFailureCode::invalid, relativeOutputPathText (request.outputPath));
    if (request.sampleRate != 44100 && request.sampleRate != 48000)
        return refuse (MixdownFailureCode::invalid, "Unsupported output sample rate " + juce::String (request.sampleRate));
    if (request.format == MixdownFormat::mp3)
    {
        if (encoder == juce::File() || ! encoder.existsAsFile())
            return refuse (MixdownFailureCode::invalid, missingMp3EncoderText());
        // Overrides what was asked: a request for 24 bits without dither becomes 16 bits with it.
        // It is changed in the request itself so that both passes, their writers and the log
        // agree.
        request.bitDepth = 16;
        request.dither = true;
    }
    normalising = request.loudnessMode == LoudnessMode::normalize;
    // 32 bits means float only for WAV; the other formats get integer samples at whatever depth is
    // set.
    floatWav = request.format == MixdownFormat::wav && request.bitDepth == 32;
    return true;
}

bool MixdownRun::prepareFiles()
{
    files.target = juce::File (request.outputPath);
    const auto folder = files.target.getParentDirectory();
    if (! folder.isDirectory() && folder.createDirectory().failed())
        return refuse (MixdownFailureCode::io, "Cannot create output folder: " + folder.getFullPathName());
    files.finalTemp = makeMixdownFinalTemporary (files.target);
    files.floatTemp = makeMixdownIntermediate (files.target);
    // Cleared before rendering starts, so that leftovers, an intermediate among them, do not take
    // disk space this job needs.
    files.deleteAbandonedTemps();
    files.deleteUnmarkedTempsOfOlderBuilds();
    // Listed before it exists: a kill from here on leaves it to the next start-up.
    finalTempEntry.emplace (intermediateList, files.finalTemp);
    return true;
}

// Opens the file the render writes to. A null result means the failure has already been reported
// and the temporaries deleted, so the caller only has to return.
std::unique_ptr<juce::AudioFormatWriter> MixdownRun::openFirstPassWriter()
{
    const auto& target = normalising ? files.floatTemp : files.finalTemp;
    // Listed before the line below creates the file, so a kill in between cannot leave it
    // unlisted. Other modes never create it and need no entry.
    if (normalising)
        intermediateEntry.emplace (intermediateList, files.floatTemp);
    firstPassFile = std::make_unique<CheckedFileOutput> (target);
    if (firstPassFile->getStatus().failed())
    {
        fail (MixdownFailureCode::io, "Cannot open output file for writing: " + target.getFullPathName());
        return nullptr;
    }
    auto stream = firstPassFile->createStream();
    ExportWriterOptions options;
    // Files made under the final temporary's name are covered by its list entry: the sweep for
    // that kind also takes names that go on after ".final".
    options.mp3TemporariesBeside = files.finalTemp;
    options.sampleRateHz = request.sampleRate;
    // The requested depth waits for the second pass when normalising, because the gain is not
    // known yet.
    options.bitsPerSample = normalising ? 32 : request.bitDepth;
    const bool wantsFloat = normalising || floatWav;
    options.sampleKind = wantsFloat ? SampleKind::floatingPoint : SampleKind::integral;
    // The intermediate gets neither encoder nor tags. Both belong to the finished file, and
    // runNormalizePass receives the encoder and the request for that.
    auto writer = normalising ? createExportWriter (MixdownFormat::wav, options, {}, {}, request.bitrateKbps, stream)
                              : createExportWriter (request.format, options, encoder, request.metadata, request.bitrateKbps, stream);
    if (writer == nullptr)
    {
        // Let go of before fail() deletes the file it writes to.
        stream.reset();
        fail (MixdownFailureCode::io, "Failed to create " + juce::String (normalising ? "WAV-f32 (pass1)" : formatLabel (request.format))
                                          + " writer (bitDepth=" + juce::String (options.bitsPerSample) + ", sr="
                                          + juce::String (request.sampleRate) + ").");
        return nullptr;
    }
    // An integer intermediate would clip peaks above full scale and round the samples before the
    // gain could bring them down.
    if (wantsFloat && ! writer->isFloatingPoint())
    {
        writer.reset();
        fail (MixdownFailureCode::io, "WAV writer opened in PCM mode when 32-float was requested.");
        return nullptr;
    }
    logMessage (logInfo, tag, "writer opened format=" + (normalising ? juce::String ("wav-f32 (pass1)") : juce::String (formatLabel (request.format)).toLowerCase())
                                  + " bitDepth=" + juce::String (options.bitsPerSample) + " float=" + (writer->isFloatingPoint() ? "true" : "false")
                                  + " loudnessMode=" + modeName (request.loudnessMode));
    return writer;
}

// The steps depend on their order: the first file must be closed before the second pass reads it,
// the gain needs the finished analysis, and tags go in before the rename.
void MixdownRun::run()
{
    if (! checkRequest())
        return;
    // Made before the render, which feeds it while writing. It stays null when loudness is off,
    // and the final answer then carries no measurement.
    std::unique_ptr<LoudnessAnalyser> analyser;
    if (request.loudnessMode != LoudnessMode::off)
        analyser = std::make_unique<LoudnessAnalyser> ((double) request.sampleRate);
    progress (0.0, "prepare");
    if (! prepareFiles())
        return;
    auto writer = openFirstPassWriter();
    if (writer == nullptr)
        return;

    juce::Random seed;
    TpdfDitherStates dither;
    // Separate seeds, from 1 up and so never 0, keep the two channels from sharing one noise
    // sequence. The same states go on into the second pass.
    dither.left = (uint32_t) seed.nextInt (juce::Range<int> (1, std::numeric_limits<int>::max()));
    dither.right = (uint32_t) seed.nextInt (juce::Range<int> (1, std::numeric_limits<int>::max()));

    RenderPassTarget target;
    // Plain pointers to locals of run(), which must stay alive until runRenderPass returns.
    target.writer = writer.get();
    target.analyser = analyser.get();
    target.dither = &dither;
    target.floatIntermediate = normalising;
    target.analyzing = request.loudnessMode != LoudnessMode::off;
    target.progress = [this] (double percent, const juce::String& stage) { progress (percent, stage); };
    auto pass = runRenderPass (arrangement, snapshot, request, target, flags.cancel);
    if (! pass.ok)
    {
        // The writer goes before fail() deletes the file beneath it.
        writer.reset();
        return fail (pass.code, pass.error);
    }
    progress (normalising ? 45.0 : 90.0, normalising ? "normalize-pass1" : (target.analyzing ? "analyze" : "render"));

    const auto t0 = juce::Time::getMillisecondCounter();
    // The rendered span is rounded to whole frames: 1500.5 ms at 44100 Hz is 66172.05, so 66172. A
    // pass that already wrote that many gets no padding. The padding goes to the writer only, not
    // to the analyser.
    if (! fillWithSilence (*writer, pass.framesWritten, std::llround (pass.renderedMs * request.sampleRate / 1000.0)))
    {
        writer.reset();
        return fail (MixdownFailureCode::io, "Failed while writing final silence.");
    }
    const auto t1 = juce::Time::getMillisecondCounter();
    progress (92.0, "finalize");
    progress (normalising ? 45.0 : 95.0, "encode");
    // Every byte on disk, or a failure: an MP3 writer runs the encoder here.
    if (const auto closed = closeExportWriter (std::move (writer), *firstPassFile, flags.cancel); ! closed.ok)
        return fail (closed.code, closed.error);
    const auto t2 = juce::Time::getMillisecondCounter();

    LoudnessMeasurement measurement;
    GainDecision gain;
    if (analyser != nullptr)
    {
        progress (normalising ? 46.0 : 96.0, "analyze");
        measurement = analyser->finish();
        // In analyse mode this returns a gain of zero, which is only logged.
        gain = decideGain (measurement, request);
        logMessage (logInfo, tag, "loudness source LUFS=" + (std::isfinite (measurement.integratedLufs) ? juce::String (measurement.integratedLufs, 2) : juce::String ("-inf"))
                                      + " TP=" + juce::String (measurement.truePeakDbtp, 2) + " silent=" + (measurement.silent ? "true" : "false")
                                      + " unmeasurable=" + (measurement.unmeasurable ? "true" : "false") + " blocks=" + juce::String (measurement.gatedBlockCount)
                                      + " appliedGainDb=" + juce::String (gain.gainDb, 3) + " limited=" + (gain.limited ? "true" : "false"));
    }

    // Keeps its defaults unless a second pass ran.
    AppliedLoudness applied;
    juce::int64 outputFrames = pass.framesWritten;
    if (normalising)
    {
        const FinalSampleFormat finalFormat { request.bitDepth, floatWav ? SampleKind::floatingPoint : SampleKind::integral };
        const auto second = runNormalizePass (files.floatTemp, files.finalTemp, request, encoder, finalFormat, gain.gainDb,
                                              *analyser, dither, replies, flags.cancel);
        if (! second.ok)
            return fail (second.code, second.error);
        outputFrames = second.framesWritten;
        // The second pass's figures replace the source's, so the answer carries those; the
        // source's remain only in the log line above.
        measurement = second.measurement;
        applied = { gain.gainDb, gain.limited, second.clippedSamples, second.postGainPeak };
    }

    // The last look at the cancel flag. A cancel arriving during tagging or the rename no longer
    // stops the job, which then reports success.
    if (flags.cancel.load())
        return fail (MixdownFailureCode::cancelled, "Cancelled.");

    // FLAC and AIFF are tagged here, on the temporary, so the target is never seen without its
    // tags and then rewritten. A tagging failure only adds a warning to the successful answer: the
    // audio itself is complete.
    juce::String warning;
    if (! request.metadata.isEmpty())
    {
        if ((request.format == MixdownFormat::flac && ! writeFlacTags (files.finalTemp, request.metadata))
            || (request.format == MixdownFormat::aiff && ! writeAiffTags (files.finalTemp, request.metadata)))
            warning = tagWarning;
    }
    if (! replaceFile (files.finalTemp, files.target))
        return fail (MixdownFailureCode::io, "Could not finalise output file (rename failed). Path may be open in another app.");
    const auto t3 = juce::Time::getMillisecondCounter();

    progress (100.0, "finalize");
    // Taken from the frames written, padding included, not from the requested length: 2205000
    // frames at 44100 Hz are 50000 ms.
    const double durationMs = (double) outputFrames * 1000.0 / request.sampleRate;
    logMessage (logInfo, tag, "done filePath=" + files.target.getFullPathName() + " durationMs=" + juce::String (durationMs, 1)
                                  + " timelineMs=" + juce::String (request.lengthMs, 1) + " tailSeconds=" + juce::String (juce::jlimit (0.0, 60.0, request.tailSeconds), 3)
                                  + " sampleRate=" + juce::String (request.sampleRate) + " bitDepth=" + juce::String (request.bitDepth)
                                  + " peakAmp=" + juce::String (pass.peakAmp, 4) + " clippedSamples=" + juce::String (pass.clippedSamples)
                                  + " outputFrames=" + juce::String (outputFrames));
    // Cleared first, as for a failure: the next start may follow the answer at once.
    running.clear();
    sendMixdownDone (replies, files.target, durationMs, analyser != nullptr ? &measurement : nullptr, applied, warning);
    logMessage (logInfo, tag, "finalize timings padMs=" + juce::String ((int) (t1 - t0)) + " writerFlushMs=" + juce::String ((int) (t2 - t1))
                                  + " atomicReplaceMs=" + juce::String ((int) (t3 - t2)) + " visibleFinalizeMs=" + juce::String ((int) (t3 - t0)));
}

} // namespace

juce::String relativeOutputPathText (const juce::String& outputPath)
{
    return "Mixdown output path must be absolute (got \"" + outputPath + "\").";
}

// Takes the request by value, as the run rewrites it. The flag object is built first and so
// outlives the run; if the run throws, unwinding clears the flag before the pool's failure step
// answers.
void runMixdownJob (OfflineArrangement& arrangement, const MixdownSnapshot& snapshot, MixdownRequest request,
                    const juce::File& encoder, const juce::File& intermediateList, Replies& replies, JobFlags& flags)
{
    RunningFlag running (flags);
    MixdownRun (arrangement, snapshot, request, encoder, intermediateList, replies, flags, running).run();
}

// Call on the message thread with an arrangement in the input, as the work step dereferences it
// unchecked. The services' flags and the replies are held by reference and must outlive the job.
void startMixdownJob (Services& services, Replies& replies, MixdownJobInput input)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& flags = services.mixdownJob;
    // Raised here and not in the work step, so a second start that arrives while the job still
    // waits in the queue is refused.
    flags.running.exchange (true);
    // A cancel left over from an earlier job would otherwise stop this one at once.
    flags.cancel.exchange (false);

    // Shared by the work and its failure step; whichever ends the job hands
    // the arrangement back, as it must be destroyed on the message thread.
    auto held = std::make_shared<MixdownJobInput> (std::move (input));
    // Moving the arrangement out leaves null behind, so a second call, such as from the failure
    // step after the work step had already handed it back, does nothing.
    auto handBack = [held] (const JobContext& context)
    {
        if (held->arrangement == nullptr)
            return;
        std::shared_ptr<OfflineArrangement> arrangement (std::move (held->arrangement));
        // The delivered callable is the last owner, so the arrangement is destroyed where it runs
        // and not on the worker. A shared pointer keeps the callable copyable.
        context.deliver ([arrangement = std::move (arrangement)]() mutable { arrangement.reset(); });
    };

    PoolJob job;
    job.name = "mixdown";
    job.logTag = tag;
    job.failureText = "mixdown failed";
    job.work = [held, handBack, &replies, &flags] (const JobContext& context)
    {
        runMixdownJob (*held->arrangement, held->snapshot, held->request, held->encoder, held->intermediateList, replies, flags);
        handBack (context);
    };
    // The job threw: running is already clear, the frontend still waits for an answer.
    job.onFailure = [handBack, &replies] (const JobContext& context)
    {
        reportMixdownFailure (replies, MixdownFailureCode::io, "Mixdown failed unexpectedly.");
        handBack (context);
    };
    // The same flag the render and normalise passes are given, so the pool and the job agree on
    // whether it was cancelled.
    job.cancelled = [&flags] { return flags.cancel.load(); };
    services.longJobs.submit (LongJobKind::mixdown, std::move (job), JobRecipients (replies));
}

} // namespace quorvalen
