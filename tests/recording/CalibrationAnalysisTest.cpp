// A finished calibration capture is analysed on the recording lane. A cancel
// or a new start while that runs moves the calibrator's generation on: the
// late result belongs to a calibration nobody waits for any more and must not
// reach the frontend as the current one's. The lane is held so the move lands
// while the analysis waits.
#include "engine/CalibrationClickSource.h"
#include "engine/SampleClockHistory.h"
#include "core/LongJobs.h"
#include "recording/LatencyCalibrator.h"
#include "support/MessageLoopWait.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>

#include <atomic>

#include <juce_gui_basics/juce_gui_basics.h>

namespace quorvalen::test
{
namespace
{
enum class WhileHeld
{
    nothing,
    generationMovesOn,  // what a cancel does; a new start moves it the same way
    calibratorGoes,
};

struct HeldAnalysisCase
{
    const char* name;
    WhileHeld whileHeld;
    int deliveries;
};

class CalibrationAnalysis : public testing::TestWithParam<HeldAnalysisCase>
{
};

TEST_P (CalibrationAnalysis, DeliversOnlyTheResultOfTheCurrentCalibration)
{
    // This thread is the message thread before a job posts to it.
    juce::ScopedJuceInitialiser_GUI juce;
    const auto& c = GetParam();
    CalibrationClickSource clicks;
    SampleClockHistory outputClock;
    auto calibrator = std::make_unique<LatencyCalibrator> (clicks, outputClock);
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    LongJobs longJobs (LongJobLaneSizes {});  // one thread a lane: the analysis waits behind the holder
    juce::WaitableEvent release;
    PoolJob holder;
    holder.name = "holder";
    holder.work = [&release] (const JobContext& context)
    {
        while (! release.wait (10) && ! context.stopRequested())
        {
        }
    };
    longJobs.submit (LongJobKind::recording, std::move (holder));

    // A capture that failed needs no file: its analysis only reports the error.
    CalibrationCapture capture;
    capture.error = "Nothing was captured.";
    int deliveries = 0;
    calibrator->analyseInBackground (std::move (capture), longJobs, formats,
                                     [&] (const CalibrationResult& result)
                                     {
                                         ++deliveries;
                                         EXPECT_EQ (result.error, "Nothing was captured.");
                                     });

    if (c.whileHeld == WhileHeld::generationMovesOn)
        calibrator->invalidateGeneration();
    else if (c.whileHeld == WhileHeld::calibratorGoes)
        calibrator.reset();
    release.signal();

    // Queued behind the analysis on the lane's one thread: once it ran, the analysis has ended.
    std::atomic<bool> analysed { false };
    PoolJob marker;
    marker.name = "marker";
    marker.work = [&analysed] (const JobContext&) { analysed = true; };
    longJobs.submit (LongJobKind::recording, std::move (marker));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return analysed.load(); }, 60000));
    // The job posted its delivery before it ended; a message posted now runs after it.
    bool drained = false;
    juce::MessageManager::callAsync ([&] { drained = true; });
    ASSERT_TRUE (runMessageLoopUntil ([&] { return drained; }, 60000));
    EXPECT_EQ (deliveries, c.deliveries);
}

INSTANTIATE_TEST_SUITE_P (Held, CalibrationAnalysis,
                          testing::Values (HeldAnalysisCase { "current", WhileHeld::nothing, 1 },
                                           HeldAnalysisCase { "cancelledMeanwhile", WhileHeld::generationMovesOn, 0 },
                                           HeldAnalysisCase { "calibratorGone", WhileHeld::calibratorGoes, 0 }),
                          rowName);
} // namespace
} // namespace quorvalen::test
