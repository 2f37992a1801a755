#include "recording/RecordingSessionController.h"

#include "engine/JackTestSupport.h"
#include "recording/CaptureFifo.h"
#include "recording/ClockRateEstimate.h"
#include "recording/FakeRecordSessionHost.h"
#include "recording/RecordingWriter.h"
#include "recording/TakeFinaliseJob.h"
#include "support/AudioFixtures.h"
#include "support/BackendProcess.h"
#include "support/FileSizeLimit.h"
#include "support/MessageLoopWait.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace quorvalen::test
{
namespace
{
/** A record session on the run's JACK server, recording the dummy driver's
    two silent capture ports ("system"), against a host without an engine. */
class RecordSessionOnJack : public testing::Test
{
protected:
    void SetUp() override
    {
        if (BackendProcess::jackServerName().empty())
            GTEST_SKIP() << "no JACK server configured for this run";
        controller.onStateChanged = [this] { ++notifications; };
        controller.onTakeFinished = [this] (PendingFinalise take) { takes.push_back (std::move (take)); };
        sessionId = controller.openSession (folder.getChildFile ("recordings"), "JACK", "system");
        ASSERT_EQ (controller.getState().status, RecordStatus::idle) << controller.getState().error;
        ASSERT_TRUE (runMessageLoopUntil ([this] { return controller.getTap().getCallbackCount() > 2; }));
    }

    void TearDown() override
    {
        controller.closeSession (sessionId);
        for (auto& take : takes)
            if (take.writer != nullptr)
                take.writer->abandon();
        folder.deleteRecursively();
    }

    bool channelsBecome (int count)
    {
        return runMessageLoopUntil ([&] { return controller.getState().channelCount == count; });
    }

    bool waitForCapturedSamples (int64_t samples)
    {
        return runMessageLoopUntil ([&] { return controller.getTap().getSamplesWritten() >= samples; });
    }

    juce::ScopedJuceInitialiser_GUI juce;
    FakeRecordSessionHost host;
    RecordingSessionController controller { host };
    juce::File folder = makeTemporaryFolder ("record-session-");
    juce::String sessionId;
    int notifications = 0;
    std::vector<PendingFinalise> takes;
};

TEST_F (RecordSessionOnJack, OpensTheInputWithItsSettingsAndClampsWhatItIsToldToKeep)
{
    // Both capture ports: at once on a quiet machine, or once the server's
    // late cycles have made the connections the open asked for.
    EXPECT_TRUE (channelsBecome (2)) << "channels " << controller.getState().channelCount;
    auto state = controller.getState();
    ASSERT_TRUE (state.device.has_value());
    EXPECT_EQ (state.device->typeName, "JACK");
    EXPECT_EQ (state.channelCount, 2);
    EXPECT_EQ (state.backingTrackIds, juce::StringArray ({ "t1", "t3" }));  // audible tracks, in order
    EXPECT_TRUE (host.loopSuspended);
    EXPECT_NEAR (state.latencyMs, state.device->inputLatencyMs + host.outputLatencyMs, 1e-9);

    EXPECT_TRUE (controller.setCountInBars (sessionId, 5));
    EXPECT_TRUE (controller.setInputGain (sessionId, 30.0));
    EXPECT_FALSE (controller.setCalibration (sessionId, 601.0));
    EXPECT_TRUE (controller.setCalibration (sessionId, 12.5));
    EXPECT_TRUE (controller.setBackingTracks (sessionId, { "t3", "gone", "t3", "t2" }));
    EXPECT_TRUE (controller.setBackingGain (sessionId, 3.0));
    EXPECT_TRUE (controller.selectChannels (sessionId, 3, 2));
    EXPECT_FALSE (controller.setRecordingMode (sessionId, "loud"));
    EXPECT_FALSE (controller.setCountInBars ("rec-other", 1));

    state = controller.getState();
    EXPECT_EQ (state.countInBars, 1);
    EXPECT_EQ (state.inputGainDb, 24.0);
    EXPECT_NEAR (RecordingSessionController::tapGainForDb (24.0), 15.85f, 0.01f);
    EXPECT_EQ (RecordingSessionController::tapGainForDb (-100.0), 0.0f);
    EXPECT_EQ (state.latencyMs, 12.5);
    EXPECT_EQ (state.backingTrackIds, juce::StringArray ({ "t3", "t2" }));
    EXPECT_EQ (host.lastAudibility.size(), 3u);
    EXPECT_FALSE (host.lastAudibility[0].audible);  // t1 left out
    EXPECT_EQ (host.backingGain, 1.0f);
    EXPECT_EQ (state.firstChannel, 0);
    EXPECT_EQ (state.channelCount, 2);
    EXPECT_EQ (controller.getTap().getChannelWord(), 2);
    EXPECT_TRUE (controller.selectChannels (sessionId, 1, 2));
    EXPECT_EQ (controller.getState().firstChannel, 0);
    EXPECT_TRUE (controller.selectChannels (sessionId, 1, 1));
    EXPECT_EQ (controller.getTap().getChannelWord(), (1 << 8) | 1);

    EXPECT_TRUE (controller.setCalibration (sessionId, std::nullopt));
    EXPECT_NE (controller.getState().latencyMs, 12.5);
}

// JACK connects the ports of an input as the server's cycles come round, and
// any other client may connect or disconnect them: the session's channels
// follow the inputs that are active while no take runs, and a selection the
// frontend made is clamped to them and comes back whole with them.
TEST_F (RecordSessionOnJack, TheChannelsFollowTheInputsThatAnotherClientDisconnectsAndConnects)
{
    FakeJackInput feed (FakeJackOutput::uniqueName ("patched"), 256);
    ASSERT_TRUE (feed.isOpen());
    ASSERT_TRUE (controller.selectInput (sessionId, "JACK", feed.name()));
    ASSERT_TRUE (channelsBecome (2));

    const auto fed = feed.disconnect (1);
    ASSERT_EQ (fed.size(), 1u);
    EXPECT_TRUE (channelsBecome (1)) << "the second input went, the session kept it";
    EXPECT_EQ (controller.getTap().getChannelWord(), 1);
    ASSERT_TRUE (feed.reconnect (1, fed));
    EXPECT_TRUE (channelsBecome (2)) << "the second input came back, the session left it out";
    EXPECT_EQ (controller.getTap().getChannelWord(), 2);

    // The frontend's choice of the second channel alone.
    ASSERT_TRUE (controller.selectChannels (sessionId, 1, 1));
    EXPECT_EQ (controller.getState().firstChannel, 1);
    ASSERT_EQ (feed.disconnect (1).size(), 1u);
    EXPECT_TRUE (runMessageLoopUntil ([&] { return controller.getState().firstChannel == 0; }));
    EXPECT_EQ (controller.getState().channelCount, 1);
    ASSERT_TRUE (feed.reconnect (1, fed));
    EXPECT_TRUE (runMessageLoopUntil ([&] { return controller.getState().firstChannel == 1; }));
    EXPECT_EQ (controller.getState().channelCount, 1);
    EXPECT_EQ (controller.getTap().getChannelWord(), (1 << 8) | 1);
}

TEST_F (RecordSessionOnJack, TheWindowFollowsTheSelectionAndFallsBackToThePlayhead)
{
    host.positionMs = 2500.0;
    host.selection = RecordSessionHost::Selection { 1000.0, 5000.0 };
    ASSERT_TRUE (controller.setWindowMode (sessionId, "selection"));
    auto state = controller.getState();
    EXPECT_EQ (state.anchorMs, 1000.0);
    ASSERT_TRUE (state.windowEndMs.has_value());
    EXPECT_EQ (*state.windowEndMs, 5000.0);
    EXPECT_TRUE (state.hasSelection);

    host.selection.reset();
    ASSERT_TRUE (controller.setWindowMode (sessionId, "selection"));
    state = controller.getState();
    EXPECT_EQ (state.windowMode, "playhead");
    EXPECT_EQ (state.anchorMs, 2500.0);
    EXPECT_FALSE (state.windowEndMs.has_value());

    ASSERT_TRUE (controller.setWindowMode (sessionId, "start"));
    EXPECT_EQ (controller.getState().anchorMs, 0.0);
    EXPECT_FALSE (controller.setWindowMode (sessionId, "end"));
}

TEST_F (RecordSessionOnJack, ASilentTakeEndsAsSilentInputAndIsStillHandedOnWithWhatItCaptured)
{
    ASSERT_TRUE (controller.startTake (sessionId, "capture-silent", "Recording 1"));
    EXPECT_EQ (controller.getState().status, RecordStatus::recording);
    EXPECT_TRUE (host.playing);
    EXPECT_FALSE (controller.returnToIdle (sessionId));  // a take is stopped, not dropped
    ASSERT_TRUE (waitForCapturedSamples (4800));
    EXPECT_GT (controller.getState().recordedMs, 99.0);

    ASSERT_TRUE (controller.stopTake (sessionId));
    auto state = controller.getState();
    EXPECT_EQ (state.status, RecordStatus::error);
    EXPECT_EQ (state.errorCode, "silentInput");
    EXPECT_FALSE (host.playing);
    ASSERT_EQ (takes.size(), 1u);
    EXPECT_EQ (takes[0].errorCode, "silentInput");
    EXPECT_EQ (takes[0].takeName, "Recording 1");
    EXPECT_TRUE (takes[0].recordingId.startsWith ("rrec-"));
    ASSERT_NE (takes[0].writer, nullptr);
    EXPECT_TRUE (takes[0].writer->finish());
    // The take has the channels that were connected when it started: on a
    // loaded server the second capture port may not be connected yet.
    EXPECT_GT (juce::File (takes[0].filePath).getSize(), 4800 * takes[0].channelCount * 3);

    EXPECT_TRUE (controller.returnToIdle (sessionId));
    EXPECT_EQ (controller.getState().status, RecordStatus::idle);
}

TEST_F (RecordSessionOnJack, ACountInCapturesItsLastQuarterSecondThenPlaysFromTheAnchor)
{
    ASSERT_TRUE (controller.setCountInBars (sessionId, 1));
    ASSERT_TRUE (controller.startTake (sessionId, "capture-count-in", "Recording 1"));
    auto state = controller.getState();
    EXPECT_EQ (state.status, RecordStatus::countIn);
    EXPECT_EQ (host.countInBeats, 4);
    EXPECT_TRUE (host.metronomeOn);
    ASSERT_TRUE (state.countInBarsRemaining.has_value());
    EXPECT_EQ (*state.countInBarsRemaining, 1);
    EXPECT_EQ (state.recordedMs, 0.0);

    host.countInRemainingMs = 1000.0;
    controller.timerTick();
    const auto callbacks = controller.getTap().getCallbackCount();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return controller.getTap().getCallbackCount() > callbacks + 4; }));
    EXPECT_EQ (controller.getTap().getSamplesWritten(), 0);

    host.countInRemainingMs = 200.0;
    controller.timerTick();
    ASSERT_TRUE (waitForCapturedSamples (256));
    EXPECT_FALSE (host.playing);

    host.countInRemainingMs = 0.0;
    controller.timerTick();
    EXPECT_EQ (controller.getState().status, RecordStatus::recording);
    EXPECT_TRUE (host.playing);
    EXPECT_FALSE (host.metronomeOn);

    ASSERT_TRUE (controller.stopTake (sessionId));
    EXPECT_EQ (takes.size(), 1u);
}

TEST_F (RecordSessionOnJack, StoppingACountInAbandonsItsFileAndAFailedStartLeavesNoFile)
{
    ASSERT_TRUE (controller.setCountInBars (sessionId, 1));
    ASSERT_TRUE (controller.startTake (sessionId, "capture-cancelled", "Recording 1"));
    ASSERT_TRUE (controller.stopTake (sessionId));
    EXPECT_EQ (controller.getState().status, RecordStatus::idle);
    EXPECT_TRUE (takes.empty());

    ASSERT_TRUE (controller.setCountInBars (sessionId, 0));
    host.playStarts = false;
    EXPECT_FALSE (controller.startTake (sessionId, "capture-refused", "Recording 1"));
    const auto state = controller.getState();
    EXPECT_EQ (state.status, RecordStatus::error);
    EXPECT_EQ (state.errorCode, "transportFailed");
    EXPECT_EQ (folder.getChildFile ("recordings").findChildFiles (juce::File::findFiles, false).size(), 0);
}

// Without the output's clock line (this host keeps no output history), the
// play start is placed on the input's clock from the input's own block at or
// before it. The start is put exactly on a block's ticks, some 20 ms into the
// capture: the skew is then that block's first sample whenever the device's
// callbacks ran, where "20 ms after the first block's ticks" would be off by
// as much as any callback between them ran later than the first.
TEST_F (RecordSessionOnJack, ATakeIsTrimmedByLatencyAndSkewAndFramedInBeats)
{
    enum class Offset
    {
        trimmed,
        keptAsPreRoll
    };
    struct Case
    {
        const char* name;
        std::optional<RecordSessionHost::Selection> selection;
        juce::String windowMode;
        double playheadMs;
        Offset offset;
        std::optional<int> expectedBeats;
    };
    // 120 bpm: a beat is 500 ms; about 20 ms of skew plus 5 ms of calibrated latency.
    const Case cases[] = {
        { "a selection of exactly eight beats", RecordSessionHost::Selection { 10000.0, 14000.0 }, "selection", 0.0, Offset::trimmed, 8 },
        { "from the playhead at 10 s", std::nullopt, "playhead", 10000.0, Offset::keptAsPreRoll, std::nullopt },
        { "from the start", std::nullopt, "start", 0.0, Offset::trimmed, std::nullopt },
    };
    constexpr double skewMs = 20.0;
    ASSERT_TRUE (controller.setCalibration (sessionId, 5.0));
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host.selection = c.selection;
        host.positionMs = c.playheadMs;
        ASSERT_TRUE (controller.setWindowMode (sessionId, c.windowMode));
        ASSERT_TRUE (controller.startTake (sessionId, juce::String ("capture-") + juce::String (takes.size()), "Recording 1"));

        // The first block that starts at least skewMs into the capture.
        const double rateHz = controller.getState().device->sampleRate;
        const auto skewSamples = (int64_t) std::ceil (skewMs * rateHz / 1000.0);
        SampleClockHistory::Points input;
        SampleClockHistory::Point start;
        ASSERT_TRUE (runMessageLoopUntil ([&]
        {
            const int count = controller.getTap().getClockHistory().copyPublished (input);
            for (int i = 0; i < count; ++i)
                if (input[(size_t) i].samplePosition >= skewSamples)
                {
                    start = input[(size_t) i];
                    return true;
                }
            return false;
        }));
        host.playStartTicks = start.ticks;
        ASSERT_TRUE (controller.stopTake (sessionId));
        ASSERT_FALSE (takes.empty());
        const auto& take = takes.back();
        ASSERT_EQ (take.sampleRate, rateHz);

        const double offsetMs = 5.0 + (double) start.samplePosition * 1000.0 / rateHz;
        ASSERT_LT (offsetMs, RecordingSessionController::maxPreRollMs) << "a block that long leaves no pre-roll to check";
        const bool kept = c.offset == Offset::keptAsPreRoll;
        EXPECT_NEAR (take.headTrimMs, kept ? 0.0 : offsetMs, 1e-6);
        EXPECT_NEAR (take.preRollMs, kept ? offsetMs : 0.0, 1e-6);
        EXPECT_EQ (take.latencyMs, 5.0);
        EXPECT_EQ (take.lengthBeats, c.expectedBeats);
        if (c.expectedBeats)
            EXPECT_EQ (take.exactLengthMs, *c.expectedBeats * 500.0);
        EXPECT_TRUE (controller.returnToIdle (sessionId));
    }
}

TEST_F (RecordSessionOnJack, ATakeInASelectionEndsOnceThePlayheadPassesItsEndAndTheLatency)
{
    host.selection = RecordSessionHost::Selection { 0.0, 1000.0 };
    host.pluginLatencyMs = 5.0;
    ASSERT_TRUE (controller.setWindowMode (sessionId, "selection"));
    ASSERT_TRUE (controller.setCalibration (sessionId, 10.0));
    ASSERT_TRUE (controller.startTake (sessionId, "capture-window", "Recording 1"));

    host.positionMs = 1014.0;  // the window's end, but not what is still on its way round
    controller.timerTick();
    EXPECT_EQ (controller.getState().status, RecordStatus::recording);
    EXPECT_TRUE (takes.empty());

    host.positionMs = 1015.0;
    controller.timerTick();
    EXPECT_NE (controller.getState().status, RecordStatus::recording);
    ASSERT_EQ (takes.size(), 1u);
    EXPECT_FALSE (host.playing);
}

TEST_F (RecordSessionOnJack, BlocksADiskCouldNotTakeAreCountedShownAndKeepTheClockUncorrected)
{
    ASSERT_TRUE (controller.startTake (sessionId, "capture-slow-disk", "Recording 1"));
    ASSERT_TRUE (waitForCapturedSamples (1024));
    // A disk that stopped keeping up: the FIFO in front of it fills and stays full.
    controller.getTap().setWriterFifo (std::make_shared<CaptureFifo> (2, 16));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return controller.getState().droppedSamples >= 1024; }));
    ASSERT_TRUE (controller.stopTake (sessionId));
    ASSERT_EQ (takes.size(), 1u);
    EXPECT_GE (takes[0].droppedSamples, 1024);
    EXPECT_EQ (takes[0].captureRate, takes[0].sampleRate);  // no drift correction from a broken clock history
    EXPECT_EQ (takes[0].playbackRate, takes[0].sampleRate);
}

TEST_F (RecordSessionOnJack, ATakeRunningWhenTheControllerGoesIsKeptAsCaptured)
{
    juce::File capture;
    {
        FakeRecordSessionHost otherHost;
        RecordingSessionController going (otherHost);
        const auto id = going.openSession (folder.getChildFile ("shut-down"), "JACK", "system");
        ASSERT_TRUE (runMessageLoopUntil ([&] { return going.getTap().getCallbackCount() > 2; }));
        ASSERT_TRUE (going.startTake (id, "capture-at-exit", "Recording 1"));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return going.getTap().getSamplesWritten() >= 4800; }));
        capture = folder.getChildFile ("shut-down").getChildFile ("capture-at-exit.wav");
    }
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (capture));
    ASSERT_NE (reader, nullptr) << capture.getFullPathName();
    EXPECT_GE (reader->lengthInSamples, 4800);
}

TEST_F (RecordSessionOnJack, ALostInputEndsTheTakeAndHandsOnWhatWasCaptured)
{
    ASSERT_TRUE (controller.startTake (sessionId, "capture-lost", "Recording 1"));
    ASSERT_TRUE (waitForCapturedSamples (2048));
    controller.getTap().audioDeviceError ("the server went away");
    controller.getTap().audioDeviceStopped();
    controller.timerTick();
    const auto state = controller.getState();
    EXPECT_EQ (state.status, RecordStatus::error);
    EXPECT_EQ (state.errorCode, "deviceLost");
    EXPECT_EQ (state.error, "the server went away");
    ASSERT_EQ (takes.size(), 1u);
    EXPECT_EQ (takes[0].errorCode, "deviceLost");
    ASSERT_NE (takes[0].writer, nullptr);
    EXPECT_TRUE (takes[0].writer->finish());
    EXPECT_TRUE (juce::File (takes[0].filePath).existsAsFile());
}

TEST_F (RecordSessionOnJack, MonitoringComesBackAfterAReviewAndTheCalibrationsLoanBlocksTakes)
{
    ASSERT_TRUE (controller.setMonitorEnabled (sessionId, true));
    EXPECT_TRUE (host.monitor.isActive());

    ASSERT_TRUE (controller.startTake (sessionId, "capture-review", "Recording 1"));
    ASSERT_TRUE (controller.stopTake (sessionId));
    ASSERT_EQ (takes.size(), 1u);
    controller.enterReview (sessionId, takes[0].recordingId);  // as the finaliser would
    EXPECT_EQ (controller.getState().status, RecordStatus::review);
    EXPECT_FALSE (host.monitor.isActive());
    ASSERT_TRUE (controller.returnToIdle (sessionId));
    EXPECT_TRUE (host.monitor.isActive());

    ASSERT_NE (controller.borrowInputForCalibration(), nullptr);
    EXPECT_EQ (controller.borrowInputForCalibration(), nullptr);
    EXPECT_FALSE (controller.startTake (sessionId, "capture-during-calibration", "Recording 2"));
    EXPECT_FALSE (controller.selectInput (sessionId, "JACK", "system"));
    controller.returnInputFromCalibration();
    EXPECT_TRUE (controller.startTake (sessionId, "capture-after-calibration", "Recording 2"));
    EXPECT_TRUE (controller.stopTake (sessionId));
}

TEST_F (RecordSessionOnJack, ATakeStartedFromTheReviewHearsTheMonitorAgain)
{
    ASSERT_TRUE (controller.setMonitorEnabled (sessionId, true));
    ASSERT_TRUE (controller.startTake (sessionId, "capture-first", "Recording 1"));
    ASSERT_TRUE (controller.stopTake (sessionId));
    ASSERT_EQ (takes.size(), 1u);
    controller.enterReview (sessionId, takes[0].recordingId);
    ASSERT_FALSE (host.monitor.isActive());

    ASSERT_TRUE (controller.startTake (sessionId, "capture-second", "Recording 2"));
    EXPECT_EQ (controller.getState().status, RecordStatus::recording);
    EXPECT_TRUE (host.monitor.isActive());
    EXPECT_TRUE (controller.stopTake (sessionId));
}

// The dummy server's input and the output's history are one clock: the
// output's pairs during the take are the input's own. Before the take the
// output ran on (here 1600 ppm fast, as a stretch of late callbacks under
// load makes it look): only the time both histories share is compared, and
// the take is not resampled.
TEST_F (RecordSessionOnJack, ATakeOnTheOutputsOwnClockReportsNoDriftWhateverCameBefore)
{
    ASSERT_TRUE (controller.startTake (sessionId, "capture-one-clock", "Recording 1"));
    SampleClockHistory::Points input;
    // Seconds of the input's pairs: its own line is then certain to well
    // under the 1600 ppm the output's earlier stretch would put between them.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return controller.getTap().getClockHistory().copyPublished (input) >= 1000; }, 30000));
    const int count = controller.getTap().getClockHistory().copyPublished (input);

    // The dummy driver's clock against the tick clock: off its nominal rate
    // by as much as the machine is busy.
    const auto inputLine = estimateClockRate (input.data(), count);
    ASSERT_TRUE (inputLine.valid);
    const auto ticksPerSecond = (double) juce::Time::getHighResolutionTicksPerSecond();
    constexpr int earlierPairs = 3000;  // most of the output's history, as after a long session
    constexpr double earlierSeconds = 60.0;
    const double earlierRateHz = inputLine.rate * (1.0 + 1.6e-3);
    const auto firstTicks = input[0].ticks - (int64_t) (earlierSeconds * ticksPerSecond);
    for (int i = 0; i < earlierPairs; ++i)
    {
        const double seconds = earlierSeconds * i / earlierPairs;
        host.outputClock.add ((int64_t) (seconds * earlierRateHz), firstTicks + (int64_t) (seconds * ticksPerSecond));
    }
    const auto offset = (int64_t) (earlierSeconds * earlierRateHz) - input[0].samplePosition;
    for (int i = 0; i < count; ++i)
        host.outputClock.add (input[(size_t) i].samplePosition + offset, input[(size_t) i].ticks);

    ASSERT_TRUE (controller.stopTake (sessionId));
    ASSERT_EQ (takes.size(), 1u);
    EXPECT_EQ (takes[0].captureRate, takes[0].sampleRate) << "resampled from " << takes[0].captureRate << " to " << takes[0].playbackRate;
    EXPECT_EQ (takes[0].playbackRate, takes[0].sampleRate);
}

// Under load a JACK server misses cycles, and the histories of its one clock
// part: the output's pairs then run (here) 1800 ppm fast against the
// input's. Input and output of one server, or of one device, share their
// clock, so the take is never resampled for it; an output on another device
// parted as far is another clock, and the take is, where the parting stands
// out of the histories' scatter (a busy machine scatters them more).
TEST_F (RecordSessionOnJack, ATakeIsResampledOnlyWhenTheOutputRunsOnAnotherDevicesClock)
{
    struct Row
    {
        const char* typeName;
        const char* deviceName;
        bool anotherClock;
    };
    for (const auto& row : { Row { "JACK", "system", false }, Row { "JACK", "another-client", false },
                             Row { "ALSA", "system", true } })
    {
        SCOPED_TRACE (juce::String (row.typeName) + " " + row.deviceName);
        host.outputDevice = { row.typeName, row.deviceName };
        host.outputClock.reset();
        takes.clear();
        ASSERT_TRUE (controller.startTake (sessionId, "capture-parted-clocks", "Recording 1"));
        SampleClockHistory::Points input;
        ASSERT_TRUE (runMessageLoopUntil ([&] { return controller.getTap().getClockHistory().copyPublished (input) >= 400; }, 30000));
        const int count = controller.getTap().getClockHistory().copyPublished (input);
        for (int i = 0; i < count; ++i)
            host.outputClock.add ((int64_t) std::llround ((double) input[(size_t) i].samplePosition * 1.0018), input[(size_t) i].ticks);

        ASSERT_TRUE (controller.stopTake (sessionId));
        ASSERT_EQ (takes.size(), 1u);
        SampleClockHistory::Points output;
        const int inputCount = controller.getTap().getClockHistory().copyPublished (input);
        const int outputCount = host.outputClock.copyPublished (output);
        const auto clocks = compareClocksOverSharedSpan (input.data(), inputCount, output.data(), outputCount);
        const bool standsOut = clocks.valid && std::abs (clocks.driftPpm) > 3.0 * clocks.uncertaintyPpm;
        EXPECT_EQ (takes[0].captureRate != takes[0].playbackRate, row.anotherClock && standsOut)
            << takes[0].captureRate << " against " << takes[0].playbackRate << "; measured " << clocks.driftPpm << " +/- "
            << clocks.uncertaintyPpm << " ppm";
        if (takes[0].writer != nullptr)
            takes[0].writer->abandon();
    }
}

// A disk that fills during a take (a file size limit here): the session
// reports it at once, and what reached the capture is finished and offered
// for review with the take's error.
TEST_F (RecordSessionOnJack, ADiskThatFillsEndsTheTakeAtOnceAndWhatReachedItIsOfferedForReview)
{
    ASSERT_TRUE (controller.startTake (sessionId, "capture-full-disk", "Recording 1"));
    ASSERT_TRUE (waitForCapturedSamples (9600));
    const auto capture = folder.getChildFile ("recordings").getChildFile ("capture-full-disk.wav");
    {
        test::FileSizeLimit limit ((rlim_t) capture.getSize() + 64 * 1024);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return controller.getState().status != RecordStatus::recording; }))
            << "the take went on recording into a file that could not grow";
    }
    const auto state = controller.getState();
    EXPECT_EQ (state.status, RecordStatus::error);
    EXPECT_TRUE (state.errorCode == "writeFailed" || state.errorCode == "diskFull") << state.errorCode;
    EXPECT_FALSE (state.error.isEmpty());
    EXPECT_FALSE (host.playing);
    ASSERT_EQ (takes.size(), 1u);
    EXPECT_EQ (takes[0].errorCode, state.errorCode);

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto somePeaks = [] (const juce::File&) { return std::optional<TakePeaksSummary> (TakePeaksSummary { "peaks", 500, 1, 500.0 }); };
    const auto headTrimMs = takes[0].headTrimMs;
    // The take is what reached the file (nothing more can): the writer's
    // header counted blocks the disk refused.
    constexpr int frameBytes = 2 * 3, headerBytes = 80;
    const auto capturedMs = (double) ((capture.getSize() - headerBytes) / frameBytes) * 1000.0 / 48000.0;
    const auto outcome = finaliseRecordedTake (std::move (takes[0]), folder.getChildFile ("recordings"), formats, somePeaks, {});
    ASSERT_TRUE (outcome.take.has_value()) << outcome.error;
    EXPECT_EQ (outcome.take->errorCode, state.errorCode);
    EXPECT_GT (outcome.take->durationMs, 100.0);
    EXPECT_NEAR (outcome.take->durationMs, capturedMs - headTrimMs, 1.0);
    EXPECT_TRUE (juce::File (outcome.take->form.filePath).existsAsFile());
    EXPECT_FALSE (capture.exists());
    takes.clear();
}
/** A small tmpfs over a folder while it lives, where the system lets this
    process mount one (root with CAP_SYS_ADMIN). */
class SmallTmpfs
{
public:
    SmallTmpfs (const juce::File& folder, const char* size) : where (folder)
    {
        mounted = folder.createDirectory().wasOk()
                  && ::mount ("tmpfs", folder.getFullPathName().toRawUTF8(), "tmpfs", 0, (juce::String ("size=") + size).toRawUTF8()) == 0;
    }

    ~SmallTmpfs()
    {
        if (mounted)
            ::umount2 (where.getFullPathName().toRawUTF8(), MNT_DETACH);
    }

    bool isMounted() const noexcept { return mounted; }

    /** Takes every byte the tmpfs has left. */
    void fill() const
    {
        const int fd = ::open (where.getChildFile ("filler").getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE (fd, 0);
        for (const size_t chunkBytes : { (size_t) 1 << 20, (size_t) 4096, (size_t) 1 })
        {
            const std::vector<char> chunk (chunkBytes, 1);
            while (::write (fd, chunk.data(), chunk.size()) == (ssize_t) chunk.size())
            {
            }
        }
        ::close (fd);
    }

    void empty() const { where.getChildFile ("filler").deleteFile(); }

private:
    juce::File where;
    bool mounted = false;
};

// The take's own disk fills while it records, wherever in the writer's
// course: each of 20 takes ends at once and what was captured is offered
// for review, read back from the capture whatever its header came to.
TEST_F (RecordSessionOnJack, ATakeWhoseDiskFillsIsOfferedWhatWasCapturedInEveryRun)
{
    const auto recordings = folder.getChildFile ("recordings");
    // Room for a one-second window's take beside the space the writer keeps free.
    SmallTmpfs disk (recordings, "40m");
    if (! disk.isMounted())
        GTEST_SKIP() << "no tmpfs could be mounted here: " << std::strerror (errno);
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto somePeaks = [] (const juce::File&) { return std::optional<TakePeaksSummary> (TakePeaksSummary { "peaks", 500, 1, 500.0 }); };
    host.selection = RecordSessionHost::Selection { 0.0, 1000.0 };  // the playhead stays at 0: the window never ends the take
    ASSERT_TRUE (controller.setWindowMode (sessionId, "selection"));

    for (int run = 0; run < 20; ++run)
    {
        SCOPED_TRACE ("run " + std::to_string (run));
        takes.clear();
        ASSERT_TRUE (controller.startTake (sessionId, "capture-" + juce::String (run), "Recording 1"));
        // Into the take by a different length each time, so the disk fills
        // at another point of the writer's buffer and header updates.
        ASSERT_TRUE (waitForCapturedSamples (2400 + 1733 * run));
        disk.fill();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return controller.getState().status != RecordStatus::recording; }))
            << "the take went on recording into a full disk";
        ASSERT_EQ (takes.size(), 1u);
        const auto outcome = finaliseRecordedTake (std::move (takes[0]), recordings, formats, somePeaks, {});
        ASSERT_TRUE (outcome.take.has_value()) << outcome.error;
        EXPECT_GT (outcome.take->durationMs, 0.0);
        const juce::File offered (outcome.take->form.filePath);
        EXPECT_TRUE (offered.existsAsFile());
        EXPECT_GT (test::readAudioFile (offered).getNumSamples(), 0);
        offered.deleteFile();
        disk.empty();
        ASSERT_TRUE (controller.returnToIdle (sessionId));
    }
}
} // namespace

} // namespace quorvalen::test
