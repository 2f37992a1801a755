// Starved and late blocks: the clock counts them on the audio thread, and the
// engine logs what it counted, a line a second at most, from the message thread.
#include "engine/AudioBlockReport.h"
#include "engine/clips/ClipWorld.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

namespace quorvalen
{
namespace
{
// The steps share one report and run in order, so what a step expects depends on the lines given
// before it.
struct ReportStep
{
    const char* name;
    // Running totals, as the clock keeps them, not the events of this step.
    AudioBlockReport::Counts counts;
    double atMs;
    std::optional<juce::String> expected;  // the counts the line gives, or no line
};

std::ostream& operator<< (std::ostream& out, const ReportStep& step) { return out << step.name; }

TEST (AudioBlockReport, GivesALineASecondAtMostWithWhatHappenedSinceThePreviousOne)
{
    // The line at 100 ms reports 1, 0 and 3. At 1099 ms just 999 ms have passed, so nothing comes;
    // at 1100 ms the line gives the difference from the last one: 5 - 1 = 4, 1 - 0 = 1 and 9 - 3 =
    // 6.
    const ReportStep steps[] = {
        { "nothing happened", { 0, 0, 0 }, 0.0, std::nullopt },
        { "the first starved block, at once", { 1, 0, 3 }, 100.0, "starved=1 late=0 clipReadsStarved=3" },
        { "more within the second", { 2, 0, 5 }, 600.0, std::nullopt },
        { "more still within it", { 4, 1, 8 }, 1099.0, std::nullopt },
        { "a second on: all since the line", { 5, 1, 9 }, 1100.0, "starved=4 late=1 clipReadsStarved=6" },
        { "quiet for a while", { 5, 1, 9 }, 5000.0, std::nullopt },
        { "a late block alone", { 5, 2, 9 }, 5001.0, "starved=0 late=1 clipReadsStarved=0" },
    };

    AudioBlockReport report;
    for (const auto& step : steps)
    {
        const auto line = report.take (step.counts, step.atMs);
        // Fatal, because a line too many or too few shifts the base for the later steps.
        ASSERT_EQ (line.has_value(), step.expected.has_value()) << step << (line.has_value() ? ": " + *line : juce::String());
        if (line.has_value())
            EXPECT_TRUE (line->contains (*step.expected)) << step << ": " << *line;
    }
}

TEST (AudioBlockReport, TheEngineLogsABlockInWhichAClipStarvedWithItsCounts)
{
    test::TestLog log;
    // Manual reset: once signalled it stays so and lets every waiting read go. Declared before the
    // world, so it outlives the reader that refers to it.
    juce::WaitableEvent released (true);
    test::ClipWorld world;
    world.prepare();
    ASSERT_TRUE (world.clips.addClipWithReader ("t1", "stalled", std::make_unique<test::GatedRampReader> (released),
                                                world.stereoRamp, 0.0, 0.0, 0.0, 1.0f));
    world.play (0);

    // The reader holds every read back: each block the clip plays starves.
    juce::AudioBuffer<float> block (2, test::ClipWorld::blockSamples);
    constexpr int starvedBlocks = 5;
    // The test pulls the blocks itself, so their number is exact.
    for (int b = 0; b < starvedBlocks; ++b)
        world.engine.getOutputSource().getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, block.getNumSamples()));
    EXPECT_EQ (world.engine.getMasterClock().getStarvedBlockCount(), (uint64_t) starvedBlocks);
    // At least as many, since this counts a clip's misses and not blocks.
    EXPECT_GE (world.engine.getMasterClock().getClipStarvationCount(), (uint64_t) starvedBlocks);

    // The engine's reclaim timer logs them.
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 10000.0;
    while (log.count ({ "audio blocks starved=" + juce::String (starvedBlocks) }) == 0
           && juce::Time::getMillisecondCounterHiRes() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    // The message loop did not run between the blocks, so the timer found the five together and
    // had one line to write.
    EXPECT_EQ (log.count ({ "audio blocks starved=" }), 1);
    EXPECT_EQ (log.count ({ "audio blocks starved=" + juce::String (starvedBlocks) }), 1);
    // Lets a read that is still held back return before the world and its reader are destroyed.
    released.signal();
    world.engine.getPlaybackActivity().transportRunning = false;
}

} // namespace
} // namespace quorvalen
