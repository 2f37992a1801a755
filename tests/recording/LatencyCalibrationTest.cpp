// The calibration's analysis on a capture made up here: a round trip of a
// known length, callbacks that run late by a random fraction of a block, an
// input clock 50 ppm fast, and a block the input never delivered — what a
// dummy JACK server on a busy machine does to a real measurement.
#include "recording/LatencyCalibrator.h"

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <random>

namespace quorvalen
{
namespace
{
constexpr double rateHz = 48000.0;
constexpr int blockSamples = 256;
constexpr int clickCount = 12;
constexpr int64_t firstClickSample = 24000;
constexpr int64_t clickSpacingSamples = 14400;  // 300 ms

struct CaptureWorld
{
    double roundTripMs;
    double inputDriftPpm;
    int droppedInputBlock;  // the input's block that never arrived (between two clicks); -1: none
};

class SyntheticCalibration : public testing::TestWithParam<CaptureWorld>
{
protected:
    void SetUp() override { formats.registerBasicFormats(); }
    void TearDown() override { folder.deleteRecursively(); }

    double ticksPerSecond = (double) juce::Time::getHighResolutionTicksPerSecond();
    std::mt19937 random { 7 };
    std::uniform_real_distribution<double> lateness { 0.0, 0.3e-3 };  // seconds

    int64_t ticksAt (double seconds) { return (int64_t) ((seconds + lateness (random)) * ticksPerSecond); }

    juce::File folder = test::makeTemporaryFolder ("calibration-analysis-");
    juce::AudioFormatManager formats;
};

TEST_P (SyntheticCalibration, MeasuresTheRoundTripThroughJitterDriftAndADroppedBlock)
{
    const auto world = GetParam();
    CalibrationCapture capture;
    const double start = 1000.0;  // seconds on the tick clock when the output started

    // The output: a block every 256 samples, each callback a little late.
    for (int64_t block = 0; block * blockSamples < 8 * (int64_t) rateHz; ++block)
        capture.outputClock.push_back ({ block * blockSamples, ticksAt (start + block * blockSamples / rateHz) });
    for (int i = 0; i < clickCount; ++i)
    {
        const auto sample = firstClickSample + i * clickSpacingSamples;
        const auto& pair = capture.outputClock[(size_t) (sample / blockSamples)];
        capture.clickSamples.push_back (sample);
        capture.clickTicks.push_back (pair.ticks + (int64_t) ((double) (sample - pair.samplePosition) / rateHz * ticksPerSecond));
    }

    // The input, started 0.2 s after the output, at its own rate; a dropped
    // block loses its stretch of time from the capture.
    const double inputStart = start + 0.2, inputRate = rateHz * (1.0 + world.inputDriftPpm * 1.0e-6);
    const auto inputTimeOf = [&] (int64_t capturedSample)
    {
        const auto block = capturedSample / blockSamples;
        const auto skipped = world.droppedInputBlock >= 0 && block >= world.droppedInputBlock ? blockSamples : 0;
        return inputStart + (double) (capturedSample + skipped) / inputRate;
    };
    const int64_t capturedSamples = 6 * (int64_t) rateHz;
    for (int64_t block = 0; block * blockSamples < capturedSamples; ++block)
        capture.inputClock.push_back ({ block * blockSamples, ticksAt (inputTimeOf (block * blockSamples)) });
    capture.firstSampleTicks = capture.inputClock.front().ticks;

    // Each click lands where its sound reached the input, a sharp edge and a decay.
    juce::AudioBuffer<float> audio (1, (int) capturedSamples);
    audio.clear();
    for (int i = 0; i < clickCount; ++i)
    {
        const double heardAt = start + (double) capture.clickSamples[(size_t) i] / rateHz + world.roundTripMs / 1000.0;
        const auto skipped = world.droppedInputBlock >= 0 && heardAt >= inputTimeOf (world.droppedInputBlock * (int64_t) blockSamples)
                               ? blockSamples : 0;
        const auto at = (int64_t) std::llround ((heardAt - inputStart) * inputRate) - skipped;
        if (at < 0 || at + 480 >= capturedSamples)
            continue;
        for (int k = 0; k < 480; ++k)
            audio.setSample (0, (int) at + k, 0.8f * std::exp (-k / 60.0f) * (k % 2 == 0 ? 1.0f : -1.0f));
    }
    capture.file = folder.getChildFile ("capture.wav");
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (new juce::FileOutputStream (capture.file), rateHz, 1, 24, {}, 0));
        ASSERT_NE (writer, nullptr);
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()));
    }

    const auto result = analyseCalibrationCapture (capture, formats);
    ASSERT_TRUE (result.ok) << result.error;
    EXPECT_NEAR (result.roundTripMs, world.roundTripMs, 0.1);
    EXPECT_GE (result.clicksDetected, 10);
}

INSTANTIATE_TEST_SUITE_P (Worlds, SyntheticCalibration,
                          testing::Values (CaptureWorld { 20.0, 0.0, -1 }, CaptureWorld { 20.0, 50.0, 400 },
                                           CaptureWorld { 400.0, -50.0, 900 }, CaptureWorld { 137.3, 50.0, 650 }));
} // namespace
} // namespace quorvalen
