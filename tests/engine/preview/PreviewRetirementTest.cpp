// Every parameter object the preview replaces while it plays stays alive
// until no read-ahead slice can still render with it, and an unloaded chain
// until neither the audio thread nor a slice can reach it; nobody waits.
// Under AddressSanitizer an early free is a use after free in the render;
// built alone under ThreadSanitizer, a missing order between the threads is
// a reported race.
#include "PreviewTestFixture.h"

#include <chrono>
#include <thread>

namespace quorvalen
{
namespace
{
using Clock = std::chrono::steady_clock;
using test::OfflinePreview;

constexpr int swaps = 500;
constexpr auto collectDeadline = std::chrono::seconds (20);

juce::Array<juce::var> flatEnvelope (double gain)
{
    juce::Array<juce::var> points;
    for (const double timeMs : { 0.0, 1000.0 })
    {
        auto point = std::make_unique<juce::DynamicObject>();
        point->setProperty ("timeMs", timeMs);
        point->setProperty ("gain", gain);
        points.add (juce::var (point.release()));
    }
    return points;
}

TEST_F (OfflinePreview, RetiredObjectsOutliveTheReadAhead)
{
    ASSERT_TRUE (player.load (writeRamp ("ramp.wav", 96000), 0.0, 0.0, nullptr, { true, WarpMode::rhythmic, {}, {}, {} }));
    player.setLoop ({ 0.0, 2000.0, true });
    player.play();

    // The audio thread: pulls the mixer as a device would, until told to stop.
    std::atomic<bool> running { true };
    std::atomic<int> blocksPulled { 0 };
    std::thread audio ([&]
                       {
                           juce::AudioBuffer<float> buffer (2, blockSamples);
                           while (running.load())
                           {
                               mixer.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, blockSamples));
                               blocksPulled.fetch_add (1);
                               std::this_thread::sleep_for (std::chrono::microseconds (500));
                           }
                       });

    for (int i = 0; i < swaps; ++i)
    {
        switch (i % 5)
        {
            case 0: ASSERT_TRUE (player.setEnvelope (flatEnvelope (0.25 + (i % 7) * 0.1))); break;
            case 1: ASSERT_TRUE (player.setBrake (0.05 + (i % 3) * 0.05, 2.0)); break;
            case 2: ASSERT_TRUE (player.setBackspin (0.05 + (i % 3) * 0.05, 6.0, 3.0)); break;
            case 3: ASSERT_TRUE (player.setWarp ({ {}, {}, 0.75 + (i % 4) * 0.25, {}, {} })); break;
            default: ASSERT_TRUE (player.setReversed ((i / 5) % 2 == 1)); break;
        }

        // A new stretcher now and then: the slowest object to build and the
        // one the render holds longest.
        if (i % 100 == 50)
        {
            ASSERT_TRUE (player.setWarp ({ {}, (i / 100) % 2 == 0 ? WarpMode::tonal : WarpMode::rhythmic, {}, {}, {} }));
        }

        player.tickLoop();
        player.collectRetired();
        if (i % 10 == 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    running.store (false);
    audio.join();
    EXPECT_GT (blocksPulled.load(), 0);
    EXPECT_TRUE (player.isLoaded());

    player.stop();
    player.unload();
    const auto giveUp = Clock::now() + collectDeadline;
    while (scheduler.getRetiredCount() > 0 && Clock::now() < giveUp)
    {
        player.collectRetired();
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    EXPECT_EQ (scheduler.getRetiredCount(), 0u) << "retired objects left after the read-ahead went idle";
}

} // namespace
} // namespace quorvalen
