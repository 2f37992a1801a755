#include "recording/TakeFinaliseJob.h"

#include "core/Logger.h"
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
} // namespace

FinaliseOutcome finaliseRecordedTake (PendingFinalise pending, const juce::File& folder, juce::AudioFormatManager& formats,
                                      const TakePeaksMaker& makePeaks, const std::function<bool()>& stopRequested)
{
    const bool writerOk = pending.writer != nullptr && pending.writer->finish();
    pending.writer.reset();
    const juce::File raw (pending.filePath);

    // A silent input gave nothing to keep; a lost input or the length cap
    // still leave what was captured, which is finished like any take.
    if (pending.errorCode.isNotEmpty() && pending.errorCode != "deviceLost")
    {
        if (pending.errorCode == "silentInput")
            raw.deleteFile();
        else if (raw.existsAsFile())
            logMessage (logWarn, tag, "take ended with " + pending.errorCode + "; its capture is kept: " + raw.getFullPathName());
        return failure (pending.errorCode, pending.error);
    }
    if (! writerOk)
        return failureKeeping (raw, "writeFailed", "The recording could not be written");

    const auto finished = finishedTakeFile (folder, pending.takeName);
    FinaliseRequest request { raw, finished, pending.sampleRate, pending.captureRate, pending.playbackRate,
                              pending.headTrimMs, pending.exactLengthMs.value_or (0.0) };
    const auto result = finaliseRecordingFile (request, formats, stopRequested);
    if (! result.ok)
    {
        finished.deleteFile();
        return failureKeeping (raw, "writeFailed", result.error);
    }

    // A failed clean-up is no failed take: the file stays as finished.
    if (pending.cleanupEnabled)
        if (const auto cleaned = cleanRecordingNoise ({ finished, result.sampleRate }, formats, stopRequested); ! cleaned.ok)
            logMessage (logWarn, tag, "cleanup failed: " + cleaned.error);

    const auto peaks = makePeaks ? makePeaks (finished) : std::nullopt;
    if (! peaks)
    {
        finished.deleteFile();
        return failureKeeping (raw, "writeFailed", "The recording waveform could not be built");
    }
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
    if (! (pending.exactLengthMs && ! result.cappedToLength))
        take.musicalBeats = pending.lengthBeats;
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

} // namespace quorvalen
