#pragma once

#include "core/StoredPeaks.h"
#include "scratch/ScratchSourcePreparation.h"

#include <juce_core/juce_core.h>

#include <functional>

namespace quorvalen
{
class LongJobs;
class Replies;
class ScratchSessionController;

/** What one session's preparation works on, by value. */
struct ScratchPreparationJob
{
    juce::String sessionId;
    ScratchPreparationRequest request;
    juce::File cacheFolder;
    /** The request is a library item's saved scratch source: its prepared
        file gets peaks ("SCRATCH_SOURCE_PEAKS_READY"), as a baked sample's
        waveform is drawn from it. */
    bool usesScratchSourceFile = false;
};

/** prepareScratchSource's shape; tests hand the job a scripted one. */
using ScratchPreparer = std::function<bool (const ScratchPreparationRequest&, const juce::File& cacheFolder,
                                            PreparedScratchSource& result, juce::String& error,
                                            const std::function<bool()>& isCancelled,
                                            const std::function<void (double)>& progress)>;

/** What the job reaches. Every one lives for the whole process; the job's
    steps on the message thread run only while the replies still exist. */
struct ScratchPreparationOwners
{
    ScratchSessionController& session;
    Replies& replies;
    ScratchPreparer prepare;
    /** The peaks of a prepared file: from the peaks cache when stored, else
        made and stored; nothing when they could not be stored. Thread: the job's. */
    StoredPeaksMaker peaksOf;
};

/** A progress report goes out as a state message only when it moved this far
    since the last one that went out (a report of 1 always goes). */
constexpr double scratchProgressStep = 0.05;

/** Queues the preparation on the render lane. On the job's thread it
    prepares the audio, cancelled as soon as its session is closed or
    replaced, and hands the result to the session; progress and the
    completion are sent from the message thread ("SCRATCH_SESSION_STATE",
    then "SCRATCH_SOURCE_PEAKS_READY" for a saved scratch source). Whatever
    the preparation throws becomes the session's error. Thread: message. */
void startScratchPreparation (LongJobs& longJobs, const ScratchPreparationOwners& owners, ScratchPreparationJob job);

/** "SCRATCH_SOURCE_PEAKS_READY" {sessionId, cachePath, peakCount,
    peaksPerSecond, sampleRate}. Thread: message. */
void broadcastScratchSourcePeaksReady (const juce::String& sessionId, const StoredPeaks& peaks, Replies& replies);

} // namespace quorvalen
