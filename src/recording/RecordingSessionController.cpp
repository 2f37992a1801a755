/*
 * Runs at most one recording session at a time, from opening the input through takes to review.
 * Audio goes from the capture device into the tap, which feeds the writer's FIFO once capture
 * begins; the controller steers this through calls from outside and a periodic tick. A take passes
 * through an optional count-in to recording, then finishTake hands the writer, the tap and the
 * timing figures to onTakeFinished, and enterReview or failFinalise moves the session on from
 * finalising. Click, monitoring, window and track audibility are derived from the session's
 * fields, so code that changes those fields refreshes them afterwards.
 */
#include "recording/RecordingSessionController.h"

#include "core/Logger.h"
#include "core/StringHash.h"
#include "engine/SampleClockHistory.h"
#include "recording/ClockRateEstimate.h"
#include "recording/InputMonitorSource.h"
#include "recording/RecordSessionHost.h"
#include "recording/RecordingWriter.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace quorvalen
{
namespace
{
constexpr const char* tag = "recording";

bool isStatus (RecordStatus status, std::initializer_list<RecordStatus> states)
{
    return std::find (states.begin(), states.end(), status) != states.end();
}

bool isOneOf (const juce::String& text, std::initializer_list<const char*> names)
{
    for (auto* name : names)
        if (text == name)
            return true;
    return false;
}

double ticksToMs (int64_t ticks)
{
    const double perSecond = (double) juce::Time::getHighResolutionTicksPerSecond();
    // With 10,000,000 ticks per second, 5,000,000 ticks give 500 ms; a frequency of zero gives 0
    // instead of a division by zero.
    return perSecond > 0.0 ? (double) ticks * 1000.0 / perSecond : 0.0;
}

juce::String oneDecimal (double value)
{
    return juce::String (value, 1);
}

/** The session's code for a sentence of the take writer. */
juce::String errorCodeForWriterFailure (const juce::String& error)
{
    // The match is on the sentence's wording, so rewording the writer's disk-full message would
    // turn its code into writeFailed.
    return error.contains ("disk space") ? "diskFull" : "writeFailed";
}

/** Channels as the frontend asked for them, before the clamp to the inputs. */
struct ChannelChoice
{
    int firstChannel = 0;
    int channelCount = 1;
};
} // namespace

/** The open session: what the state shows, and what only the takes need. */
struct RecordingSessionController::Session : RecordSessionSnapshot
{
    // When set, this replaces the whole sum of driver latencies in latencyMs; it is not added to
    // it.
    std::optional<double> calibrationMs;
    int activeInputsSeen = 0;  // the device's active input channels when the channels were last set
    // Kept unclamped so that followActiveInputs can apply the request again. Two channels from
    // index 2 become 0 and 1 on a two-input device, and 2 and 3 once four inputs are active.
    std::optional<ChannelChoice> chosenChannels;  // none: the open's rule
    int playGeneration = 0;  // the output's play generation when the take's playback started
    // Ties a finalise result to its take: enterReview and failFinalise ignore any other id, and
    // clearing it makes a late result miss.
    juce::String recordingId;
    juce::String takeName;
};

RecordingSessionController::RecordingSessionController (RecordSessionHost& hostToUse) : host (hostToUse)
{
}

RecordingSessionController::~RecordingSessionController()
{
    // Stopped first, so that no tick runs against a device and writer that are being taken down.
    timer.stopTimer();
    // A take still running when the backend shuts down is kept as captured:
    // the writer closes its file once the device no longer feeds it.
    closeCaptureDevice();
    if (writer != nullptr && writer->finish())
        logMessage (logInfo, tag, "take in progress at shut-down kept: " + writer->getFile().getFullPathName());
    writer.reset();
}

//==============================================================================
// Sessions.

juce::String RecordingSessionController::openSession (const juce::File& folder, const juce::String& typeName,
                                                      const juce::String& deviceName)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (session != nullptr)
    {
        logMessage (logWarn, tag, "opening over abandoned session " + session->sessionId);
        // The full close matters here: it drops a running take and gives the host its own click,
        // loop and gains back before the new session changes them.
        closeSession (session->sessionId);
    }

    recordingsFolder = folder;
    session = std::make_unique<Session>();
    session->sessionId = "rec-" + juce::Uuid().toDashedString().toLowerCase();
    // The tracks with a gain above zero become the backing, so opening leaves the set of heard
    // tracks as it was and needs no applyBackingTracks.
    for (const auto& trackId : host.getTrackIds())
        if (host.getEffectiveTrackGain (trackId) > 0.0f)
            session->backingTrackIds.add (trackId);

    // A device that fails to open does not fail the session. It stays open in the error status,
    // its id is still returned, and selectInput can try another device. The session must exist by
    // now, because the result is written into it.
    openCaptureDevice (typeName, deviceName);

    updateWindow();
    updateClick();
    // Holds for the whole session, not just for a take; closeSession lifts it.
    host.setTimelineLoopSuspended (true);
    host.setBackingGain ((float) session->backingGain);
    updateMonitoring();
    timer.startTimer (timerIntervalMs);
    notify();
    return session->sessionId;
}

// An empty id closes whichever session is open, while an id that belongs to an earlier session is
// ignored.
void RecordingSessionController::closeSession (const juce::String& sessionId)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (session == nullptr || (sessionId.isNotEmpty() && sessionId != session->sessionId))
        return;

    if (isTakeRunning())
    {
        // A take still running is dropped here, not finished: its writer is abandoned and
        // onTakeFinished is not called.
        host.cancelCountIn();
        host.stop();
        abandonTakeWriter();
    }

    writer.reset();
    timer.stopTimer();
    closeCaptureDevice();
    // Must come before the updates below. With no session, updateClick, applyBackingTracks and
    // updateMonitoring fall back to the project's own settings; with the session still there they
    // would apply its settings again.
    session.reset();
    inputOnLoan = false;

    updateClick();
    applyBackingTracks();
    host.setTimelineLoopSuspended (false);
    host.setBackingGain (1.0f);
    updateMonitoring();
    notify();
}

juce::String RecordingSessionController::currentSessionId() const
{
    return session != nullptr ? session->sessionId : juce::String();
}

RecordSessionSnapshot RecordingSessionController::getState() const
{
    if (session == nullptr)
        return {};

    // The assignment copies just the snapshot part of the session; the fields that Session adds,
    // such as the calibration, stay behind. The values below are read live because they can change
    // without a call to the controller.
    RecordSessionSnapshot snapshot = *session;
    snapshot.monitorAvailable = isMonitorAvailable();
    snapshot.hasSelection = host.getTimelineSelection().has_value();
    snapshot.latencyMs = latencyMs();
    snapshot.droppedSamples = tap.getDroppedSamples();

    if (snapshot.status == RecordStatus::countIn)
    {
        // At 120 bpm a bar lasts 2000 ms, so 1500 ms left gives 0.75, rounded up to 1 bar. The
        // floors keep a tempo of zero from dividing by zero.
        const double bar = std::max (4.0 * 60000.0 / std::max (host.getBpm(), 1.0), 1.0);
        const double bars = std::ceil (host.getCountInRemainingMs() / bar);
        snapshot.countInBarsRemaining = juce::jlimit (0, 2, (int) bars);
        snapshot.recordedMs = 0.0;
    }
    else
    {
        // The floor of 1 avoids a division by zero when the rate is not known. At 48000 Hz, 72000
        // samples written show as 1500 ms.
        const double rate = std::max (captureDevice.getCurrentSampleRate(), 1.0);
        snapshot.recordedMs = std::max ((double) tap.getSamplesWritten() * 1000.0 / rate, 0.0);
    }
    return snapshot;
}

//==============================================================================
// Settings.

bool RecordingSessionController::selectInput (const juce::String& sessionId, const juce::String& typeName,
                                              const juce::String& deviceName)
{
    // Opening a device overwrites the status with idle or error and resets the tap's counters,
    // which would pull the ground from under a take that is running, finalising or in review.
    if (! isCurrent (sessionId) || ! isStatus (session->status, { RecordStatus::idle, RecordStatus::error }) || inputOnLoan)
        return false;
    openCaptureDevice (typeName, deviceName);
    updateMonitoring();
    notify();
    // True means the request was accepted, not that the device opened; a failed open shows as the
    // error status in the state.
    return true;
}

bool RecordingSessionController::selectChannels (const juce::String& sessionId, int firstChannel, int channelCount)
{
    // The writer's file is opened with a fixed channel count, so the selection must not move while
    // a take runs.
    if (! isCurrent (sessionId) || isTakeRunning() || inputOnLoan)
        return false;
    session->chosenChannels = ChannelChoice { firstChannel, channelCount };
    applyChannelSelection (firstChannel, channelCount);
    notify();
    return true;
}

// Fits a request to the active inputs and passes the result to the tap. The width wins over the
// position: two channels from index 1 on a two-input device become channels 0 and 1. With one
// input the count drops to 1, and a device reporting none is treated as having one.
void RecordingSessionController::applyChannelSelection (int firstChannel, int channelCount)
{
    const int n = std::max (captureDevice.getActiveInputChannelCount(), 1);
    const int count = juce::jlimit (1, 2, channelCount);
    session->activeInputsSeen = captureDevice.getActiveInputChannelCount();
    session->firstChannel = firstChannel < 0 ? 0 : std::min (firstChannel, std::max (n - count, 0));
    session->channelCount = std::min (n - session->firstChannel, count);
    tap.setChannelSelection (session->firstChannel, session->channelCount);
}

// Called on each tick of an open session, since the number of active inputs can change while the
// device stays open. During a take or a loan the change waits: activeInputsSeen keeps its old
// value, so a later tick still notices the difference.
void RecordingSessionController::followActiveInputs()
{
    if (! session->device || isTakeRunning() || inputOnLoan)
        return;
    const int active = captureDevice.getActiveInputChannelCount();
    if (active == session->activeInputsSeen)
        return;
    logMessage (logInfo, tag, "input channels now active: " + juce::String (active));
    // With no request made, the rule of openCaptureDevice applies again: one channel for fewer
    // than two inputs, otherwise the first two.
    if (const auto& chosen = session->chosenChannels)
        applyChannelSelection (chosen->firstChannel, chosen->channelCount);
    else
        applyChannelSelection (0, active < 2 ? 1 : 2);
    notify();
}

bool RecordingSessionController::setCountInBars (const juce::String& sessionId, int bars)
{
    if (! isCurrent (sessionId))
        return false;
    // A change during a count-in counts from the next take, as startTake has already given the
    // host its number of beats.
    session->countInBars = juce::jlimit (0, 1, bars);
    notify();
    return true;
}

bool RecordingSessionController::setClickEnabled (const juce::String& sessionId, bool enabled)
{
    if (! isCurrent (sessionId))
        return false;
    session->clickEnabled = enabled;
    updateClick();
    notify();
    return true;
}

bool RecordingSessionController::setBackingTracks (const juce::String& sessionId, const juce::StringArray& trackIds)
{
    if (! isCurrent (sessionId) || isTakeRunning())
        return false;
    juce::StringArray kept;
    std::unordered_set<juce::String, StringHash> seen;  // a list of every track is checked once per id
    // The order of the request is kept, and unknown ids and repeats drop out: with tracks a and b,
    // the list a, x, a, b becomes a, b.
    for (const auto& id : trackIds)
        if (host.hasTrack (id) && seen.insert (id).second)
            kept.add (id);
    session->backingTrackIds = kept;
    applyBackingTracks();
    notify();
    return true;
}

bool RecordingSessionController::setBackingGain (const juce::String& sessionId, double gain)
{
    if (! isCurrent (sessionId))
        return false;
    // The finite check is needed because NaN passes through jlimit unchanged. Any non-finite gain,
    // infinity included, becomes silence.
    session->backingGain = std::isfinite (gain) ? juce::jlimit (0.0, 1.0, gain) : 0.0;
    host.setBackingGain ((float) session->backingGain);
    notify();
    return true;
}

bool RecordingSessionController::setInputGain (const juce::String& sessionId, double gainDb)
{
    if (! isCurrent (sessionId) || ! std::isfinite (gainDb))
        return false;
    session->inputGainDb = juce::jlimit (-24.0, 24.0, gainDb);
    // While the input is on loan the value is just stored; restoreCaptureSettings gives it to the
    // tap when the loan ends.
    if (! inputOnLoan)
        tap.setGain (tapGainForDb (session->inputGainDb));
    notify();
    return true;
}

bool RecordingSessionController::setCalibration (const juce::String& sessionId, std::optional<double> roundTripMs)
{
    if (! isCurrent (sessionId))
        return false;
    // Testing for inside the range and negating it also refuses NaN, for which every comparison is
    // false. An empty value passes and clears the calibration.
    if (roundTripMs && ! (*roundTripMs >= 0.0 && *roundTripMs <= maxCalibrationMs))
        return false;
    // fillTakeTiming reads this when a take finishes, so a value set during a take already counts
    // for that take.
    session->calibrationMs = roundTripMs;
    return true;
}

bool RecordingSessionController::setRecordingMode (const juce::String& sessionId, const juce::String& mode)
{
    if (! isCurrent (sessionId) || ! isOneOf (mode, { "music", "simple" }))
        return false;
    session->recordingMode = mode;
    notify();
    return true;
}

bool RecordingSessionController::setMonitorEnabled (const juce::String& sessionId, bool enabled)
{
    if (! isCurrent (sessionId))
        return false;
    session->monitorEnabled = enabled;
    updateMonitoring();
    notify();
    return true;
}

bool RecordingSessionController::setCleanupEnabled (const juce::String& sessionId, bool enabled)
{
    if (! isCurrent (sessionId))
        return false;
    session->cleanupEnabled = enabled;
    notify();
    return true;
}

bool RecordingSessionController::setWindowMode (const juce::String& sessionId, const juce::String& mode)
{
    if (! isCurrent (sessionId) || ! isOneOf (mode, { "playhead", "start", "selection" }))
        return false;
    session->windowMode = mode;
    // Does nothing while a take runs, so the new mode then waits for the next update, at the
    // latest the one in startTake.
    updateWindow();
    notify();
    return true;
}

// Converts decibels to a linear factor, 10 to the power of dB / 20: 6 dB gives about 2.0 and 24 dB
// about 15.85, just under the cap of 16. The negated comparison sends NaN to silence along with
// everything at -100 dB or below.
float RecordingSessionController::tapGainForDb (double gainDb)
{
    const auto db = (float) gainDb;
    if (! (db > -100.0f))
        return 0.0f;
    return juce::jlimit (0.0f, 16.0f, std::pow (10.0f, db * 0.05f));
}

//==============================================================================
// Takes.

bool RecordingSessionController::startTake (const juce::String& sessionId, const juce::String& rawBaseName,
                                            const juce::String& takeName)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (! isCurrent (sessionId) || isTakeRunning() || inputOnLoan)
        return false;

    auto& s = *session;
    if (! captureDevice.isOpen() || ! s.device)
    {
        s.status = RecordStatus::error;
        // An error left by a failed open tells more than the general one, so it is kept if
        // present.
        if (s.errorCode.isEmpty())
            s.errorCode = "noInput";
        if (s.error.isEmpty())
            s.error = "No audio input is available";
        notify();
        return false;
    }

    // Fixes the anchor and the window end for this take. It has to run before the status changes,
    // because updateWindow ignores calls once a take is running.
    updateWindow();
    const double countInMs = std::max (s.countInBars, 0) * std::max (barLengthMs(), 0.0);
    const double rate = captureDevice.getCurrentSampleRate();
    // A window from 2000 to 10000 ms gives 8 s, and a window shorter than a second counts as 1 s.
    // With the extra second added below, 8 s at 48000 Hz passes 432000 to the writer. The tap's
    // limit stays at maxTakeSeconds whatever the window.
    const double maxSeconds = s.windowEndMs ? std::max ((*s.windowEndMs - s.anchorMs) / 1000.0, 1.0) : maxTakeSeconds;

    // Held locally until the file is open, so a failed open leaves no half-made writer in the
    // member.
    auto takeWriter = std::make_shared<RecordingWriter>();
    juce::String error;
    if (! takeWriter->open (recordingsFolder.getChildFile (rawBaseName + ".wav"), rate, s.channelCount,
                            (juce::int64) ((maxSeconds + 1.0) * rate), error))
    {
        s.status = RecordStatus::error;
        s.errorCode = errorCodeForWriterFailure (error);
        s.error = error;
        notify();
        return false;
    }

    writer = std::move (takeWriter);
    // A fresh id for each take keeps a late finalise result of an earlier take from changing the
    // status of this one.
    s.recordingId = "rrec-" + juce::Uuid().toDashedString().toLowerCase();
    s.takeName = takeName;
    s.errorCode.clear();
    s.error.clear();

    // finishTake reads the tap's counters as the figures of this take alone, so they are reset
    // before the FIFO is attached.
    tap.resetCounters();
    tap.setMaxSamples ((int64_t) (rate * maxTakeSeconds));
    tap.setChannelSelection (s.firstChannel, s.channelCount);
    tap.setGain (tapGainForDb (s.inputGainDb));
    // beginCapture returns at once while this is set, so it has to be cleared for each take.
    capturing = false;

    // With a count-in, neither capture nor playback starts here. timerTick begins the capture
    // shortly before the count-in ends and calls enterRecording once it is over.
    if (countInMs > 0.0)
    {
        s.status = RecordStatus::countIn;
        updateClick();
        updateMonitoring();
        host.resetTransportAndSeek (s.anchorMs);
        // The host is given beats, not bars: four per bar, the same measure as in barLengthMs.
        host.startCountIn (s.countInBars * 4);
        notify();
        return true;
    }

    s.status = RecordStatus::recording;
    updateClick();
    updateMonitoring();
    // Capture begins before the transport so that the file already runs when playback starts. The
    // surplus at its head is measured as skew in fillTakeTiming and goes into the head trim.
    beginCapture();
    if (startTransport())
    {
        notify();
        return true;
    }
    failTransportStart();
    notify();
    return false;
}

// Stopping in the count-in throws the take away and returns to idle. Stopping a recording finishes
// it, where the empty code stands for a normal end.
bool RecordingSessionController::stopTake (const juce::String& sessionId)
{
    if (! isCurrent (sessionId) || ! isTakeRunning())
        return false;
    if (session->status == RecordStatus::countIn)
        cancelCountIn();
    else
        finishTake ({}, {});
    return true;
}

// Both ids must match, so a result that arrives after the session was closed, a new take was begun
// or the id was cleared changes nothing.
void RecordingSessionController::enterReview (const juce::String& sessionId, const juce::String& recordingId)
{
    if (! isCurrent (sessionId) || recordingId != session->recordingId)
        return;
    session->status = RecordStatus::review;
    updateClick();
    updateMonitoring();
    notify();
}

void RecordingSessionController::failFinalise (const juce::String& sessionId, const juce::String& recordingId,
                                               const juce::String& errorCode, const juce::String& error)
{
    if (! isCurrent (sessionId) || recordingId != session->recordingId)
        return;
    session->status = RecordStatus::error;
    session->errorCode = errorCode;
    session->error = error;
    notify();
}

bool RecordingSessionController::returnToIdle (const juce::String& sessionId)
{
    // A take being made has its own way out (stop); returning to idle under
    // it would leave the capture running with nothing left to stop it.
    if (! isCurrent (sessionId) || ! isStatus (session->status, { RecordStatus::review, RecordStatus::error }))
        return false;

    auto& s = *session;
    s.recordingId.clear();
    if (captureDevice.isOpen())
    {
        s.status = RecordStatus::idle;
        s.errorCode.clear();
        s.error.clear();
    }
    else
    {
        // The earlier code and message stay, as they still tell why there is no input.
        s.status = RecordStatus::error;
    }
    updateClick();
    updateMonitoring();
    // The playhead may have moved during the review, so the anchor shown is worked out again.
    updateWindow();
    notify();
    return true;
}

//==============================================================================
// The take in review.

void RecordingSessionController::setReviewedTake (RecordedTake take)
{
    // While the take is held, the new one moves into the deferred step, which calls this method
    // again and so checks the hold anew.
    if (takeHold.isHolding())
        return takeHold.defer ([this, take = std::move (take)]() mutable { setReviewedTake (std::move (take)); });
    // This also deletes the earlier take's files from disk, not just the record of them.
    discardReviewedTake();
    reviewedTake = std::move (take);
}

// The controller owns the files of the reviewed take: discarding deletes the main file and, where
// there is one, the alternate. Without a reviewed take nothing happens.
void RecordingSessionController::discardReviewedTake()
{
    if (takeHold.isHolding())
        return takeHold.defer ([this] { discardReviewedTake(); });
    if (! reviewedTake)
        return;
    juce::File (reviewedTake->form.filePath).deleteFile();
    if (reviewedTake->alternate)
        juce::File (reviewedTake->alternate->filePath).deleteFile();
    logMessage (logInfo, tag, "discarded take " + reviewedTake->recordingId);
    reviewedTake.reset();
}

void RecordingSessionController::whenReviewedTakeIsFree (std::function<void()> step)
{
    if (takeHold.isHolding())
        takeHold.defer (std::move (step));
    else
        step();
}

// Hands the take over without touching its files, which are the caller's from then on. The result
// is empty if there was no take.
std::optional<RecordedTake> RecordingSessionController::releaseReviewedTake()
{
    auto take = std::move (reviewedTake);
    // An optional that has been moved from still counts as filled, so without this a later discard
    // would act on an emptied take.
    reviewedTake.reset();
    return take;
}

//==============================================================================
// The calibration's loan.

CaptureDevice* RecordingSessionController::borrowInputForCalibration()
{
    // Lent in the idle status alone, and to one borrower at a time. During the loan startTake,
    // selectInput and selectChannels refuse. The pointer is to the controller's own device, which
    // the borrower does not own and gives back through returnInputFromCalibration.
    if (session == nullptr || session->status != RecordStatus::idle || ! captureDevice.isOpen() || inputOnLoan)
        return nullptr;
    inputOnLoan = true;
    return &captureDevice;
}

void RecordingSessionController::returnInputFromCalibration()
{
    if (! inputOnLoan)
        return;
    inputOnLoan = false;
    restoreCaptureSettings();
}

void RecordingSessionController::restoreCaptureSettings()
{
    if (session == nullptr)
        return;
    // The session still holds the channels and gain in force before the loan, plus any gain set
    // during it, so they overwrite whatever the borrower left in the tap.
    tap.setChannelSelection (session->firstChannel, session->channelCount);
    tap.setGain (tapGainForDb (session->inputGainDb));
}

//==============================================================================
// The tick.

void RecordingSessionController::timerTick()
{
    if (session == nullptr)
        return;

    tap.collectRetired();
    // Levels are passed on in every status, so the meter moves before a take as well.
    float peakL = 0.0f, peakR = 0.0f;
    tap.takePeaks (peakL, peakR);
    if (onInputLevel)
        onInputLevel (peakL, peakR);

    followActiveInputs();
    if (! isTakeRunning())
        return;

    // The failure checks come before the count-in branch, so they end a take in either phase. Each
    // one returns after finishTake, which has by then let go of the writer and changed the status.
    if (tap.hasDeviceStopped())
    {
        const auto text = tap.getDeviceError();
        finishTake ("deviceLost", text.isNotEmpty() ? text : juce::String ("The audio input was disconnected"));
        return;
    }

    // A disk that filled (or failed) ends the take at once: what reached the
    // file is kept, and nothing after it could be.
    if (writer != nullptr && writer->hasFailed())
    {
        const auto text = writer->getFailure();
        finishTake (errorCodeForWriterFailure (text), text);
        return;
    }

    if (capturing)
    {
        const auto now = juce::Time::getHighResolutionTicks();
        // Counting from the later of the two times gives a device that has not called back since
        // capture began the full allowance, instead of measuring from an old callback or from
        // zero.
        const auto last = std::max (captureStartTicks, tap.getLastCallbackTicks());
        if (last > 0 && last < now && ticksToMs (now - last) > captureStarvationMs)
        {
            logMessage (logWarn, tag, "capture starved for more than " + juce::String (captureStarvationMs)
                                          + " ms; treating the input as lost");
            finishTake ("deviceLost", "The audio input stopped responding");
            return;
        }
    }

    const double positionMs = host.getPositionMs();

    if (session->status == RecordStatus::countIn)
    {
        if (host.isCountInActive())
        {
            // Starts the file a little early, so that it is already being fed when playback
            // begins. If the count-in ends between two ticks without this running, enterRecording
            // begins the capture itself.
            if (host.getCountInRemainingMs() <= captureLeadMs)
                beginCapture();
        }
        else
        {
            enterRecording();
        }
        return;
    }

    if (tap.hasReachedLimit())
    {
        finishTake ({}, {});
        return;
    }

    if (session->windowEndMs)
    {
        // Sound played at the window's end reaches the file later by the plugin latency and the
        // round trip. With an end at 10000 ms, 20 ms of plugins and 30 ms of latency, the take
        // runs until the position reaches 10050 ms.
        const double lateness = std::max (0.0, host.getPluginLatencyMs() + latencyMs());
        if (positionMs >= *session->windowEndMs + lateness)
        {
            finishTake ({}, {});
            return;
        }
    }

    // Refreshes the elapsed time for listeners on one recording tick in six; changes of status are
    // notified where they happen.
    if (++tickCounter >= 6)
    {
        tickCounter = 0;
        notify();
    }
}

//==============================================================================
// Helpers.

bool RecordingSessionController::isCurrent (const juce::String& sessionId) const
{
    return session != nullptr && sessionId == session->sessionId;
}

bool RecordingSessionController::isTakeRunning() const
{
    return session != nullptr && isStatus (session->status, { RecordStatus::countIn, RecordStatus::recording });
}

void RecordingSessionController::notify()
{
    if (onStateChanged)
        onStateChanged();
}

// Setting the current status again does nothing, not even notify. Code that writes session->status
// directly skips these updates and has to make them itself.
void RecordingSessionController::setStatus (RecordStatus status)
{
    if (session == nullptr || session->status == status)
        return;
    session->status = status;
    updateClick();
    updateMonitoring();
    notify();
}

// The count-in clicks even with the click switched off, and a review is silent even with it on.
// Without a session the project's own metronome setting returns.
void RecordingSessionController::updateClick()
{
    if (session == nullptr)
        host.setMetronomeEnabled (host.isProjectMetronomeEnabled());
    else if (session->status == RecordStatus::countIn)
        host.setMetronomeEnabled (true);
    else if (session->status == RecordStatus::review)
        host.setMetronomeEnabled (false);
    else
        host.setMetronomeEnabled (session->clickEnabled);
}

void RecordingSessionController::updateMonitoring()
{
    auto* monitor = host.getMonitorSource();
    if (monitor == nullptr)
        return;
    // The user's wish stays in monitorEnabled even where monitoring is impossible, so it takes
    // effect again once an input at a matching rate is open.
    monitor->setActive (session != nullptr && session->monitorEnabled && isMonitorAvailable()
                        && session->status != RecordStatus::review);
}

bool RecordingSessionController::isMonitorAvailable() const
{
    if (host.getMonitorSource() == nullptr || ! captureDevice.isOpen())
        return false;
    const double inputRate = captureDevice.getCurrentSampleRate();
    const double outputRate = host.getOutputSampleRateHz();
    // A rate that is not known does not rule monitoring out. Known rates must agree to within 1
    // Hz: 44100 against 48000 makes it unavailable.
    if (! (inputRate > 0.0) || ! (outputRate > 0.0))
        return true;
    // The monitor path does not resample: at another rate it would play off pitch.
    return std::abs (inputRate - outputRate) < 1.0;
}

void RecordingSessionController::updateWindow()
{
    // The anchor and the window end stay frozen during a take, since the stop condition and
    // fillTakeTiming both work from them.
    if (session == nullptr || isTakeRunning())
        return;
    auto& s = *session;
    const auto selection = host.getTimelineSelection();
    if (s.windowMode == "selection" && selection)
    {
        s.anchorMs = selection->startMs;
        s.windowEndMs = selection->endMs;
        return;
    }
    s.windowEndMs.reset();
    if (s.windowMode == "start")
    {
        s.anchorMs = 0.0;
        return;
    }
    // Also reached when the selection mode finds no selection; the mode is rewritten so that the
    // state shows the rule really in force.
    s.windowMode = "playhead";
    s.anchorMs = std::max (host.getPositionMs(), 0.0);
}

void RecordingSessionController::applyBackingTracks()
{
    std::vector<RecordSessionHost::TrackAudibility> tracks;
    // Looked up per track: tens of thousands of tracks must not each search the list.
    std::unordered_set<juce::String, StringHash> backing;
    if (session != nullptr)
        backing.insert (session->backingTrackIds.begin(), session->backingTrackIds.end());
    for (const auto& trackId : host.getTrackIds())
    {
        // In a session the backing list decides; without one each track goes back to what its
        // effective gain says.
        const bool audible = session != nullptr ? backing.count (trackId) != 0
                                                : host.getEffectiveTrackGain (trackId) > 0.0f;
        tracks.push_back ({ trackId, audible });
    }
    host.setTracksAudible (tracks);
}

double RecordingSessionController::barLengthMs() const
{
    return 4.0 * 60000.0 / std::max (host.getBpm(), 1.0);
}

double RecordingSessionController::driverLatencyMs() const
{
    const double input = session != nullptr && session->device ? session->device->inputLatencyMs : 0.0;
    return input + host.getOutputLatencyMs();
}

// A measured round trip takes precedence over the latencies the driver reports, which are the
// fallback.
double RecordingSessionController::latencyMs() const
{
    if (session != nullptr && session->calibrationMs)
        return *session->calibrationMs;
    return driverLatencyMs();
}

//==============================================================================
// The input device.

void RecordingSessionController::openCaptureDevice (const juce::String& typeName, const juce::String& deviceName)
{
    // The old device goes first, so a failed open leaves no input open rather than the previous
    // one.
    closeCaptureDevice();
    if (session == nullptr)
        return;

    auto& s = *session;
    juce::String error;
    const auto result = captureDevice.openCaptureDeviceByName (typeName, deviceName, error);
    if (result != CaptureDevice::OpenResult::open)
    {
        s.device.reset();
        s.status = RecordStatus::error;
        s.errorCode = result == CaptureDevice::OpenResult::noDevice ? "noInput" : "openFailed";
        s.error = error.isNotEmpty() ? error : juce::String ("No audio input is available");
        return;
    }

    s.device = captureDevice.getInfo();
    s.firstChannel = 0;
    s.activeInputsSeen = captureDevice.getActiveInputChannelCount();
    // A channel request belongs to the device it was made for, so a newly opened device starts
    // from the default rule.
    s.chosenChannels.reset();
    s.channelCount = s.activeInputsSeen < 2 ? 1 : 2;
    s.status = RecordStatus::idle;
    s.errorCode.clear();
    s.error.clear();
    // The tap is fully set up before start, because callbacks may arrive as soon as the device
    // runs.
    tap.setChannelSelection (0, s.channelCount);
    tap.setGain (tapGainForDb (s.inputGainDb));
    tap.setMonitor (host.getMonitorSource());
    tap.resetCounters();
    captureDevice.start (&tap);
}

void RecordingSessionController::closeCaptureDevice()
{
    // The FIFO and the monitor are taken from the tap before the device closes, so a last callback
    // has neither to feed.
    tap.detachWriterFifo();
    tap.setMonitor (nullptr);
    if (auto* monitor = host.getMonitorSource())
        monitor->setActive (false);
    captureDevice.close();
    tap.collectRetired();
}

//==============================================================================
// A take's course.

void RecordingSessionController::beginCapture()
{
    // Calling this twice is harmless: enterRecording calls it whether or not the tick has already
    // begun the capture.
    if (capturing || writer == nullptr)
        return;
    capturing = true;
    // Stamped before the FIFO is attached, as the starvation check in timerTick measures from here
    // until callbacks arrive.
    captureStartTicks = juce::Time::getHighResolutionTicks();
    tap.setWriterFifo (writer->getFifo());
}

bool RecordingSessionController::startTransport()
{
    if (session == nullptr)
        return false;
    if (host.playFrom (session->anchorMs))
    {
        // Read after playback has started, so that it names this run; fillTakeTiming compares it
        // before using the start time.
        session->playGeneration = host.getPlayGeneration();
        return true;
    }
    logMessage (logWarn, tag, "transport did not start; take abandoned");
    return false;
}

void RecordingSessionController::enterRecording()
{
    if (session == nullptr || writer == nullptr)
        return;
    beginCapture();
    setStatus (RecordStatus::recording);
    if (! startTransport())
    {
        failTransportStart();
        // failTransportStart writes the status directly, so the click and the monitor set for
        // recording a moment ago are worked out again.
        updateClick();
        updateMonitoring();
        notify();
    }
}

void RecordingSessionController::failTransportStart()
{
    abandonTakeWriter();
    session->status = RecordStatus::error;
    session->errorCode = "transportFailed";
    session->error = "Playback could not start, so the take was not begun.";
}

void RecordingSessionController::abandonTakeWriter()
{
    // Detached before the writer is abandoned, so that the tap stops feeding a FIFO whose owner is
    // going away.
    tap.detachWriterFifo();
    capturing = false;
    if (writer != nullptr)
        writer->abandon();
    writer.reset();
}

void RecordingSessionController::cancelCountIn()
{
    host.cancelCountIn();
    host.stop();
    abandonTakeWriter();
    session->recordingId.clear();
    // The status has to leave the count-in before updateWindow, which would otherwise return at
    // once and leave the window stale.
    setStatus (captureDevice.isOpen() ? RecordStatus::idle : RecordStatus::error);
    updateWindow();
    notify();
}

// Ends a take for every cause but a cancel, a close or a failed start. An empty code means a
// normal end, and a take that failed is handed on as well, with its code.
void RecordingSessionController::finishTake (const juce::String& errorCode, const juce::String& error)
{
    if (session == nullptr)
        return;
    auto& s = *session;

    host.cancelCountIn();
    host.stop();
    tap.detachWriterFifo();
    capturing = false;
    // Read after the detach, when the tap no longer has a FIFO to write to.
    const auto samplesWritten = tap.getSamplesWritten();

    PendingFinalise take;
    take.sessionId = s.sessionId;
    take.recordingId = s.recordingId;
    take.takeName = s.takeName;
    // Shared ownership keeps the writer alive for the receiver after the member is reset below.
    // The tap, by contrast, is passed as a plain pointer and stays the controller's.
    take.writer = writer;
    take.tap = &tap;
    take.filePath = writer != nullptr ? writer->getFile().getFullPathName() : juce::String();
    take.sampleRate = captureDevice.getCurrentSampleRate();
    take.channelCount = s.channelCount;
    take.droppedSamples = tap.getDroppedSamples();
    take.anchorMs = s.anchorMs;
    take.bpm = host.getBpm();
    take.musicMode = s.recordingMode != "simple";
    take.cleanupEnabled = s.cleanupEnabled;
    // Equal rates mean no drift correction; fillDrift replaces them when it measures a drift it
    // can rely on.
    take.captureRate = take.playbackRate = take.sampleRate;
    // Set before fillTakeTiming, which looks for an exact beat length only when the code is empty.
    // The checks further down may still change it.
    take.errorCode = errorCode;
    // Cut short by a lost input or a failed write: what was captured is still the take.
    take.capturedUntilError = errorCode == "deviceLost" || (writer != nullptr && writer->hasFailed());
    fillTakeTiming (take);

    auto code = errorCode;
    auto message = error;
    // A cause passed in by the caller wins over these findings. A take with neither signal nor
    // samples is reported as silentInput, because this check comes first.
    if (code.isEmpty() && ! tap.hasSeenSignal())
    {
        code = "silentInput";
        message = "The input delivered no signal at all";
    }
    if (code.isEmpty() && samplesWritten < 1)
    {
        code = "writeFailed";
        message = "Nothing was captured";
    }
    // With no samples there is nothing captured to keep, whatever ended the take.
    if (samplesWritten < 1)
        take.capturedUntilError = false;
    if (code.isEmpty())
        take.reachedLimit = tap.hasReachedLimit();
    take.errorCode = code;
    take.error = message;

    writer.reset();
    s.status = code.isNotEmpty() ? RecordStatus::error : RecordStatus::finalising;
    s.errorCode = code;
    s.error = message;
    updateClick();
    notify();

    // Called last, when the status is final and the member writer is released. Nothing of the
    // session is touched afterwards, so the receiver may change or close it.
    if (onTakeFinished)
        onTakeFinished (std::move (take));
}

void RecordingSessionController::fillTakeTiming (PendingFinalise& take)
{
    auto& s = *session;
    take.latencyMs = latencyMs();

    // How far into the capture playback began, counted on the input's own
    // clock: the input may run fast or slow against the tick clock or skip
    // blocks, and ticks / rate alone would then misplace the take by as much.
    double skewMs = 0.0;
    const auto playStart = host.getPlayStartTicks();
    const auto firstSample = tap.getFirstSampleTicks();
    // Both times must be known and the play generation unchanged. If playback was restarted in the
    // meantime, its start time belongs to another run, and the skew stays 0.
    if (playStart > 0 && firstSample > 0 && host.getPlayGeneration() == s.playGeneration && take.sampleRate > 0.0)
        skewMs = inputSampleAtPlayStart (playStart, firstSample, take.sampleRate) * 1000.0 / take.sampleRate;
    // The distance from the start of the file to the sound that belongs at the anchor: 120 ms of
    // skew and 30 ms of latency give 150 ms.
    const double offsetMs = std::max (skewMs + take.latencyMs, 0.0);

    fillDrift (take);

    const double beatMs = 60000.0 / std::max (take.bpm, 1.0);
    const double anchorBeats = s.anchorMs / beatMs;
    // The time from the anchor to the next whole beat. At 120 bpm a beat is 500 ms, so an anchor
    // at 1250 ms is beat 2.5, and beat 3 follows 0.25 s later; an anchor on a beat gives 0.
    take.firstBeatOffsetSec = (std::ceil (anchorBeats) - anchorBeats) * beatMs / 1000.0;

    if (take.errorCode.isEmpty() && take.musicMode && s.windowEndMs)
    {
        const double beats = (*s.windowEndMs - s.anchorMs) / beatMs;
        const double n = std::round (beats);
        // Windows within 2 ms of a whole number of beats snap to it. At 120 bpm, 1000 to 5001 ms
        // is 8.002 beats, 1 ms off, so the take becomes 8 beats and exactly 4000 ms.
        if (n >= 1.0 && std::abs (beats - n) * beatMs < 2.0)
        {
            take.lengthBeats = (int) n;
            take.exactLengthMs = n * beatMs;
        }
    }

    // A take of exact length starts right at the anchor, as sound kept before it would shift the
    // beats.
    if (take.exactLengthMs)
        take.preRollMs = 0.0;
    else
    {
        // The pre-roll can exceed neither what was captured before the anchor nor the timeline
        // before it. With an offset of 150 ms and an anchor at 100 ms it is at most 100 ms, which
        // leaves 50 ms or more to trim.
        const double m = std::min (offsetMs, s.anchorMs);
        take.preRollMs = m < 0.0 ? 0.0 : std::min (m, maxPreRollMs);
    }
    take.headTrimMs = offsetMs - take.preRollMs;
    // The first beat was measured from the anchor, but the kept audio starts earlier by the
    // pre-roll.
    take.firstBeatOffsetSec += take.preRollMs / 1000.0;

    logMessage (logInfo, tag, "head trim " + oneDecimal (take.headTrimMs) + "ms = latency " + oneDecimal (take.latencyMs)
                                  + "ms (" + (s.calibrationMs ? "calibrated" : "driver") + ") + skew " + oneDecimal (skewMs)
                                  + "ms - pre-roll " + oneDecimal (take.preRollMs) + "ms");
}

// Finds how many input samples had been captured when playback began. The output's line turns the
// first played sample into a time, and the input's line turns that time into an input sample.
double RecordingSessionController::inputSampleAtPlayStart (int64_t playStartTicks, int64_t firstSampleTicks, double rateHz)
{
    SampleClockHistory::Points inputPoints;
    const int inputCount = tap.getClockHistory().copyPublished (inputPoints);
    const auto* outputHistory = host.getOutputClockHistory();
    if (outputHistory != nullptr)
    {
        // Both clocks' lines near the start: single callbacks run early or
        // late by a fraction of a block, the lines through many do not.
        SampleClockHistory::Points outputPoints;
        const int outputCount = outputHistory->copyPublished (outputPoints);
        const auto outputLine = estimateClockRateAround (outputPoints.data(), outputCount, playStartTicks, clockWindowSeconds);
        const auto inputLine = estimateClockRateAround (inputPoints.data(), inputCount, playStartTicks, clockWindowSeconds);
        if (outputLine.valid && inputLine.valid)
            return sampleOnClockLine (inputLine, ticksOnClockLine (outputLine, (double) host.getPlayStartSamples()));
    }
    // Without two usable lines the input's own points must do, with the nominal rate and the time
    // of the first sample to go by.
    return samplePositionAtTicks (inputPoints.data(), inputCount, playStartTicks, rateHz, firstSampleTicks);
}

bool RecordingSessionController::inputSharesOutputClock() const
{
    const auto output = host.getOutputDevice();
    const auto inputType = captureDevice.getTypeName();
    // A shared device type is required in any case; an output without a type name counts as a
    // separate clock.
    if (output.typeName.isEmpty() || output.typeName != inputType)
        return false;
    // Every client of a JACK server runs in the server's cycle, whatever
    // ports it reads or writes; elsewhere one device's input and output do.
    return inputType == jackTypeName || output.deviceName == captureDevice.getDeviceName();
}

void RecordingSessionController::fillDrift (PendingFinalise& take)
{
    // With samples dropped, the file no longer holds every sample the input clock counted, so one
    // pair of rates could not describe it.
    if (take.droppedSamples != 0)
        return;
    // The histories of one clock still part where callbacks run late (xruns
    // under load): what they measure then is the machine, not the clocks.
    if (inputSharesOutputClock())
        return logMessage (logInfo, tag, "drift not corrected: the input and the output run on one clock ("
                                             + captureDevice.getTypeName() + ")");
    const auto* outputHistory = host.getOutputClockHistory();
    if (outputHistory == nullptr)
        return;
    static SampleClockHistory::Points inputPoints, outputPoints;  // message thread only
    const int inputCount = tap.getClockHistory().copyPublished (inputPoints);
    const int outputCount = outputHistory->copyPublished (outputPoints);
    const auto clocks = compareClocksOverSharedSpan (inputPoints.data(), inputCount, outputPoints.data(), outputCount);
    if (! clocks.valid)
    {
        logMessage (logInfo, tag, "drift not corrected: too few clock pairs over the take (input "
                                      + juce::String (clocks.first.pointCount) + ", output "
                                      + juce::String (clocks.second.pointCount) + ")");
        return;
    }

    const double driftPpm = clocks.driftPpm;
    const double sigma = clocks.uncertaintyPpm;
    // The drift must stand clear of its own uncertainty: with a sigma of 10 ppm, 40 ppm is
    // corrected and 25 ppm is not. Beyond the upper limit the figure is not used either. For
    // scale, 50 ppm over ten minutes comes to 30 ms.
    if (std::abs (driftPpm) > 3.0 * sigma && std::abs (driftPpm) <= maxCorrectedDriftPpm)
    {
        // Both measured rates go in together, so that their ratio carries the drift.
        take.captureRate = clocks.first.rate;
        take.playbackRate = clocks.second.rate;
        return;
    }
    logMessage (logInfo, tag, "drift not corrected: " + oneDecimal (driftPpm) + "ppm +/-" + oneDecimal (sigma) + "ppm over "
                                  + oneDecimal (clocks.first.spanSeconds) + "s");
}

} // namespace quorvalen
