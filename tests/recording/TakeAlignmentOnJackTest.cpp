// A take made the way the record window makes it, in this process, on the
// run's JACK server: the engine plays into a loopback client that hands its
// output to the record input 20 ms later. The calibration measures that round
// trip; a take with a one-bar count-in and the metronome as its backing then
// holds the first beat exactly where the head trim says the take begins.
#include "engine/JackEngineFixture.h"
#include "engine/JackTestSupport.h"
#include "engine/MetronomeClick.h"
#include "recording/CaptureDevice.h"
#include "recording/LatencyCalibrator.h"
#include "recording/RecordingWriter.h"
#include "support/BackendOwners.h"

#include <gtest/gtest.h>

namespace quorvalen::test
{
namespace
{
constexpr int loopDelayFrames = 960;  // 20 ms at the server's 48 kHz

template <typename Condition>
bool runLoopUntil (Condition condition, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }
    return true;
}

/** The first sample at or after `from` louder than `threshold`, or -1. */
int64_t firstAbove (const juce::AudioBuffer<float>& take, int64_t from, float threshold)
{
    for (auto k = from; k < take.getNumSamples(); ++k)
        if (std::abs (take.getSample (0, (int) k)) > threshold)
            return k;
    return -1;
}

class TakeAlignmentOnJack : public testing::Test
{
protected:
    void SetUp() override
    {
        if (BackendProcess::jackServerName().empty())
            GTEST_SKIP() << "no JACK server configured for this run";
        ASSERT_TRUE (loop.isOpen());
    }

    void TearDown() override
    {
        if (owners != nullptr)
        {
            owners->recorder.closeSession ({});
            owners->engine.shutdown();
        }
    }

    JackLoopback loop { FakeJackOutput::uniqueName ("align"), loopDelayFrames };
    juce::ThreadPool pool { 2 };
    std::unique_ptr<BackendOwners> owners;
};

TEST_F (TakeAlignmentOnJack, ACountedInTakeStartsOnTheFirstBeatOnceTheMeasuredRoundTripIsTrimmed)
{
    owners = std::make_unique<BackendOwners> ("take-alignment-", pool);
    auto& engine = owners->engine;
    auto& recorder = owners->recorder;
    openOnJackClient (engine, loop.name());
    engine.setBpm (120.0);
    owners->project.setBpm (120.0);
    const double rateHz = engine.getMasterClock().getSampleRateHz();
    ASSERT_EQ (rateHz, 48000.0);

    std::vector<PendingFinalise> takes;
    const auto folder = owners->folder.getChildFile ("recordings");
    const auto sessionId = recorder.openSession (folder, "JACK", loop.name());
    recorder.onTakeFinished = [&takes] (PendingFinalise take) { takes.push_back (std::move (take)); };
    ASSERT_EQ (recorder.getState().status, "idle") << recorder.getState().error;
    ASSERT_TRUE (runLoopUntil ([&] { return recorder.getTap().getCallbackCount() > 4; }, 5000));

    // The round trip, as the calibration measures it (again after a missed server cycle).
    CalibrationResult measured;
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        const auto xrunsBefore = loop.getXruns();
        std::optional<CalibrationCapture> capture;
        owners->calibrator.onCaptureFinished = [&capture] (CalibrationCapture finished) { capture = std::move (finished); };
        auto* device = recorder.borrowInputForCalibration();
        ASSERT_NE (device, nullptr);
        juce::String error;
        ASSERT_TRUE (owners->calibrator.start (*device, recorder.getTap(), 0, owners->folder.getChildFile ("calibration"), error)) << error;
        ASSERT_TRUE (runLoopUntil ([&] { return capture.has_value(); }, 15000));
        recorder.returnInputFromCalibration();
        ASSERT_TRUE (capture->writer->finish());
        measured = analyseCalibrationCapture (*capture, engine.getFormatManager());
        if (loop.getXruns() == xrunsBefore)
            break;
    }
    ASSERT_TRUE (measured.ok) << measured.error;
    EXPECT_NEAR (measured.roundTripMs, loopDelayFrames * 1000.0 / rateHz, 1.0);
    ASSERT_TRUE (recorder.setCalibration (sessionId, measured.roundTripMs));

    // One bar of count-in at 120 bpm, then the metronome's beats from position 0.
    ASSERT_TRUE (recorder.setCountInBars (sessionId, 1));
    ASSERT_TRUE (recorder.setClickEnabled (sessionId, true));

    MetronomeClick reference;
    reference.build (rateHz);
    const auto& click = reference.getClickSamples();
    const float threshold = 1.0e-3f;
    int64_t lead = 0;
    while (lead < (int64_t) click.size() && std::abs (click[(size_t) lead]) <= threshold)
        ++lead;

    // A take during which the server missed a cycle may have lost a block on
    // its way round the loop: such a take is made again.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        const auto xrunsBefore = loop.getXruns();
        ASSERT_TRUE (recorder.startTake (sessionId, "capture-aligned-" + juce::String (attempt), "Recording 1"));
        ASSERT_TRUE (runLoopUntil ([&] { return recorder.getState().status == "recording" && recorder.getState().recordedMs > 1500.0; }, 15000))
            << recorder.getState().status << " " << recorder.getState().error;
        ASSERT_TRUE (recorder.stopTake (sessionId));
        ASSERT_EQ (takes.size(), (size_t) attempt + 1);
        const auto take = takes.back();
        ASSERT_TRUE (recorder.returnToIdle (sessionId) || recorder.getState().status == "finalising");
        EXPECT_EQ (take.errorCode, "") << take.error;
        EXPECT_EQ (take.preRollMs, 0.0);  // a take from the start keeps no lead-in
        ASSERT_TRUE (take.writer->finish());
        if (loop.getXruns() != xrunsBefore)
            continue;

        std::unique_ptr<juce::AudioFormatReader> reader (engine.createReaderFor (juce::File (take.filePath)));
        ASSERT_NE (reader, nullptr);
        juce::AudioBuffer<float> samples (1, (int) reader->lengthInSamples);
        ASSERT_TRUE (reader->read (&samples, 0, samples.getNumSamples(), 0, true, false));

        // Capture begins in the count-in's last quarter second, after its last
        // click: the first sound of the take is the first beat, where the trim
        // ends. Within half a millisecond: the output and the input are two
        // JACK clients, and where in a cycle each is called moves a little
        // between the calibration and the take.
        const auto trimSamples = (int64_t) std::llround (take.headTrimMs * rateHz / 1000.0);
        const auto onset = firstAbove (samples, 0, threshold);
        ASSERT_GE (onset, 0);
        EXPECT_NEAR ((double) (onset - trimSamples), (double) lead, rateHz * 0.0005)
            << "head trim " << take.headTrimMs << " ms, round trip " << measured.roundTripMs << " ms";
        return;
    }
    FAIL() << "every take met a missed server cycle";
}
} // namespace
} // namespace quorvalen::test
