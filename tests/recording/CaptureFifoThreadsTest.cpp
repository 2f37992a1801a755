// The capture FIFO with its two threads at once, as the input device and the
// recording writer use it. Run under ThreadSanitizer too.
#include "recording/CaptureFifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quorvalen
{
namespace
{
using Clock = std::chrono::steady_clock;
constexpr auto testDeadline = std::chrono::seconds (60);

TEST (CaptureFifoThreads, EverySampleArrivesInOrderWhileBlocksThatDoNotFitAreRefusedWhole)
{
    // Blocks of 1 to 300 samples against 512 of room and a reader taking at
    // most 61 at a time: the writer often finds too little room, and the
    // ring's end falls at every offset of a block.
    constexpr int capacitySamples = 512;
    constexpr int maxBlockSamples = 300;
    constexpr int maxReadSamples = 61;
    constexpr int totalSamples = 1 << 21;  // below 2^24: every number is exact as a float
    CaptureFifo fifo (2, capacitySamples);

    // What the reader has taken, published after each read: room the writer
    // may count on, as the FIFO's own read position can only be further on.
    std::atomic<int> samplesRead { 0 };
    std::atomic<bool> gaveUp { false };
    std::atomic<bool> readerDone { false };  // so a writer whose blocks the reader no longer takes ends too
    int refusals = 0, refusedWithRoom = 0;

    // Sample n holds n on the left and -n on the right. A block refused part
    // way and then written again would repeat samples; one written part way
    // and not again would skip some: the reader sees either.
    std::thread writer ([&]
    {
        const auto giveUp = Clock::now() + testDeadline;
        std::vector<float> left ((size_t) maxBlockSamples), right ((size_t) maxBlockSamples);
        const float* block[] = { left.data(), right.data() };
        juce::Random random (17);
        for (int written = 0; written < totalSamples;)
        {
            const int count = juce::jmin (1 + random.nextInt (maxBlockSamples), totalSamples - written);
            for (int i = 0; i < count; ++i)
            {
                left[(size_t) i] = (float) (written + i);
                right[(size_t) i] = -(float) (written + i);
            }
            for (;;)
            {
                const int roomSeen = capacitySamples - (written - samplesRead.load (std::memory_order_acquire));
                if (fifo.write (block, count))
                    break;
                ++refusals;
                if (roomSeen >= count)
                    ++refusedWithRoom;
                if (Clock::now() > giveUp || readerDone.load())
                {
                    gaveUp = true;
                    return;
                }
                std::this_thread::yield();
            }
            written += count;
        }
    });

    int wrongSamples = 0, firstWrong = -1;
    const auto giveUp = Clock::now() + testDeadline;
    std::vector<float> left ((size_t) maxReadSamples), right ((size_t) maxReadSamples);
    float* destination[] = { left.data(), right.data() };
    for (int read = 0; read < totalSamples && ! gaveUp.load() && Clock::now() < giveUp;)
    {
        const int count = fifo.read (destination, 1 + read % maxReadSamples);
        for (int i = 0; i < count; ++i)
            if (left[(size_t) i] != (float) (read + i) || right[(size_t) i] != -(float) (read + i))
            {
                if (firstWrong < 0)
                    firstWrong = read + i;
                ++wrongSamples;
            }
        read += count;
        samplesRead.store (read, std::memory_order_release);
        if (count == 0)
            std::this_thread::yield();
    }
    readerDone = true;
    writer.join();

    EXPECT_FALSE (gaveUp.load());
    EXPECT_EQ (samplesRead.load(), totalSamples);
    EXPECT_EQ (wrongSamples, 0) << "first at sample " << firstWrong;
    EXPECT_EQ (fifo.getNumReady(), 0);
    EXPECT_EQ (refusedWithRoom, 0) << "a block that fitted was refused";
    EXPECT_GT (refusals, 0) << "the writer never found the FIFO full, so refusal went untested";
}

} // namespace
} // namespace quorvalen
