// The capture tap and the input monitor with their real threads: an input
// device thread, an output device thread, a writer thread draining the FIFO
// and the message thread changing settings meanwhile. Run under
// ThreadSanitizer too.
#include "recording/InputCaptureTap.h"

#include "CaptureFifoDrain.h"
#include "recording/CaptureFifo.h"
#include "recording/InputMonitorSource.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quorvalen
{
namespace
{
using Clock = std::chrono::steady_clock;
constexpr auto testDeadline = std::chrono::seconds (60);
constexpr int blockSamples = 64;
constexpr int64_t takeCapSamples = 1 << 16;

TEST (InputMonitorSourceThreads, SwitchingOffAndOnWhileBothDevicesRunNeverPlaysOlderInput)
{
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    InputMonitorSource source;
    source.prepareToPlay (blockSamples, 48000.0);
    source.setActive (true);

    // Every input block holds its own number, counted once its push returned.
    std::atomic<int> pushedBlocks { 0 };
    // The last block pushed before the monitor last went off: the switch on
    // after it must drop that one and every earlier one.
    std::atomic<int> stalePushedBlocks { 0 };
    std::atomic<bool> running { true };
    std::atomic<int> failures { 0 };
    std::atomic<int> outputBlocks { 0 };

    std::thread input ([&]
    {
        std::vector<float> block ((size_t) blockSamples);
        while (running.load())
        {
            const int number = pushedBlocks.load() + 1;
            std::fill (block.begin(), block.end(), (float) number);
            const float* channels[] = { block.data() };
            source.push (channels, 1, blockSamples);
            pushedBlocks.store (number);
            std::this_thread::yield();
        }
    });

    std::thread output ([&]
    {
        juce::AudioBuffer<float> block (2, blockSamples);
        float lastPlayed = 0.0f;
        while (running.load())
        {
            // Read before the block: a block that then finds the monitor on
            // finds it switched on after this mark was set.
            const auto stale = (float) stalePushedBlocks.load();
            source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSamples));
            for (int i = 0; i < blockSamples; ++i)
            {
                const auto played = block.getSample (0, i);
                if (played == 0.0f)
                    continue;
                if (played <= stale || played < lastPlayed || played != block.getSample (1, i))
                    failures.fetch_add (1);
                lastPlayed = played;
            }
            outputBlocks.fetch_add (1);
            std::this_thread::yield();
        }
    });

    const auto giveUp = Clock::now() + testDeadline;
    int switches = 0;
    for (; switches < 2000 && Clock::now() < giveUp; ++switches)
    {
        source.setActive (false);
        stalePushedBlocks.store (pushedBlocks.load());
        source.setActive (true);
        // Let some input through between switches.
        const auto target = outputBlocks.load() + 2;
        while (outputBlocks.load() < target && Clock::now() < giveUp)
            std::this_thread::yield();
    }
    running = false;
    input.join();
    output.join();

    EXPECT_EQ (switches, 2000);
    EXPECT_EQ (failures.load(), 0) << "input from before a switch played after it, or out of order";
}

TEST (InputCaptureTapThreads, TheOwnerReadsAndDetachesWhileTheInputRuns)
{
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const auto fifo = std::make_shared<CaptureFifo> (2, 32768);

    InputCaptureTap tap;
    InputMonitorSource monitor;
    monitor.setActive (true);
    tap.audioDeviceAboutToStart (nullptr);
    tap.setMonitor (&monitor);
    // The cap before the FIFO, as a session sets them: without it the input
    // would write unbounded until the first round below.
    tap.setMaxSamples (takeCapSamples);
    tap.setWriterFifo (fifo);

    std::atomic<bool> running { true };
    std::thread device ([&]
    {
        juce::AudioBuffer<float> in (2, blockSamples), out (2, blockSamples);
        for (int channel = 0; channel < 2; ++channel)
            juce::FloatVectorOperations::fill (in.getWritePointer (channel), 0.25f, blockSamples);
        for (int block = 0; running.load(); ++block)
        {
            tap.audioDeviceIOCallbackWithContext (in.getArrayOfReadPointers(), 2, out.getArrayOfWritePointers(), 2,
                                                  blockSamples, {});
            if (block % 4 == 0)
                tap.audioDeviceError (juce::String ("error ") + juce::String (block));
            std::this_thread::yield();
        }
    });
    std::thread outputDevice ([&]
    {
        juce::AudioBuffer<float> out (2, blockSamples);
        while (running.load())
        {
            monitor.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, 0, blockSamples));
            std::this_thread::yield();
        }
    });
    // Every sample is 0.25 at a gain of 1 or 0.125 at 0.5, whichever channels are chosen.
    std::atomic<int64_t> samplesDrained { 0 };
    std::atomic<int> wrongSamples { 0 };
    std::thread writer ([&]
    {
        test::CapturedAudio drained;
        while (running.load())
        {
            samplesDrained.fetch_add (test::drainFifo (*fifo, drained));
            for (const auto& channel : drained.channels)
                for (const auto sample : channel)
                    if (sample != 0.25f && sample != 0.125f)
                        wrongSamples.fetch_add (1);
            drained.channels.clear();
            std::this_thread::yield();
        }
    });

    SampleClockHistory::Points points;
    const auto giveUp = Clock::now() + testDeadline;
    int takes = 0;
    for (; takes < 20 && Clock::now() < giveUp; ++takes)
    {
        for (int round = 0; round < 50; ++round)
        {
            tap.setGain (round % 2 == 0 ? 0.5f : 1.0f);
            tap.setChannelSelection (round % 3, 1 + round % 2);
            tap.setMaxSamples (round % 5 == 0 ? takeCapSamples / 2 : takeCapSamples);
            float peakL = 0.0f, peakR = 0.0f;
            tap.takePeaks (peakL, peakR);
            const auto n = tap.getClockHistory().copyPublished (points);
            EXPECT_LE (n, SampleClockHistory::capacity);
            const auto error = tap.getDeviceError();
            EXPECT_TRUE (error.isEmpty() || error.startsWith ("error ")) << error;
            EXPECT_LE (tap.getSamplesWritten(), takeCapSamples);
            std::this_thread::yield();
        }
        // The end of a take: detach, let the callbacks pass, start counting afresh.
        tap.setWriterFifo (nullptr);
        EXPECT_TRUE (tap.waitForCallbacks (10000));
        tap.resetCounters();
        EXPECT_EQ (tap.getSamplesWritten(), 0);
        tap.setWriterFifo (fifo);
    }
    running = false;
    device.join();
    outputDevice.join();
    writer.join();
    EXPECT_EQ (takes, 20);
    EXPECT_GT (samplesDrained.load(), 0);
    EXPECT_EQ (wrongSamples.load(), 0);
    tap.setWriterFifo (nullptr);
}

// Long blocks, so the input thread is nearly always inside one when the owner
// detaches. The detach must not wait for that block: it returns while the
// block that ran at its start still runs. The FIFO, whose other owner lets
// go of it right after the detach, must outlive every block that may still
// write into it: the sanitizers report a write into freed memory.
TEST (InputCaptureTapThreads, DetachingNeverWaitsForTheRunningBlockNorFreesTheFifoItWritesInto)
{
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    InputCaptureTap tap;
    tap.audioDeviceAboutToStart (nullptr);
    constexpr int longBlockSamples = 16384;

    std::atomic<bool> running { true };
    // Raised before a block's callback and lowered after; callsStarted moves
    // before inCall is raised, so two equal readings of it around two raised
    // inCall readings mean one block ran all along.
    std::atomic<int64_t> callsStarted { 0 };
    std::atomic<bool> inCall { false };
    std::thread device ([&]
    {
        juce::AudioBuffer<float> in (2, longBlockSamples), out (2, longBlockSamples);
        for (int channel = 0; channel < 2; ++channel)
            juce::FloatVectorOperations::fill (in.getWritePointer (channel), 0.25f, longBlockSamples);
        while (running.load())
        {
            callsStarted.fetch_add (1);
            inCall.store (true);
            tap.audioDeviceIOCallbackWithContext (in.getArrayOfReadPointers(), 2, out.getArrayOfWritePointers(), 2,
                                                  longBlockSamples, {});
            inCall.store (false);
        }
    });

    std::vector<std::weak_ptr<CaptureFifo>> detached;
    int detachesDuringABlock = 0;
    const auto giveUp = Clock::now() + testDeadline;
    while (detachesDuringABlock < 20 && detached.size() < 2000 && Clock::now() < giveUp)
    {
        auto fifo = std::make_shared<CaptureFifo> (2, 4 * longBlockSamples);
        detached.push_back (fifo);
        tap.setWriterFifo (fifo);
        // A block has written into this FIFO: the next ones write too.
        const auto written = tap.getSamplesWritten();
        while (tap.getSamplesWritten() == written && tap.getDroppedSamples() == 0 && Clock::now() < giveUp)
            std::this_thread::yield();

        const auto startedBefore = callsStarted.load();
        const bool inCallBefore = inCall.load();
        tap.detachWriterFifo();
        fifo.reset();
        const bool inCallAfter = inCall.load();
        if (inCallBefore && inCallAfter && callsStarted.load() == startedBefore)
            ++detachesDuringABlock;

        tap.resetCounters();
    }
    running = false;
    device.join();

    EXPECT_EQ (detachesDuringABlock, 20) << "of " << detached.size() << " detaches";
    tap.collectRetired();
    int kept = 0;
    for (const auto& fifo : detached)
        kept += fifo.expired() ? 0 : 1;
    EXPECT_EQ (kept, 0) << "once no block runs, every detached FIFO is freed";
}

} // namespace
} // namespace quorvalen
