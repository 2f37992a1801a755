#pragma once

#include "engine/AudioThreadAllocations.h"
#include "engine/BusGraph.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

namespace quorvalen::test
{

inline bool isFinite (const juce::AudioBuffer<float>& buffer, int numSamples)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < numSamples; ++i)
            if (! std::isfinite (buffer.getSample (c, i)))
                return false;
    return true;
}

/** Renders the graph block after block on a thread of its own, as a device
    would, while `edit` (given its count so far) runs on the calling thread,
    until at least `minimumEdits` edits and 300 blocks are done or 40 s have
    passed; then expects every edit and block done, every sample finite, and
    (where the allocator can be watched) no allocation or free on the render
    thread. The n-th block is `blockSizeFor (n)` long, at most `maximumBlock`. */
inline void expectRenderUndisturbedByEdits (BusGraph& graph, std::atomic<int64_t>& position, int maximumBlock,
                                            const std::function<int (int block)>& blockSizeFor, int minimumEdits,
                                            const std::function<void (int edit)>& edit)
{
    constexpr int minimumBlocks = 300;
    std::atomic<bool> running { true }, allFinite { true };
    std::atomic<int64_t> blocksRendered { 0 };
    std::atomic<juce::Thread::ThreadID> renderThread { nullptr };
    std::thread audio ([&] {
        juce::AudioBuffer<float> device (2, maximumBlock);
        renderThread.store (juce::Thread::getCurrentThreadId());
        for (int block = 0; running.load(); ++block)
        {
            const int n = blockSizeFor (block);
            graph.getNextAudioBlock (juce::AudioSourceChannelInfo (&device, 0, n));
            if (! isFinite (device, n))
                allFinite.store (false);
            position.fetch_add (n);
            blocksRendered.fetch_add (1);
        }
    });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (40);
    while (renderThread.load() == nullptr && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    AudioThreadAllocations::watch (renderThread.load());

    // Bounded by edit count and render progress, whichever comes last, and a deadline.
    int edits = 0;
    while ((edits < minimumEdits || blocksRendered.load() < minimumBlocks) && std::chrono::steady_clock::now() < deadline)
        edit (edits++);

    AudioThreadAllocations::stopWatching();
    running.store (false);
    audio.join();

    EXPECT_GE (edits, minimumEdits);
    EXPECT_GE (blocksRendered.load(), minimumBlocks);
    EXPECT_TRUE (allFinite.load());
    if (AudioThreadAllocations::isAvailable())
    {
        EXPECT_EQ (AudioThreadAllocations::allocations(), 0) << "the render thread allocated";
        EXPECT_EQ (AudioThreadAllocations::frees(), 0) << "the render thread freed";
    }
}

} // namespace quorvalen::test
