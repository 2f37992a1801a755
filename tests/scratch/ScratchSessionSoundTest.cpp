// A scratch performed on the real scratch source, recorded, stored and
// replayed: the replay sounds where the performance did.

#include "engine/scratch/BackingMonitorSource.h"
#include "engine/scratch/ScratchAudioSource.h"
#include "project/ScratchPattern.h"
#include "scratch/ScratchSessionController.h"
#include "scratch/ScratchSessionSources.h"
#include "support/ManualClock.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvalen
{
namespace
{
constexpr double rateHz = 48000.0;
constexpr int blockSamples = 240;  // 5 ms

/** Left a ramp, right a constant: their ratio tells where the record is,
    whatever the motion gate and the gain make of the level. */
std::shared_ptr<const juce::AudioBuffer<float>> rampBuffer (double seconds)
{
    const auto length = static_cast<int> (seconds * rateHz);
    auto buffer = std::make_shared<juce::AudioBuffer<float>> (2, length);
    for (int i = 0; i < length; ++i)
    {
        buffer->setSample (0, i, static_cast<float> (i) / static_cast<float> (length));
        buffer->setSample (1, i, 1.0f);
    }
    return buffer;
}

/** What a stretch of the performance sounded like. */
struct Sound
{
    std::vector<float> ramp, level;
};

struct RealSessionWorld
{
    RealSessionWorld()
    {
        source.prepareToPlay (blockSamples, rateHz);
        backing.prepareToPlay (blockSamples, rateHz);
        output.setSize (2, blockSamples);
    }

    /** Renders `ms` of blocks, polling the session after each; the clock
        moves one block per block. */
    void renderForMs (double ms, Sound& sound)
    {
        const auto blocks = static_cast<int> (std::ceil (ms / 1000.0 * rateHz / blockSamples));
        for (int i = 0; i < blocks; ++i)
        {
            float* channels[] = { output.getWritePointer (0), output.getWritePointer (1) };
            source.renderBlock (channels, 2, blockSamples, 0);
            sound.ramp.insert (sound.ramp.end(), output.getReadPointer (0), output.getReadPointer (0) + blockSamples);
            sound.level.insert (sound.level.end(), output.getReadPointer (1), output.getReadPointer (1) + blockSamples);
            clock.advanceUs (static_cast<juce::int64> (blockSamples * 1000000.0 / rateHz));
            controller.pollPlaybackEnd();
        }
    }

    /** The hand on the deck's platter, `moves` strokes back and forth 10 ms
        apart, and the hand off again. */
    void scratchStrokes (const juce::String& sessionId, int deck, int moves, Sound& sound)
    {
        ASSERT_TRUE (apply (sessionId, ScratchAction::platterTouch, [deck] (auto& c) { c.deck = deck; c.touched = true; }));
        ASSERT_EQ (controller.report()->ownerDeck, deck);
        double clientMs = 1000.0;
        for (int i = 0; i < moves; ++i)
        {
            clientMs += 10.0;
            ASSERT_TRUE (apply (sessionId, ScratchAction::platterMove, [&] (auto& c)
                                {
                                    c.deck = deck;
                                    c.deltaTurns = 0.02 * std::sin (i * 0.2);
                                    c.clientTimeMs = clientMs;
                                }));
            renderForMs (10.0, sound);
        }
        ASSERT_TRUE (apply (sessionId, ScratchAction::platterTouch, [deck] (auto& c) { c.deck = deck; c.touched = false; }));
    }

    /** A recording of `moves` strokes on the deck with `marginMs` of
        untouched platter before and after them; the live sound into `sound`. */
    void recordStrokes (const juce::String& sessionId, int deck, int moves, double marginMs, Sound& sound)
    {
        ASSERT_TRUE (apply (sessionId, ScratchAction::recordStart));
        renderForMs (marginMs, sound);
        ASSERT_NO_FATAL_FAILURE (scratchStrokes (sessionId, deck, moves, sound));
        renderForMs (marginMs, sound);
        ASSERT_TRUE (apply (sessionId, ScratchAction::recordStop));
    }

    bool apply (const juce::String& sessionId, ScratchAction action, const std::function<void (ScratchControl&)>& fill = {})
    {
        ScratchControl control;
        control.sessionId = sessionId;
        control.action = static_cast<int> (action);
        control.deck = 1;
        if (fill)
            fill (control);
        return controller.applyControl (control);
    }

    test::ManualClock clock;
    ScratchAudioSource source;
    BackingMonitorSource backing;
    EngineTurntable turntable { source };
    EngineBacking backingDeck { backing };
    ScratchSessionController controller { turntable, backingDeck, clock };
    juce::AudioBuffer<float> output;
};

double meanOf (const std::vector<float>& sound, size_t first, size_t count)
{
    double sum = 0.0;
    for (size_t i = first; i < first + count; ++i)
        sum += sound[i];
    return sum / static_cast<double> (count);
}

TEST (ScratchSessionSound, AReplayedPatternSoundsWhereThePerformanceDid)
{
    RealSessionWorld world;
    const auto sessionId = world.controller.openSession ("c1");
    ASSERT_TRUE (world.controller.completePreparation (sessionId, rampBuffer (60.0), rateHz));
    // The replay plays the deck's side of the crossfader alone.
    ASSERT_TRUE (world.apply (sessionId, ScratchAction::scratchGain, [] (auto& c) { c.gain = 1.0; }));

    Sound live;
    ASSERT_NO_FATAL_FAILURE (world.recordStrokes (sessionId, 1, 80, 300.0, live));

    const auto recorded = world.controller.takeRecordedPattern();
    ASSERT_TRUE (recorded.has_value());
    const auto readBack = parseScratchPattern (juce::JSON::parse (juce::JSON::toString (writeScratchPattern (*recorded))));
    ASSERT_TRUE (readBack.has_value());

    Sound replayed;
    ASSERT_TRUE (world.controller.startPatternReplay (*readBack));
    world.renderForMs (static_cast<double> (live.ramp.size()) / rateHz * 1000.0, replayed);

    // Compared over 10 ms windows wherever both are audible (the motion gate
    // closes around each change of direction, a little differently under a
    // hand than under a replay). The replay drives the platter by the lane's
    // slopes through its free glide (4 ms) where the hand went through the
    // touched one (13 ms): at up to 2 turns/s the two part by about 0.02
    // turns, 36 ms of audio.
    constexpr double toleranceTurns = 0.02;
    constexpr size_t window = static_cast<size_t> (rateHz / 100.0);
    const auto turnsAt = [] (const Sound& sound, size_t first)
    { return meanOf (sound.ramp, first, window) / meanOf (sound.level, first, window) * 60.0 / secondsPerTurn; };
    int compared = 0;
    double largestTurns = 0.0;
    for (size_t first = 0; first + window <= std::min (live.ramp.size(), replayed.ramp.size()); first += window)
    {
        if (meanOf (live.level, first, window) < 0.5 || meanOf (replayed.level, first, window) < 0.5)
            continue;
        const auto difference = std::abs (turnsAt (replayed, first) - turnsAt (live, first));
        largestTurns = std::max (largestTurns, difference);
        EXPECT_LE (difference, toleranceTurns) << "at " << static_cast<double> (first) / rateHz << " s";
        ++compared;
    }
    EXPECT_GT (compared, 100) << "of 140 windows";
    RecordProperty ("largestDifferenceTurns", juce::String (largestTurns).toStdString());
}

TEST (ScratchSessionSound, TheStateAnsweringATouchReportsThatTouch)
{
    // No block renders between the control and its answer, as when the
    // frontend's touch and the state sent for it come within one block.
    RealSessionWorld world;
    const auto sessionId = world.controller.openSession ("c1");
    ASSERT_TRUE (world.controller.completePreparation (sessionId, rampBuffer (10.0), rateHz));
    Sound sound;
    world.renderForMs (20.0, sound);

    ASSERT_TRUE (world.apply (sessionId, ScratchAction::platterTouch, [] (auto& c) { c.touched = true; }));
    EXPECT_TRUE (world.controller.report()->touched);
    ASSERT_TRUE (world.apply (sessionId, ScratchAction::platterTouch, [] (auto& c) { c.touched = false; }));
    EXPECT_FALSE (world.controller.report()->touched);
}

TEST (ScratchSessionSound, ADeckTwoRecordingIsDeckTwosAndReplaysWhereItWasHeard)
{
    // Recording first, then the frontend's hand on deck 2: the crossfader
    // turns to deck 2 as the deck claims the platter. The pattern must say
    // so, or its replay would play deck 1's side of a fader standing at 1.
    RealSessionWorld world;
    const auto sessionId = world.controller.openSession ("c1");
    ASSERT_TRUE (world.controller.completePreparation (sessionId, rampBuffer (60.0), rateHz));
    ASSERT_TRUE (world.apply (sessionId, ScratchAction::scratchGain, [] (auto& c) { c.gain = 1.0; }));

    Sound live;
    // The hand leaves before the stop: the deck it played stays the pattern's.
    ASSERT_NO_FATAL_FAILURE (world.recordStrokes (sessionId, 2, 60, 200.0, live));

    const auto recorded = world.controller.takeRecordedPattern();
    ASSERT_TRUE (recorded.has_value());
    EXPECT_EQ (recorded->ownerDeck, 2);
    ASSERT_FALSE (recorded->crossfader.empty());
    EXPECT_DOUBLE_EQ (recorded->crossfader.back().value, 1.0) << "the fader stands at deck 2";

    Sound replayed;
    ASSERT_TRUE (world.controller.startPatternReplay (*recorded));
    world.renderForMs (static_cast<double> (live.ramp.size()) / rateHz * 1000.0, replayed);

    // After the hand came on, wherever the performance was heard, the
    // replay is heard too.
    constexpr size_t window = static_cast<size_t> (rateHz / 100.0);
    const auto touchedFrom = static_cast<size_t> (0.25 * rateHz);
    int heardLive = 0, heardBoth = 0;
    for (size_t first = touchedFrom; first + window <= std::min (live.level.size(), replayed.level.size()); first += window)
    {
        if (meanOf (live.level, first, window) < 0.5)
            continue;
        ++heardLive;
        heardBoth += meanOf (replayed.level, first, window) >= 0.25 ? 1 : 0;
    }
    ASSERT_GT (heardLive, 20);
    EXPECT_GE (heardBoth, heardLive * 8 / 10);
}

TEST (ScratchSessionSound, AReplayIsRefusedWhileRecordingAndTheRecordingKeepsItsLane)
{
    // A replay restarts the source's clock that the recording's gesture
    // ring is stamped on.
    RealSessionWorld world;
    const auto sessionId = world.controller.openSession ("c1");
    ASSERT_TRUE (world.controller.completePreparation (sessionId, rampBuffer (60.0), rateHz));
    ScratchPattern pattern;
    pattern.id = "p1";
    pattern.name = "p1";
    pattern.durationUs = pattern.cropEndUs = 500000;
    pattern.platter = { { 0, 0.0, true }, { 500000, 0.2, true } };
    pattern.crossfader = { { 0, 0.0 }, { 500000, 0.0 } };

    Sound sound;
    ASSERT_TRUE (world.apply (sessionId, ScratchAction::recordStart));
    world.renderForMs (300.0, sound);
    EXPECT_FALSE (world.controller.startPatternReplay (pattern));
    EXPECT_FALSE (world.controller.report()->replaying);
    EXPECT_EQ (world.controller.report()->status, ScratchStatus::recording);
    world.renderForMs (700.0, sound);
    ASSERT_TRUE (world.apply (sessionId, ScratchAction::recordStop));

    // The motor ran the record at normal speed for the whole second.
    const auto recorded = world.controller.takeRecordedPattern();
    ASSERT_TRUE (recorded.has_value());
    EXPECT_NEAR (turnsToSeconds (recorded->platter.back().turns - recorded->platter.front().turns), 1.0, 0.05);
}

} // namespace
} // namespace quorvalen
