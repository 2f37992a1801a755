#include "recording/TakeFinaliseJob.h"

#include "core/Logger.h"
#include "core/LongJobs.h"
#include "core/PoolJob.h"
#include "core/Replies.h"
#include "recording/RecordSessionMessages.h"
#include "recording/CaptureRecovery.h"
#include "recording/NoiseCleanup.h"
#include "recording/RecordingWriter.h"

namespace quorvalen
{
namespace
{
constexpr const char* tag = "recording";

FinaliseOutcome failure (const juce::String& code, const juce::String& message)
{
    return { std::nullopt, code, message };
}

/** A capture that may hold the user's performance is kept when it could not be finished. */
FinaliseOutcome failureKeeping (const juce::File& raw, const juce::String& code, const juce::String& message)
{
    if (raw.existsAsFile())
        logMessage (logWarn, tag, "take not finished (" + message + "); its capture is kept: " + raw.getFullPathName());
    return failure (code, message);
}

bool readsBackAsAudio (const juce::File& capture, juce::AudioFormatManager& formats)
{
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (capture));
    return reader != nullptr && reader->lengthInSamples > 0 && reader->sampleRate > 0.0 && reader->numChannels > 0;
}

/** Whether the volume has room for a finished copy of the capture. Asked
    only once a copy failed: a full disk reports no free bytes at all, and
    a volume that never reports any loses nothing by the capture being used
    as it is. */
bool hasRoomForCopyOf (const juce::File& raw)
{
    return raw.getParentDirectory().getBytesFreeOnVolume() > raw.getSize() + RecordingWriter::spareDiskBytes;
}

/** The capture renamed under the take's name as it is: its head not trimmed,
    its clock not corrected, its length not held. */
FinaliseResult finishCaptureInPlace (const juce::File& raw, const juce::File& wanted, const TakenFileNames& taken,
                                     juce::AudioFormatManager& formats)
{
    FinaliseResult result;
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (raw));
    if (reader == nullptr || ! (reader->sampleRate > 0.0) || reader->numChannels < 1 || reader->lengthInSamples < 1)
    {
        result.error = "The recording could not be read back";
        return result;
    }
    result.sampleRate = reader->sampleRate;
    result.channelCount = (int) reader->numChannels;
    result.durationMs = (double) reader->lengthInSamples * 1000.0 / reader->sampleRate;
    reader.reset();

    result.finishedFile = moveUnderFreeTakeName (raw, wanted, taken);
    if (result.finishedFile == juce::File())
    {
        result.error = "The finished recording could not be written";
        return result;
    }
    result.ok = true;
    logMessage (logWarn, tag, "no room for a finished copy: the capture is the take as captured, " + result.finishedFile.getFileName());
    return result;
}
} // namespace

FinaliseOutcome finaliseRecordedTake (PendingFinalise pending, const juce::File& folder, juce::AudioFormatManager& formats,
                                      const TakePeaksMaker& makePeaks, const std::function<bool()>& stopRequested,
                                      const TakenFileNames& taken)
{
    // The writer is held to the end: while it lives the capture stays
    // claimed, and a project opened meanwhile does not take it for one a
    // killed process left.
    const auto claim = std::move (pending.writer);
    const bool writerOk = claim != nullptr && claim->finish();
    const juce::File raw (pending.filePath);
    // What reached the file is the take whatever became of its header (a
    // disk that filled may have kept it torn): the capture's format is known.
    if (writerOk && ! readsBackAsAudio (raw, formats) && ! rewriteCaptureHeader (raw, claim->getSampleRate(), claim->getNumChannels()))
        logMessage (logWarn, tag, "capture holds no audio that could be read back: " + raw.getFullPathName());

    // A silent input gave nothing to keep; a lost input, a full disk or the
    // length cap still leave what was captured, which is finished like any take.
    if (pending.errorCode.isNotEmpty() && ! pending.capturedUntilError)
    {
        if (pending.errorCode == "silentInput")
            raw.deleteFile();
        else if (raw.existsAsFile())
            logMessage (logWarn, tag, "take ended with " + pending.errorCode + "; its capture is kept: " + raw.getFullPathName());
        return failure (pending.errorCode, pending.error);
    }
    if (! writerOk)
        return failureKeeping (raw, "writeFailed", "The recording could not be written");

    FinaliseRequest request { raw, finishedTakeFile (folder, pending.takeName, taken), pending.sampleRate, pending.captureRate,
                              pending.playbackRate, pending.headTrimMs, pending.exactLengthMs.value_or (0.0), taken };
    auto result = finaliseRecordingFile (request, formats, stopRequested);
    bool inPlace = false;
    if (! result.ok && ! (stopRequested && stopRequested()) && ! hasRoomForCopyOf (raw))
    {
        // No room for a finished copy: the capture itself becomes the take.
        result = finishCaptureInPlace (raw, request.finishedFile, taken, formats);
        inPlace = result.ok;
    }
    if (! result.ok)
        return failureKeeping (raw, "writeFailed", result.error);
    const auto finished = result.finishedFile;

    // A failed clean-up is no failed take: the file stays as finished.
    if (pending.cleanupEnabled && ! inPlace)
        if (const auto cleaned = cleanRecordingNoise ({ finished, result.sampleRate }, formats, stopRequested); ! cleaned.ok)
            logMessage (logWarn, tag, "cleanup failed: " + cleaned.error);

    const auto peaks = makePeaks ? makePeaks (finished) : std::nullopt;
    if (! peaks)
    {
        if (inPlace)
            return failureKeeping (finished, "writeFailed", "The recording waveform could not be built");
        finished.deleteFile();
        return failureKeeping (raw, "writeFailed", "The recording waveform could not be built");
    }
    if (! inPlace)
        raw.deleteFile();

    RecordedTake take;
    take.sessionId = pending.sessionId;
    take.recordingId = pending.recordingId;
    take.suggestedName = pending.takeName;
    take.durationMs = result.durationMs;
    take.sampleRate = result.sampleRate;
    take.anchorMs = pending.anchorMs;
    take.preRollMs = pending.preRollMs;
    take.bpm = pending.bpm;
    take.beatAnchorSec = pending.firstBeatOffsetSec;
    if (inPlace)
    {
        // The head the trim would have cut is still there: it plays before the anchor.
        const double keptHeadMs = std::max (pending.headTrimMs, 0.0);
        take.preRollMs += keptHeadMs;
        take.beatAnchorSec += keptHeadMs / 1000.0;
    }
    else if (! (pending.exactLengthMs && ! result.cappedToLength))
    {
        take.musicalBeats = pending.lengthBeats;
    }
    take.musical = pending.musicMode;
    take.form = { finished.getFullPathName(), juce::jlimit (1, 2, result.channelCount), peaks->cachePath, peaks->peakCount,
                  peaks->laneCount, peaks->peaksPerSecond };
    take.latencyOffsetMs = result.latencyOffsetMs;
    take.driftPpm = result.driftPpm;
    take.droppedSamples = pending.droppedSamples;
    take.hitLengthCap = pending.reachedLimit;
    take.errorCode = pending.errorCode;
    take.error = pending.error;
    return { take, {}, {} };
}

namespace
{
/** On the message thread, once the take is finished: it becomes the take in
    review, unless its session has gone meanwhile. */
void deliverFinishedTake (Replies& replies, RecordingSessionController& recorder, const FinaliseOutcome& outcome,
                          const juce::String& sessionId, const juce::String& recordingId)
{
    if (! outcome.take)
    {
        recorder.failFinalise (sessionId, recordingId, outcome.errorCode, outcome.error);
        broadcastRecordSessionState (replies, recorder);
        return;
    }
    if (sessionId != recorder.currentSessionId())
    {
        juce::File (outcome.take->form.filePath).deleteFile();
        return;
    }
    recorder.setReviewedTake (*outcome.take);
    replies.broadcast ("RECORD_RECORDING_READY", buildRecordingReadyPayload (*outcome.take));
    recorder.enterReview (sessionId, recordingId);
    broadcastRecordSessionState (replies, recorder);
}
} // namespace

void queueTakeFinalise (TakeFinaliseOwners owners, const juce::File& folder, PendingFinalise take, TakenFileNames taken)
{
    PoolJob job;
    job.name = "take finalise";
    job.logTag = tag;
    job.failureText = "finalising " + take.recordingId + " failed";
    auto& recorder = owners.recorder;
    auto& replies = owners.replies;
    job.work = [take = std::move (take), folder, taken = std::move (taken), &formats = owners.formats, &recorder, &replies,
                makePeaks = owners.makePeaks] (const JobContext& context) mutable
    {
        const auto sessionId = take.sessionId, recordingId = take.recordingId;
        const auto outcome = finaliseRecordedTake (std::move (take), folder, formats, makePeaks, context.stopCheck(), taken);
        // A copy of the take in review still running was asked for before this take came.
        context.deliver ([outcome, sessionId, recordingId, &recorder, &replies]
                         {
                             recorder.whenReviewedTakeIsFree ([outcome, sessionId, recordingId, &recorder,
                                                               replies = juce::WeakReference<Replies> (&replies)]
                                                              {
                                                                  if (auto* target = replies.get())
                                                                      deliverFinishedTake (*target, recorder, outcome, sessionId, recordingId);
                                                              });
                         });
    };
    owners.longJobs.submit (LongJobKind::recording, std::move (job), JobRecipients (replies, recorder));
}

} // namespace quorvalen
