// The scratch and backing sources with their threads at once: the message
// thread installs buffers, seeks, switches the motor, starts and stops
// replays and captures, drains the gesture ring and frees what it replaced,
// a device thread pushes hand gestures, and the audio thread renders blocks
// throughout. Run under ThreadSanitizer too (label "concurrency"), where the
// lock and allocation counts are not taken.
#include "engine/scratch/BackingMonitorSource.h"
#include "engine/scratch/ScratchAudioSource.h"

#include "engine/AudioThreadAllocations.h"
#include "engine/AudioThreadLocks.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace quorvalen
{
namespace
{
using Clock = std::chrono::steady_clock;
constexpr auto stressTime = std::chrono::milliseconds (1500);
// A limit for the audio thread's loop, checked beside the stop flag, so that thread ends by itself
// if the flag is never raised.
constexpr auto testDeadline = std::chrono::seconds (60);

// The seed makes each buffer repeatable, and the samples stay within -0.5 to 0.5.
std::shared_ptr<juce::AudioBuffer<float>> noiseBuffer (int seed, int numSamples)
{
    auto buffer = std::make_shared<juce::AudioBuffer<float>> (2, numSamples);
    juce::Random random (seed);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < numSamples; ++i)
            buffer->setSample (c, i, random.nextFloat() - 0.5f);
    return buffer;
}
} // namespace

TEST (ScratchSourceThreads, MessageDeviceAndAudioThreadsHandOverWithoutRacesLocksOrAllocations)
{
    EXPECT_TRUE (test::AudioThreadLocks::countsAProbeLock()) << "a count of zero below would prove nothing";

    ScratchAudioSource scratch;
    BackingMonitorSource backing;
    scratch.prepareToPlay (256, 48000.0);
    backing.prepareToPlay (256, 48000.0);
    scratch.setBuffer (noiseBuffer (1, 48000), 48000.0);
    backing.setBuffer (noiseBuffer (2, 24000), 44100.0);
    // The crop spans the whole 50 ms pattern, 2400 output samples, so a replay can run to its end
    // within about ten full blocks. The platter goes forwards, then back, and the hand is let go
    // at the last point.
    const auto pattern = makePatternReplaySnapshot ({ 0, 50'000, 0.0, 1 },
                                                    { { 0, 0.1, true }, { 20'000, 0.12, true }, { 50'000, 0.09, false } },
                                                    { { 0, 0.3 } });

    std::atomic<bool> stop { false };
    std::atomic<long> blocks { 0 };
    // Plain variables are enough: only the audio thread writes them, and they are read after its
    // join, which orders the two.
    long allocations = 0, frees = 0, locks = 0;
    bool silentOrFinite = true;

    juce::AudioBuffer<float> block (2, 256);
    std::thread audio ([&]
    {
        // Counting is tied to a thread id, so it is switched on from inside the audio thread.
        // Allocations made by the other two threads are not meant to count.
        test::AudioThreadAllocations::watch (juce::Thread::getCurrentThreadId());
        test::AudioThreadLocks::watch (juce::Thread::getCurrentThreadId());
        const auto giveUp = Clock::now() + testDeadline;
        while (! stop.load() && Clock::now() < giveUp)
        {
            // Gives 64, 128, 256 and 512 in turn. The 512 is cut to 256 below, the size both
            // sources were prepared for and the length of the block.
            const int n = 64 << (blocks.load() % 4);  // 64 to 512
            scratch.renderBlock (block.getArrayOfWritePointers(), 2, std::min (n, 256), 0);
            backing.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, std::min (n, 256)));
            for (int c = 0; c < 2; ++c)
                silentOrFinite = silentOrFinite && std::isfinite (block.getMagnitude (c, 0, 256));
            blocks.fetch_add (1);
        }
        // The totals are copied out before watching stops and before the thread ends, so the main
        // thread can check them after the join.
        allocations = test::AudioThreadAllocations::allocations();
        frees = test::AudioThreadAllocations::frees();
        locks = test::AudioThreadLocks::locks();
        test::AudioThreadAllocations::stopWatching();
        test::AudioThreadLocks::stopWatching();
    });

    std::thread device ([&]
    {
        for (int i = 0; ! stop.load(); ++i)
        {
            scratch.setTouched (i % 7 != 0);
            // The speed swings between -9 and 9, a little beyond the limit of 8 either way, so the
            // clamping is exercised as well.
            scratch.setPlatterVelocity (std::sin (i * 0.01) * 9.0, 0.02);
            std::this_thread::yield();
        }
    });

    const auto end = Clock::now() + stressTime;
    long popped = 0;
    // Runs until both conditions are met: the full stress time has passed and 200 blocks were
    // rendered, so a slow run still gives the audio thread enough work.
    for (int round = 0; Clock::now() < end || blocks.load() < 200; ++round)
    {
        switch (round % 9)
        {
            case 0: scratch.setBuffer (noiseBuffer (round, 4800 + round % 50), 44100.0 + round % 3); break;
            // Seeks go 1 ms, 10 ms, 19 ms and so on. From round 118 they lie past the end of the
            // record, which is at most 110 ms long here.
            case 1: scratch.seekUs (round * 1000); break;
            case 2: scratch.setPlaying (round % 2 == 0); break;
            case 3: scratch.startReplay (pattern); break;
            case 4: scratch.beginGestureCapture(); break;
            case 5: scratch.setGain ((float) (round % 10) / 10.0f); break;
            // Ends what rounds 3 and 4 of the same cycle began, so replays and captures are both
            // started and cut short while blocks are being rendered.
            case 6: scratch.stopReplay(); scratch.endGestureCapture(); break;
            case 7: backing.seekUs (round * 100); backing.setPlaying (true); break;
            default: backing.setBuffer (noiseBuffer (round, 2000), 48000.0); scratch.stop(); break;
        }
        while (scratch.popGestureSample())
            ++popped;
        scratch.takeEndedFlag();
        backing.takeEndedFlag();
        [[maybe_unused]] const auto state = scratch.getState();
        // Called in every round, so replaced buffers and patterns are freed on this thread while
        // the audio thread goes on rendering.
        scratch.collect();
        backing.collect();
    }
    stop = true;
    device.join();
    audio.join();
    // Once more after both joins, when no block can be using an old buffer any longer.
    scratch.collect();
    backing.collect();

    EXPECT_GT (blocks.load(), 200);
    EXPECT_TRUE (silentOrFinite);
    if (test::AudioThreadAllocations::isAvailable())
    {
        EXPECT_EQ (allocations, 0);
        EXPECT_EQ (frees, 0) << "a replaced buffer or pattern was freed on the audio thread";
    }
    if (test::AudioThreadLocks::isAvailable())
        EXPECT_EQ (locks, 0);
}

} // namespace quorvalen
