// A pattern replayed live on the session and the same pattern baked, against
// the backend's dispatcher and engine on the run's JACK server: the take the
// bake writes sounds as the output device heard the replay, and the bake's
// files, library item and undo step are what the frontend was told.
#include "engine/JackBridgeHarness.h"
#include "engine/scratch/ScratchLanes.h"
#include "project/ProjectIds.h"
#include "scratch/ScratchPatternRecord.h"
#include "support/AudioFixtures.h"
#include "support/Json.h"

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

namespace quorvalen
{
namespace
{
constexpr double recordSeconds = 4.0;
constexpr juce::int64 patternUs = 2000000;
constexpr float onsetThreshold = 0.02f;
constexpr long alignmentSearchSamples = 1024;  // a few device blocks
constexpr int windowSamples = 12000;             // a quarter second at 48 kHz
constexpr double silentMeanSquare = 1.0e-6;
constexpr int captureAttempts = 6;

/** Low tones, other ones on each channel: a replay a fraction of a sample
    off still matches, one on the wrong channel or elsewhere in the record does not. */
std::shared_ptr<juce::AudioBuffer<float>> toneRecord (double rateHz)
{
    const auto length = (int) (recordSeconds * rateHz);
    auto record = std::make_shared<juce::AudioBuffer<float>> (2, length);
    const auto twoPi = juce::MathConstants<double>::twoPi;
    for (int i = 0; i < length; ++i)
    {
        const auto t = (double) i / rateHz;
        const auto swell = 0.6 + 0.4 * std::sin (twoPi * 0.7 * t);
        record->setSample (0, i, (float) (swell * (0.2 * std::sin (twoPi * 220.0 * t) + 0.1 * std::sin (twoPi * 350.0 * t))));
        record->setSample (1, i, (float) (swell * (0.2 * std::sin (twoPi * 290.0 * t) + 0.1 * std::sin (twoPi * 510.0 * t))));
    }
    return record;
}

/** Forward at normal speed, back at 1.5x, forward at 2x, a hold, with the
    crossfader cutting one stroke: every part of a replay a bake must match.
    A replay reads the pattern once a block, so each change falls on a
    multiple of 512 frames at 48 kHz, where both the device's 256-frame
    blocks and the render's 512-frame blocks begin: blocks of either size
    then read the same speeds and gains. */
juce::var strokesPattern()
{
    ScratchPattern pattern;
    pattern.id = "strokes";
    pattern.name = "Strokes";
    pattern.durationUs = patternUs;
    pattern.cropEndUs = patternUs;
    struct Stroke
    {
        juce::int64 untilUs;
        double speed;
    };
    const Stroke strokes[] = { { 512000, 1.0 }, { 896000, -1.5 }, { 1472000, 2.0 }, { patternUs, 0.0 } };
    double turns = 1.0;  // 1.8 s into the record: away from its ends
    juce::int64 fromUs = 0;
    pattern.platter.push_back ({ 0, turns, true });
    for (const auto& stroke : strokes)
    {
        turns += secondsToTurns (stroke.speed * (double) (stroke.untilUs - fromUs) / 1.0e6);
        pattern.platter.push_back ({ stroke.untilUs, turns, true });
        fromUs = stroke.untilUs;
    }
    // Closed for deck 1 from 1024 ms to 1216 ms, each edge a microsecond long.
    pattern.crossfader = { { 0, 0.0 }, { 1024000, 0.0 }, { 1024001, 1.0 }, { 1216000, 1.0 }, { 1216001, 0.0 }, { patternUs, 0.0 } };
    return writeScratchPattern (pattern);
}

long firstOnset (const std::vector<float>& samples)
{
    for (size_t i = 0; i < samples.size(); ++i)
        if (std::abs (samples[i]) > onsetThreshold)
            return (long) i;
    return -1;
}

/** How far `heard` is from `take` scaled by the gain that fits best, as a
    share of what was heard; the fitted gain is returned in `gain`. */
double residualShare (const std::vector<float>& heard, long heardStart, const float* take, int frames, double& gain)
{
    double cross = 0.0, takeEnergy = 0.0, heardEnergy = 0.0;
    for (int i = 0; i < frames; ++i)
    {
        const double h = heard[(size_t) (heardStart + i)];
        cross += h * take[i];
        takeEnergy += (double) take[i] * take[i];
        heardEnergy += h * h;
    }
    gain = takeEnergy > 0.0 ? cross / takeEnergy : 0.0;
    double residual = 0.0;
    for (int i = 0; i < frames; ++i)
    {
        const auto difference = heard[(size_t) (heardStart + i)] - gain * take[i];
        residual += difference * difference;
    }
    return heardEnergy > 0.0 ? residual / heardEnergy : 1.0;
}

/** The capture, a quarter second at a time, against the take: each window
    aligned on its own near the onsets (a block the device skipped shifts
    what follows), and equal to the take within a small share of its energy
    at unity gain, but for the take's silent windows (a hold, a cut). */
void judgeAgainstTake (const std::vector<float>& left, const std::vector<float>& right, const juce::AudioBuffer<float>& take)
{
    const auto heardOnset = firstOnset (left);
    const std::vector<float> takeLeft (take.getReadPointer (0), take.getReadPointer (0) + take.getNumSamples());
    const auto takeOnset = firstOnset (takeLeft);
    ASSERT_GE (heardOnset, 0) << "the replay was never heard";
    ASSERT_GE (takeOnset, 0);
    const auto frames = take.getNumSamples();
    const auto expectedStart = heardOnset - takeOnset;
    for (int window = 0; window + windowSamples <= frames; window += windowSamples)
    {
        SCOPED_TRACE ("window at " + std::to_string (window) + " frames");
        double bestShare = 2.0, bestGain = 0.0, takeEnergy = 0.0;
        for (int i = 0; i < windowSamples; ++i)
            takeEnergy += (double) take.getSample (0, window + i) * take.getSample (0, window + i);
        if (takeEnergy / windowSamples < silentMeanSquare)
            continue;  // a hold or a cut: the fit of silence says nothing
        for (auto lag = -alignmentSearchSamples; lag <= alignmentSearchSamples; ++lag)
        {
            const auto start = expectedStart + window + lag;
            if (start < 0 || (size_t) (start + windowSamples) > left.size())
                continue;
            double gainLeft = 0.0, gainRight = 0.0;
            const auto share = std::max (residualShare (left, start, take.getReadPointer (0, window), windowSamples, gainLeft),
                                         residualShare (right, start, take.getReadPointer (1, window), windowSamples, gainRight));
            if (share < bestShare)
            {
                bestShare = share;
                bestGain = gainLeft;
            }
        }
        EXPECT_LT (bestShare, 0.05);
        EXPECT_NEAR (bestGain, 1.0, 0.2);
    }
}

class ScratchBakeOverBridge : public test::JackBridgeHarness
{
};

TEST_F (ScratchBakeOverBridge, TheTakeSoundsAsTheLiveReplayOfTheSamePatternAndOneUndoRemovesIt)
{
    projectPath = media.getChildFile ("Song.qvproj").getFullPathName();
    auto& session = scratch.getSession();
    const auto sessionId = session.openSession ("c1");
    ASSERT_TRUE (session.completePreparation (sessionId, toneRecord (fileRateHz), fileRateHz));
    engine.getScratchDeck().attachToTrack ("scratch");
    ASSERT_TRUE (client.send ("TRANSPORT_PLAY"));
    ASSERT_TRUE (nextOf ("PLAYHEAD_UPDATE", [] (const Message& m) { return (bool) m.payload["isPlaying"]; }).has_value());

    const auto pattern = strokesPattern();
    ASSERT_TRUE (client.send ("SCRATCH_SAVE_AS_SAMPLE", test::jsonObject ({ { "protocolVersion", 1 }, { "pattern", pattern },
                                                                            { "itemId", "baked" }, { "sampleName", "Strokes" } })));
    const auto saved = nextOf ("SAMPLE_SAVED");
    ASSERT_TRUE (saved.has_value());
    ASSERT_TRUE ((bool) saved->payload["ok"]) << saved->payload["error"].toString();
    ASSERT_TRUE (nextOf ("PROJECT_STATE").has_value());
    const auto undoState = nextOf ("EDIT_UNDO_STATE");
    ASSERT_TRUE (undoState.has_value());
    EXPECT_EQ (undoState->payload["undoLabel"].toString(), "Save scratch");

    const auto folder = media.getChildFile ("scratches").getChildFile ("strokes");
    const juce::File takeFile (saved->payload["filePath"].toString());
    EXPECT_EQ (takeFile, folder.getChildFile ("Strokes-take-001.wav"));
    EXPECT_TRUE (folder.getChildFile ("source.wav").existsAsFile());
    EXPECT_EQ (juce::JSON::parse (folder.getChildFile ("notation.json").loadFileAsString())["id"].toString(), "strokes");
    const auto item = project.findLibraryItem ("baked");
    EXPECT_EQ (item[ProjectIds::scratchPatternId].toString(), "strokes");
    EXPECT_EQ (item[ProjectIds::scratchSourcePath].toString(), folder.getChildFile ("source.wav").getFullPathName());

    // The take against what the device heard of the same pattern replayed
    // live, judged only on a capture in which the dummy driver missed no
    // cycle: a missed cycle (the machine was busy) shifts or repeats a block
    // of what was heard, and the take cannot match it there.
    const auto take = test::readAudioFile (takeFile);
    ASSERT_EQ (take.getNumSamples(), (int) (2.0 * fileRateHz));
    std::string missedPerCapture;
    bool judged = false;
    for (int attempt = 1; attempt <= captureAttempts && ! judged; ++attempt)
    {
        const auto missedBefore = output.getXruns();
        // The request is dispatched once capture() runs the message loop, after
        // it dropped what came before: the capture starts in silence.
        std::vector<float> left, right;
        ASSERT_TRUE (client.send ("SCRATCH_PATTERN_REPLAY_START", test::jsonObject ({ { "protocolVersion", 1 }, { "pattern", pattern } })));
        ASSERT_TRUE (capture (0.0, 3000.0, left, right));
        std::this_thread::sleep_for (std::chrono::milliseconds (50));  // a missed cycle is told after it
        if (const auto missed = output.getXruns() - missedBefore; missed != 0)
        {
            missedPerCapture += " " + std::to_string (missed);
            continue;
        }
        SCOPED_TRACE ("attempt " + std::to_string (attempt));
        judgeAgainstTake (left, right, take);
        judged = true;
    }

    ASSERT_TRUE (client.send ("EDIT_UNDO"));
    ASSERT_TRUE (nextOf ("EDIT_UNDO_STATE").has_value());
    EXPECT_FALSE (project.hasLibraryItem ("baked"));
    EXPECT_TRUE (takeFile.existsAsFile()) << "an undo takes the item back, never the file";
    if (! judged)
        GTEST_SKIP() << "the server missed cycles in every capture (" << missedPerCapture
                     << " ): this machine was too busy to hear the replay whole";
}

} // namespace
} // namespace quorvalen
