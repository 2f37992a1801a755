#pragma once

#include "core/StoredPeaks.h"
#include "recording/RecordingSessionController.h"
#include "recording/TakeFinalising.h"

#include <functional>
#include <optional>

namespace quorvalen
{
class LongJobs;
class Replies;

/** A finished take's peaks, made by the maker its handler hands the job. */
using TakePeaksSummary = StoredPeaks;
using TakePeaksMaker = StoredPeaksMaker;

/** The take in review, or why there is none. */
struct FinaliseOutcome
{
    std::optional<RecordedTake> take;
    juce::String errorCode, error;
};

/** Turns a finished take's raw capture into the take in review: closes the
    capture, writes the finished file into `folder` under the take's name
    with the head trim, drift correction and length cap applied, and makes
    its peaks. A take cut short by a lost input is finished from what was
    captured and keeps its error. The raw capture goes only once the finished
    file and its peaks exist: a capture that could not be finished stays
    where it was written (its path is logged), unless it is known to hold
    nothing but silence. Thread: a pool thread; touches no session or
    document state. */
FinaliseOutcome finaliseRecordedTake (PendingFinalise pending, const juce::File& folder, juce::AudioFormatManager& formats,
                                      const TakePeaksMaker& makePeaks, const std::function<bool()>& stopRequested,
                                      const TakenFileNames& taken = {});

/** Where a stopped take is finalised and whom the result goes to. All of
    them outlive the job (the recorder and the replies are its recipients;
    the format manager and the peaks' cache go after the long jobs stop). */
struct TakeFinaliseOwners
{
    LongJobs& longJobs;
    Replies& replies;
    RecordingSessionController& recorder;
    juce::AudioFormatManager& formats;
    TakePeaksMaker makePeaks;
};

/** Finalises a stopped take on the recording lane, so it never waits
    behind a mixdown, a stem separation or a render, under a name neither a
    file in `folder` nor a name in `taken` bears. On the message thread
    afterwards (once no job holds the take in review) the take becomes the
    take in review ("RECORD_RECORDING_READY"), or the session hears of the
    failure; a take whose session has gone meanwhile is deleted.
    Thread: message. */
void queueTakeFinalise (TakeFinaliseOwners owners, const juce::File& folder, PendingFinalise take, TakenFileNames taken);

} // namespace quorvalen
