/*
 * Measures the output-to-input delay by recording the engine's own clicks and comparing when they
 * were played with when they were heard. On the message thread, `start` opens a writer and
 * attaches it to the input tap, the poll timer watches the clicks, and `finishCapture` gathers the
 * file, the click times and both device clocks into one capture. A pool job then finds the onsets,
 * puts them and the clicks on the shared tick clock, and looks for the delay that explains the
 * most of them. The generation counter links the two halves: a result is delivered only if the
 * counter still has the value it had when the job was made.
 */
#include "recording/LatencyCalibrator.h"

#include "core/Logger.h"
#include "core/LongJobs.h"
#include "core/OwnedTemporaries.h"
#include "core/PoolJob.h"
#include "engine/CalibrationClickSource.h"
#include "recording/CalibrationReadings.h"
#include "recording/CaptureDevice.h"
#include "recording/ClockRateEstimate.h"
#include "recording/InputCaptureTap.h"
#include "recording/RecordingWriter.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>

namespace quorvalen
{
namespace
{
constexpr const char* tag = "recording";
constexpr float onsetThreshold = 0.05f;
// Used twice: for how far an onset may lie from a click and still match it, and for how closely
// the readings must agree.
constexpr double agreementToleranceMs = 12.0;
// The upper bound is twice the click interval, so one onset can fit more than one click, which is
// why `bestAlignment` has to count matches. It also stays below `tailMs`, so the capture lasts
// long enough to hear the last click at the longest delay.
constexpr double shortestReadingMs = 1.0, longestReadingMs = 600.0;
constexpr double clockWindowSeconds = 0.5;

double nowMs()
{
    return juce::Time::getMillisecondCounterHiRes();
}

double ticksPerMs()
{
    return (double) juce::Time::getHighResolutionTicksPerSecond() / 1000.0;
}

// Counts the onsets that have a click within the tolerance once the round trip is taken off. With
// a round trip of 110 ms, an onset at 420 ms lands at 310 ms and matches a click at 300 ms. The
// inner loop stops at the first match, so an onset counts once, though two onsets may share a
// click.
int countMatching (const std::vector<double>& onsetsMs, const std::vector<double>& clicksMs, double roundTripMs)
{
    int matching = 0;
    for (auto onset : onsetsMs)
        for (auto click : clicksMs)
            if (std::abs (onset - roundTripMs - click) <= agreementToleranceMs)
            {
                ++matching;
                break;
            }
    return matching;
}

/** The round trip that lines the most onsets up with clicks (the shorter one
    when two line up as many): pairing in order, not with whichever click
    happens to lie closest before an onset. */
std::optional<double> bestAlignment (const std::vector<double>& onsetsMs, const std::vector<double>& clicksMs)
{
    std::optional<double> best;
    int bestMatching = 0;
    for (auto onset : onsetsMs)
        for (auto click : clicksMs)
        {
            // Each onset and click pair proposes a delay, which is then scored against all of
            // them. With clicks at 0, 300 and 600 ms and onsets at 450, 750 and 1050 ms, 150 ms
            // matches two onsets but 450 ms matches three, so 450 ms wins although it is longer
            // than the click interval.
            const double candidate = onset - click;
            if (candidate < shortestReadingMs || candidate > longestReadingMs)
                continue;
            const int matching = countMatching (onsetsMs, clicksMs, candidate);
            if (matching > bestMatching || (matching == bestMatching && best && candidate < *best))
            {
                best = candidate;
                bestMatching = matching;
            }
        }
    return best;
}

// Gives one reading per onset, measured from the click nearest to the onset less the aligned round
// trip. With an alignment of 450 ms, an onset at 755 ms points to 305 ms, takes the click at 300
// ms and reads 455 ms. Onsets that match no click within the tolerance still give a reading, so
// outliers are left to the agreement step.
std::vector<double> readingsAlong (const std::vector<double>& onsetsMs, const std::vector<double>& clicksMs, double roundTripMs)
{
    std::vector<double> readings;
    for (auto onset : onsetsMs)
    {
        const auto nearest = std::min_element (clicksMs.begin(), clicksMs.end(), [&] (double a, double b)
                                               { return std::abs (onset - roundTripMs - a) < std::abs (onset - roundTripMs - b); });
        // `nearest` is the end iterator when there are no clicks; an onset before its click would
        // give a negative delay and is left out.
        if (nearest != clicksMs.end() && onset >= *nearest)
            readings.push_back (onset - *nearest);
    }
    return readings;
}
/** Where a sample of a device's stream was played or heard on the tick
    clock: through the device's line over the pairs within half a second of
    it, so that single callbacks running early or late by a fraction of a
    block average out, while a block the device skipped a little further off
    does not move it; from the nearest pair alone where the line cannot be
    fitted. */
double sampleTimeMs (const std::vector<SampleClockHistory::Point>& clock, int64_t sample, double rate,
                     int64_t fallbackTicks)
{
    // The nearest pair gives a first estimate, which only serves to centre the window for the line
    // fit and to stand in when that fit is not valid.
    const auto pairTimeMs = ticksMsAtSample (clock.data(), (int) clock.size(), sample, rate, fallbackTicks);
    const auto line = estimateClockRateAround (clock.data(), (int) clock.size(), (int64_t) (pairTimeMs * ticksPerMs()),
                                               clockWindowSeconds);
    return line.valid ? ticksOnClockLine (line, (double) sample) / ticksPerMs() : pairTimeMs;
}

/** Half the click interval: two clicks closer than that count as one. */
int onsetWindowSamples (double rate)
{
    // At 48 kHz this is 48000 * 300 * 0.5 / 1000 = 7200 samples, or 150 ms.
    return (int) (rate * LatencyCalibrator::clickIntervalMs * 0.5 / 1000.0);
}

/** Where the onset search finds the onset of the engine's own click, as played. */
double onsetLagOf (const std::vector<float>& click, double rate)
{
    std::vector<float> played (click.size());
    for (size_t i = 0; i < click.size(); ++i)
        played[i] = click[i] * LatencyCalibrator::clickGain;
    // The threshold, spacing and gain must stay the same as in the real search and playback, or
    // the lag found here would not be the one contained in the captured onsets. No onset or no
    // usable rate gives a lag of 0.
    const auto onsets = findCalibrationOnsets (played.data(), (int) played.size(), onsetThreshold, onsetWindowSamples (rate));
    return onsets.empty() || ! (rate > 0.0) ? 0.0 : onsets.front() * 1000.0 / rate;
}

std::vector<double> onsetTimesMs (const CalibrationCapture& capture, const std::vector<int>& onsets, double rate)
{
    std::vector<double> times;
    for (auto onset : onsets)
        times.push_back (sampleTimeMs (capture.inputClock, onset, rate, capture.firstSampleTicks) - capture.onsetLagMs);
    return times;
}

std::vector<double> clickTimesMs (const CalibrationCapture& capture, double rate)
{
    // The output clock is used only if it has pairs and every click has a sample position;
    // otherwise the click's own tick value is converted directly.
    const bool placed = capture.clickSamples.size() == capture.clickTicks.size() && ! capture.outputClock.empty();
    std::vector<double> times;
    for (size_t i = 0; i < capture.clickTicks.size(); ++i)
        times.push_back (placed ? sampleTimeMs (capture.outputClock, capture.clickSamples[i], rate, capture.clickTicks[i])
                                : (double) capture.clickTicks[i] / ticksPerMs());
    return times;
}
} // namespace

CalibrationResult analyseCalibrationCapture (const CalibrationCapture& capture, juce::AudioFormatManager& formats)
{
    CalibrationResult result;
    result.clicksTotal = (int) capture.clickTicks.size();
    const juce::String unreadable = "The calibration capture could not be read back.";

    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (capture.file));
    // The length is also held to the range of an int, because the buffer and the onset search take
    // int sizes.
    if (reader == nullptr || reader->lengthInSamples <= 0 || reader->sampleRate <= 0.0
        || reader->lengthInSamples > std::numeric_limits<int>::max())
    {
        result.error = unreadable;
        return result;
    }

    const int length = (int) reader->lengthInSamples;
    juce::AudioBuffer<float> buffer (1, length);
    if (! reader->read (&buffer, 0, length, 0, true, false))
    {
        result.error = unreadable;
        return result;
    }

    const double rate = reader->sampleRate;
    const int minSpacing = onsetWindowSamples (rate);
    const auto onsets = findCalibrationOnsets (buffer.getReadPointer (0), length, onsetThreshold, minSpacing);
    // Counted before any pairing, so a noise that the search takes for an onset is included.
    result.clicksDetected = (int) onsets.size();
    if (onsets.empty())
    {
        result.error = "The clicks were not heard. Turn the output up, or check that the sound can reach the input you chose.";
        return result;
    }

    const auto onsetsMs = onsetTimesMs (capture, onsets, rate);
    const auto clicksMs = clickTimesMs (capture, rate);
    const auto alignment = bestAlignment (onsetsMs, clicksMs);
    // There is no alignment when no onset lies 1 to 600 ms after a click; that ends in the same
    // error as readings that disagree.
    const auto agreed = alignment ? agreeOnCalibrationReadings (readingsAlong (onsetsMs, clicksMs, *alignment), agreementToleranceMs)
                                  : std::nullopt;
    if (! agreed)
    {
        result.error = "The readings did not agree. Try again somewhere quieter, with the output a little louder.";
        return result;
    }
    result.ok = true;
    result.roundTripMs = *agreed;
    return result;
}

//==============================================================================
LatencyCalibrator::LatencyCalibrator (CalibrationClickSource& clickSource, const SampleClockHistory& outputHistory)
    : clicks (clickSource), outputClock (outputHistory)
{
}

juce::File calibrationCaptureFolder()
{
    return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("Quorvalen").getChildFile ("calibration");
}

void discardCalibrationCapture (const juce::File& capture)
{
    if (capture == juce::File())
        return;
    capture.deleteFile();
    // Only the capture's own folder, and only when nothing else is in it.
    const auto folder = capture.getParentDirectory();
    if (parseOwnedTemporaryName (folder.getFileName()))
        ::rmdir (folder.getFullPathName().toRawUTF8());
}

LatencyCalibrator::~LatencyCalibrator()
{
    cancel();
}

bool LatencyCalibrator::start (CaptureDevice& device, InputCaptureTap& captureTap, int firstChannel,
                               const juce::File& folder, juce::String& errorOut)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (running)
    {
        errorOut = "A calibration is already running";
        return false;
    }
    if (! device.isOpen())
    {
        errorOut = "No audio input is open";
        return false;
    }

    const double deviceRate = device.getCurrentSampleRate();
    const double rate = deviceRate > 0.0 ? deviceRate : 48000.0;
    // The folder is the capture's own, so discarding it later cannot touch another capture. The
    // name must be one that `parseOwnedTemporaryName` accepts, or the folder would be left behind.
    const auto ownFolder = folder.getChildFile (makeOwnedTemporaryName ("capture", {}));
    ownFolder.createDirectory();
    file = ownFolder.getChildFile ("calibration-" + juce::Uuid().toDashedString().toLowerCase() + ".wav");
    writer = std::make_shared<RecordingWriter>();
    // The sample count covers the same 6.3 s as the deadline: 302400 samples at 48 kHz.
    if (! writer->open (file, rate, 1, (juce::int64) (rate * maxCaptureMs / 1000.0), errorOut))
    {
        // Must come before `reset`, which clears `file`.
        discardCalibrationCapture (file);
        reset();
        return false;
    }

    // Moved only once the writer is open, so a start that fails leaves an earlier calibration's
    // pending result deliverable.
    ++generation;
    tap = &captureTap;
    running = true;
    clicksSeen = 0;
    clicksDoneAtMs = 0.0;
    deadlineMs = nowMs() + maxCaptureMs;

    tap->resetCounters();
    tap->setGain (1.0f);
    tap->setMaxSamples (0);
    tap->setChannelSelection (firstChannel, 1);
    // Attached after the gain and channel are set, so that nothing is recorded with the session's
    // settings, and before the clicks are requested, so that the first one is captured.
    tap->setWriterFifo (writer->getFifo());

    clicks.requestStart (clickCount, clickIntervalMs, clickGain);
    timer.startTimer (pollIntervalMs);
    logMessage (logInfo, tag, "latency calibration started at " + juce::String (juce::roundToInt (rate)) + " Hz");
    return true;
}

void LatencyCalibrator::timerTick()
{
    if (! running)
        return;

    // Progress is reported per change, not per click: clicks emitted between two polls share one
    // call.
    const int emitted = clicks.getEmittedCount();
    if (emitted != clicksSeen)
    {
        clicksSeen = emitted;
        if (onProgress)
            onProgress();
    }

    const double now = nowMs();
    // Despite its name this holds the time the capture may end, 700 ms after the poll that found
    // the clicks stopped; 0 means not yet set. If that poll is at 3400 ms, the first poll from
    // 4100 ms on finishes. The deadline ends the capture even if the clicks never stop.
    if (clicksDoneAtMs <= 0.0 && ! clicks.isRunning())
        clicksDoneAtMs = now + tailMs;
    if ((clicksDoneAtMs > 0.0 && now >= clicksDoneAtMs) || now >= deadlineMs)
        finishCapture();
}

void LatencyCalibrator::finishCapture()
{
    timer.stopTimer();
    if (! running)
        return;

    CalibrationCapture capture;
    capture.file = file;
    capture.writer = writer;
    clicks.requestStop();
    if (tap != nullptr)
    {
        // Detached before the tap's first tick and clock pairs are read, so they are taken once
        // the recording has ended.
        tap->detachWriterFifo();
        capture.firstSampleTicks = tap->getFirstSampleTicks();
        SampleClockHistory::Points points;
        const int count = tap->getClockHistory().copyPublished (points);
        capture.inputClock.assign (points.begin(), points.begin() + count);
    }
    // Capped so that the index stays within the click source's limit.
    const int emitted = juce::jmin (clicks.getEmittedCount(), CalibrationClickSource::maxClicks);
    for (int i = 0; i < emitted; ++i)
    {
        capture.clickTicks.push_back (clicks.getClickTime (i));
        capture.clickSamples.push_back (clicks.getClickSample (i));
    }
    {
        SampleClockHistory::Points points;
        const int count = outputClock.copyPublished (points);
        capture.outputClock.assign (points.begin(), points.begin() + count);
    }

    // Uses the click source's own rate, since the click's samples are at that rate and not at the
    // input's.
    capture.onsetLagMs = onsetLagOf (clicks.getClickSamples(), clicks.getSampleRateHz());

    // The capture is still handed on with its error set, because the analysis job is what deletes
    // the file.
    if (capture.firstSampleTicks == 0 || capture.clickTicks.empty())
        capture.error = "Nothing was captured. Check the input is receiving signal.";

    // Runs before the callback, which therefore finds the calibrator idle. The capture holds its
    // own file and writer by now, so clearing the members loses nothing.
    reset();
    if (onCaptureFinished)
        onCaptureFinished (std::move (capture));
}

void LatencyCalibrator::analyseInBackground (CalibrationCapture capture, LongJobs& longJobs, juce::AudioFormatManager& formats,
                                             std::function<void (const CalibrationResult&)> onResult)
{
    JUCE_ASSERT_MESSAGE_THREAD
    PoolJob job;
    job.name = "calibration analysis";
    job.logTag = tag;
    job.failureText = "latency calibration analysis failed";
    // `startedIn` copies the generation now, on the message thread, to be compared with the live
    // one at delivery. The lambda is mutable because it lets go of the writer it owns.
    job.work = [capture = std::move (capture), startedIn = generation, &formats, this,
                onResult = std::move (onResult)] (const JobContext& context) mutable
    {
        // The file has to be finished before it can be read back; the writer is then released
        // before the file is opened and deleted.
        const bool finished = capture.writer != nullptr && capture.writer->finish();
        capture.writer.reset();

        CalibrationResult result;
        if (capture.error.isNotEmpty())
            result.error = capture.error;
        else if (finished)
            result = analyseCalibrationCapture (capture, formats);
        else
            result.error = "Nothing was captured. Check the input is receiving signal.";
        discardCalibrationCapture (capture.file);

        if (result.ok)
            logMessage (logInfo, tag, "latency calibration measured " + juce::String (result.roundTripMs, 1) + "ms from "
                                          + juce::String (result.clicksDetected) + "/" + juce::String (result.clicksTotal) + " bursts");
        else
            logMessage (logWarn, tag, "latency calibration failed: " + result.error);

        // Read on the message thread, where the generation moves: the
        // calibrator is alive there (a recipient of the job).
        context.deliver ([this, result, startedIn, onResult]
                         {
                             if (startedIn == generation && onResult)
                                 onResult (result);
                         });
    };
    longJobs.submit (LongJobKind::recording, std::move (job), JobRecipients (*this));
}

// Ends a capture in progress only. With none running it returns without moving the generation, so
// it does not hold back an analysis already queued.
void LatencyCalibrator::cancel()
{
    if (! running)
        return;
    timer.stopTimer();
    clicks.requestStop();
    if (tap != nullptr)
        tap->detachWriterFifo();
    // The writer gives up the file before it is deleted, and the deletion precedes `reset`, which
    // forgets the path.
    if (writer != nullptr)
        writer->abandon();
    discardCalibrationCapture (file);
    ++generation;
    logMessage (logInfo, tag, "latency calibration cancelled");
    reset();
}

// Leaves the generation alone: `finishCapture` calls this just before the analysis copies the
// number.
void LatencyCalibrator::reset()
{
    running = false;
    clicksSeen = 0;
    clicksDoneAtMs = 0.0;
    deadlineMs = 0.0;
    tap = nullptr;
    writer.reset();
    file = juce::File();
}

} // namespace quorvalen
