// A full arrangement on the run's JACK server: one read-ahead thread keeps
// every clip's ring ahead of the device through ten seconds of playback.
#include "core/ThreadJoins.h"
#include "support/BackgroundWork.h"
#include "engine/AudioEngine.h"
#include "engine/JackEngineFixture.h"
#include "engine/clips/ClipPlayer.h"
#include "support/AudioFixtures.h"
#include "support/RunQueueWait.h"
#include "support/Sanitizers.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <iostream>
#include <optional>

namespace quorvalen
{
namespace
{
constexpr double rateHz = 48000.0;
constexpr double playedSeconds = 10.0;
constexpr int plainClips = 32;
constexpr int plainTracks = 8;

// Long enough for the fastest warped clip (twice the tempo, from 3.5 s in) to
// play to the end of the run without running out of file.
constexpr double sourceSeconds = 25.0;

struct WarpedClip
{
    const char* mode;
    double tempoRatio;
};

// The faster engine's modes: in a release build one thread sustains about
// fifteen such clips but only five or six of the finer engine's ("complex"),
// whose cost ReadAheadBench reports on its own.
const WarpedClip warpedClips[] = {
    { "rhythmic", 0.5 }, { "rhythmic", 0.8 }, { "rhythmic", 1.25 }, { "rhythmic", 2.0 },
    { "tonal", 0.75 },   { "tonal", 1.1 },    { "tonal", 0.9 },     { "tonal", 1.5 },
};

// Under AddressSanitizer, or unoptimised, the stretchers need more than the
// thread has: 32 plain clips take a fifth of it and each stretcher another
// tenth or so, which leaves no margin for a machine busy with other tests.
// Such a build plays the plain clips only; ReadAheadBench measures the
// warped load in a release build.
#if QUORVALEN_TEST_ASAN || ! defined(NDEBUG)
constexpr bool buildKeepsUpWithStretchers = false;
#else
constexpr bool buildKeepsUpWithStretchers = true;
#endif

/** Three tones and a little noise, 16-bit stereo: what a stretcher meets in music. */
juce::File writeSource (const juce::File& folder)
{
    const int samples = (int) (sourceSeconds * rateHz);
    juce::AudioBuffer<float> signal (2, samples);
    juce::Random noise (7);
    for (int i = 0; i < samples; ++i)
    {
        const double t = (double) i / rateHz;
        const double chord = 0.15 * std::sin (juce::MathConstants<double>::twoPi * 220.0 * t)
                           + 0.15 * std::sin (juce::MathConstants<double>::twoPi * 277.2 * t)
                           + 0.15 * std::sin (juce::MathConstants<double>::twoPi * 329.6 * t);
        signal.setSample (0, i, (float) chord + 0.02f * (noise.nextFloat() - 0.5f));
        signal.setSample (1, i, (float) -chord + 0.02f * (noise.nextFloat() - 0.5f));
    }
    const auto file = folder.getChildFile ("source.wav");
    test::writeWav (file, signal, rateHz, 16);
    return file;
}

/** The engine's read-ahead thread, as it is named. */
const std::string readAheadThreadName = "quorvalen-readahead";

uint64_t mostStarved (const ClipPlayer& clips, const juce::StringArray& ids)
{
    uint64_t most = 0;
    for (const auto& id : ids)
        most = std::max (most, clips.getClipStarvationCount (id));
    return most;
}

class ReadAheadLoad : public test::JackEngineFixture
{
protected:
    void TearDown() override
    {
        engine.getPlaybackActivity().transportRunning = false;
        clips.reset();
        JackEngineFixture::TearDown();
        folder.deleteRecursively();
    }

    juce::File folder = test::makeTemporaryFolder ("quorvalen-load-");
    JoiningThreadPool pool { 1 };
    std::unique_ptr<ClipPlayer> clips = std::make_unique<ClipPlayer> (
        engine.getGraph(), engine.getMasterClock(), engine.getPlaybackActivity(), engine.getReadAheadScheduler(), pool,
        engine.getFormatManager(), [this] (const juce::File& file) { return engine.createReaderFor (file); });
};

TEST_F (ReadAheadLoad, ThirtyTwoPlainAndEightWarpedNeverStarve)
{
    ASSERT_EQ (engine.openOutputDevice ("JACK", "system"), "");
    ASSERT_TRUE (waitForBlocks (5));
    const auto source = writeSource (folder);
    ASSERT_TRUE (source.existsAsFile());

    // Every clip reads the file from an in-point of its own, so no two rings hold the same audio.
    juce::StringArray ids;
    for (int i = 0; i < plainClips; ++i)
    {
        const auto id = "plain" + juce::String (i);
        ASSERT_TRUE (clips->addClip ("p" + juce::String (i % plainTracks), id, source, 0.0, 100.0 * i, 0.0, 0.2f));
        ids.add (id);
    }
    if (buildKeepsUpWithStretchers)
        for (const auto& warped : warpedClips)
        {
            const auto index = ids.size() - plainClips;
            const auto id = "warped" + juce::String (index);
            ASSERT_TRUE (clips->addClip ("w" + juce::String (index % 2), id, source, 0.0, 500.0 * index, 0.0, 0.2f));
            ASSERT_TRUE (clips->setClipWarp (id, true, juce::String (warped.mode), warped.tempoRatio, std::nullopt,
                                             std::nullopt));
            ids.add (id);
        }

    ASSERT_TRUE (clips->awaitWarpBuilds (test::backgroundWorkWaitMs));
    ASSERT_TRUE (clips->primeClipSources (test::backgroundWorkWaitMs));
    const auto waitedBeforeMs = test::runQueueWaitMs (readAheadThreadName);
    engine.getPlaybackActivity().transportRunning = true;
    // One block more than the seconds take: a callback already running when the
    // transport started counts as a block but plays nothing.
    const auto blocks = (int64_t) std::ceil (playedSeconds * rateHz / engine.getDeviceSnapshot().currentBufferSize) + 1;
    ASSERT_TRUE (waitForBlocks (blocks, (int) (playedSeconds * 3000.0)));
    engine.getPlaybackActivity().transportRunning = false;
    const auto waitedAfterMs = test::runQueueWaitMs (readAheadThreadName);
    EXPECT_GE (engine.getMasterClock().samplePosition.load(), (int64_t) (playedSeconds * rateHz));

    // The clips were heard, so the rings were read, not just filled.
    float masterLeft = 0.0f, masterRight = 0.0f;
    engine.takeMasterPeaks (masterLeft, masterRight);
    EXPECT_GT (masterLeft, 0.1f);

    // The read-ahead keeps every ring ahead: a clip starves only for as long
    // as the busy machine kept the thread waiting for a CPU beyond what the
    // ring holds. On a quiet machine that is no block at all; the thread's
    // wait is counted against every clip, as one late slice delays them all.
    // (ReadAheadBench gives how many clips the thread sustains in real time.)
    const double blockMs = 1000.0 * engine.getDeviceSnapshot().currentBufferSize / rateHz;
    const double waitedMs = waitedBeforeMs && waitedAfterMs ? *waitedAfterMs - *waitedBeforeMs : 0.0;
    const auto excusedBlocks = (uint64_t) std::floor (waitedMs / blockMs);
    int64_t underruns = 0;
    juce::StringArray starvedClips;
    for (const auto& id : ids)
    {
        const auto count = clips->getClipStarvationCount (id);
        if (count > excusedBlocks)
            starvedClips.add (id + " " + juce::String (count));
        underruns += clips->getClipWarpUnderrunCount (id);
    }
    EXPECT_TRUE (starvedClips.isEmpty()) << "blocks starved beyond the " << excusedBlocks << " that the read-ahead's "
                                         << waitedMs << " ms of waiting for a CPU explain: "
                                         << starvedClips.joinIntoString (", ");
    EXPECT_EQ (underruns, 0);
    std::cout << "[   NOTE   ] read-ahead waited " << waitedMs << " ms for a CPU; most starved blocks of a clip: "
              << mostStarved (*clips, ids) << "\n";
    if (! buildKeepsUpWithStretchers)
        std::cout << "[   NOTE   ] warped clips left out: this build cannot stretch in real time\n";
}

} // namespace
} // namespace quorvalen
