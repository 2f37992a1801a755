// The analysis driver's outcomes apart from accuracy: what it returns for
// files it cannot use or that hold no sound, and how it ends when time runs
// out or it is told to stop.
#include "library/tempo/TempoEstimate.h"
#include "library/tempo/TempoSignals.h"
#include "support/AudioFixtures.h"
#include "support/ParamNames.h"
#include "support/TemporaryFolder.h"
#include "support/TestLog.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
constexpr double rate = 44100.0;

void expectEmpty (const TempoEstimate& estimate)
{
    EXPECT_EQ (estimate.bpm, 0.0);
    EXPECT_EQ (estimate.beatAnchorSec, 0.0);
    EXPECT_TRUE (estimate.beats.empty());
    EXPECT_FALSE (estimate.variableTempo);
    EXPECT_FALSE (estimate.lowConfidence);
}

class TempoEstimateFiles : public testing::Test
{
protected:
    void SetUp() override { formats.registerBasicFormats(); }
    void TearDown() override { folder.deleteRecursively(); }

    juce::File writeMono (const juce::String& name, const std::vector<float>& x)
    {
        juce::AudioBuffer<float> buffer (1, (int) x.size());
        buffer.copyFrom (0, 0, x.data(), (int) x.size());
        const auto file = folder.getChildFile (name);
        test::writeWav (file, buffer, rate);
        return file;
    }

    juce::AudioFormatManager formats;
    juce::File folder = test::makeTemporaryFolder ("quorvalen-tempo-estimate-");
};

TEST_F (TempoEstimateFiles, FindsNothingInWhatItCannotRead)
{
    const auto missing = estimateTempo (folder.getChildFile ("absent.wav"), formats);
    expectEmpty (missing);
    EXPECT_FALSE (missing.timedOut);
    EXPECT_FALSE (missing.cancelled);

    const auto text = folder.getChildFile ("notes.wav");
    ASSERT_TRUE (text.replaceWithText ("not audio"));
    expectEmpty (estimateTempo (text, formats));
}

TEST_F (TempoEstimateFiles, ASignalShorterThanOneHopKeepsTheTrackersStartingTempo)
{
    const auto estimate = estimateTempo (writeMono ("tiny.wav", std::vector<float> (200, 0.1f)), formats);
    EXPECT_EQ (estimate.bpm, 120.0);
    EXPECT_EQ (estimate.beatAnchorSec, 0.0);
    EXPECT_TRUE (estimate.beats.empty());
    EXPECT_FALSE (estimate.lowConfidence);
}

TEST_F (TempoEstimateFiles, ASpentBudgetAbandonsWithOnlyTheTimeOutSet)
{
    test::TestLog log;
    TempoAnalysisOptions options;
    options.budgetSeconds = 0.0;
    const auto estimate = estimateTempo (writeMono ("clicks.wav", test::clickTrack (120.0, 3.0, rate)), formats, options);
    expectEmpty (estimate);
    EXPECT_TRUE (estimate.timedOut);
    EXPECT_FALSE (estimate.cancelled);
    if (log.isOurs())
    {
        EXPECT_EQ (log.count ({ "analysis timed out (decode)", "clicks.wav" }), 1);
    }
}

TEST_F (TempoEstimateFiles, AStopRequestEndsTheAnalysisAtTheNextCheck)
{
    // The decode asks once, the check after the band weighting once more; from
    // the third question on (the tracker's first) the caller wants it to stop.
    test::TestLog log;
    int asked = 0;
    TempoAnalysisOptions options;
    options.stopRequested = [&] { return ++asked >= 3; };
    const auto estimate = estimateTempo (writeMono ("clicks.wav", test::clickTrack (120.0, 6.0, rate)), formats, options);
    expectEmpty (estimate);
    EXPECT_TRUE (estimate.cancelled);
    EXPECT_FALSE (estimate.timedOut) << "a stop is no time-out";
    if (log.isOurs())
    {
        EXPECT_EQ (log.count ({ "analysis stopped (beat tracking)", "clicks.wav" }), 1);
        EXPECT_EQ (log.count ({ "timed out" }), 0);
    }
}

TEST_F (TempoEstimateFiles, ATruncatedDecodeStillGivesATempoButLowConfidence)
{
    // A disk that fails 21 s in: what was read is analysed, and marked.
    const auto file = writeMono ("failing.wav", test::clickTrack (128.0, 22.0, rate));
    test::ScriptedWavFormat::Script script;
    script.failAfterSamples = (juce::int64) (21.0 * rate);
    juce::AudioFormatManager failing;
    failing.registerFormat (new test::ScriptedWavFormat (script), true);

    const auto estimate = estimateTempo (file, failing);
    EXPECT_NEAR (estimate.bpm, 128.0, 0.05);
    EXPECT_TRUE (estimate.lowConfidence);
    EXPECT_FALSE (estimate.beats.empty());
}

/** A click track at 120 BPM scaled by clickGain (none at 0), over hiss of
    noiseRms and a constant offset. */
struct QuietCase
{
    const char* name;
    float clickGain;
    float noiseRms;
    float offset;
    double expectedBpm;  // 0: no tempo
};

class QuietFiles : public TempoEstimateFiles, public testing::WithParamInterface<QuietCase>
{
};

TEST_P (QuietFiles, GetATempoOnlyWhenThereIsSoundToTrack)
{
    const auto& row = GetParam();
    constexpr double seconds = 8.0;
    auto x = row.clickGain > 0.0f ? test::clickTrack (120.0, seconds, rate) : std::vector<float> ((size_t) (seconds * rate), 0.0f);
    for (auto& v : x)
        v = v * row.clickGain + row.offset;
    if (row.noiseRms > 0.0f)
        test::addNoise (x, row.noiseRms, 7);

    const auto estimate = estimateTempo (writeMono ("quiet.wav", x), formats);
    EXPECT_FALSE (estimate.timedOut);
    EXPECT_FALSE (estimate.cancelled);
    if (row.expectedBpm > 0.0)
    {
        EXPECT_NEAR (estimate.bpm, row.expectedBpm, 0.05);
        EXPECT_GE (estimate.beats.size(), 8u);
    }
    else
    {
        expectEmpty (estimate);
    }
}

// -90 dBFS is an rms of 3.16e-5. The offset row catches a floor that takes a
// constant for sound; the quiet clicks, 40 dB down over that hiss, one set too high.
INSTANTIATE_TEST_SUITE_P (Cases, QuietFiles,
                          testing::Values (QuietCase { "DigitalSilence", 0.0f, 0.0f, 0.0f, 0.0 },
                                           QuietCase { "HissAtMinus90Dbfs", 0.0f, 3.16e-5f, 0.0f, 0.0 },
                                           QuietCase { "OffsetOverHiss", 0.0f, 3.16e-5f, 0.02f, 0.0 },
                                           QuietCase { "ClickTrack", 1.0f, 0.0f, 0.0f, 120.0 },
                                           QuietCase { "ClickTrack40DbDownOverHiss", 0.01f, 3.16e-5f, 0.0f, 120.0 }),
                          test::rowName);

} // namespace
} // namespace quorvalen
