// What the read-ahead thread renders with stays alive until its slice is
// over: replaced parameter objects and removed sources are freed by a later
// collect, which never waits. Run under AddressSanitizer here (an early free
// is a use after free in the held render) and, built alone, under
// ThreadSanitizer.
#include "engine/ReadAheadScheduler.h"
#include "engine/ReadAheadSource.h"
#include "ReadAheadTestSources.h"

#include "support/ReturnsPromptly.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace quorvalen
{
namespace
{
using Clock = std::chrono::steady_clock;
using test::RampParameters;
using test::returnsPromptly;
using test::RampSource;

constexpr double rateHz = 48000.0;
constexpr auto testDeadline = std::chrono::seconds (20);

/** A clip's chain as its owner keeps it: the upstream and its read-ahead. */
struct Chain
{
    explicit Chain (std::atomic<int>& destroyedCount) : destroyed (destroyedCount) {}
    ~Chain() { destroyed.fetch_add (1); }

    std::atomic<int>& destroyed;
    RampSource ramp;
    std::atomic<int64_t> clockPosition { 0 };
    ReadAheadSource source { ramp, 2, rateHz, rateHz, { &clockPosition, nullptr } };
};

/** Collects until nothing is left retired, or the deadline. */
bool collectsEverythingInTime (ReadAheadScheduler& scheduler)
{
    const auto giveUp = Clock::now() + testDeadline;
    for (;;)
    {
        scheduler.collect();
        if (scheduler.getRetiredCount() == 0)
            return true;
        if (Clock::now() > giveUp)
            return false;
        std::this_thread::yield();
    }
}
} // namespace

TEST (ReadAheadScheduler, RetiredObjectsOutliveTheSliceThatUsesThem)
{
    juce::ScopedJuceInitialiser_GUI juce;
    std::atomic<int> parametersFreed { 0 }, chainsFreed { 0 };
    auto chain = std::make_unique<Chain> (chainsFreed);
    auto current = std::make_unique<RampParameters> (1.0f, &parametersFreed);
    chain->ramp.parameters = current.get();

    test::ReadAheadTestThread thread;
    ReadAheadScheduler scheduler (thread);
    scheduler.addSource (chain->source);
    chain->ramp.gate.arm();
    thread.start();
    ASSERT_TRUE (chain->ramp.gate.waitUntilInside());

    // The held render has loaded the current parameters and reads them once
    // let go. Replacing them must not free them under it, nor wait for it.
    auto next = std::make_unique<RampParameters> (0.5f, &parametersFreed);
    EXPECT_TRUE (returnsPromptly ("replace", [&] {
        chain->ramp.parameters.store (next.get(), std::memory_order_seq_cst);
        scheduler.retireReplaced (std::move (current));
        current = std::move (next);
        for (int i = 0; i < 5; ++i)
            scheduler.collect();
    }));
    EXPECT_EQ (parametersFreed.load(), 0) << "freed under the slice that renders with it";
    EXPECT_GT (scheduler.getRetiredCount(), 0u);

    // Once the slice is over the old object goes, though the source stays
    // listed and keeps rendering (with the new one).
    chain->ramp.gate.release();
    ASSERT_TRUE (collectsEverythingInTime (scheduler));
    EXPECT_EQ (parametersFreed.load(), 1);

    // Remove the whole chain while a slice renders it: the chain outlives
    // that slice, and slices after the removal never reach it.
    chain->ramp.gate.arm();
    chain->source.retarget (100000);
    ASSERT_TRUE (chain->ramp.gate.waitUntilInside());
    auto* removedRamp = &chain->ramp;
    EXPECT_TRUE (returnsPromptly ("remove", [&] {
        scheduler.removeSource (chain->source);
        scheduler.retire (std::move (chain));
        for (int i = 0; i < 5; ++i)
            scheduler.collect();
    }));
    EXPECT_EQ (chainsFreed.load(), 0) << "freed under the slice that renders it";

    removedRamp->gate.release();
    ASSERT_TRUE (collectsEverythingInTime (scheduler));
    EXPECT_EQ (chainsFreed.load(), 1);
    thread.stop();
    EXPECT_EQ (parametersFreed.load(), 1) << "the current parameters were freed";
}

TEST (ReadAheadScheduler, RetargetWakesTheRestingThread)
{
    // The thread rests a minute whenever every source is full, so only a
    // wake-up can get a retargeted source filled within the test.
    juce::ScopedJuceInitialiser_GUI juce;
    std::atomic<int> chainsFreed { 0 };
    Chain chain (chainsFreed);
    test::ReadAheadTestThread thread;
    ReadAheadScheduler scheduler (thread, 60 * 1000);
    scheduler.addSource (chain.source);
    thread.start();

    const auto primedWithin = [&chain] (Clock::duration limit)
    {
        const auto giveUp = Clock::now() + limit;
        while (Clock::now() < giveUp)
            if (chain.source.waitUntilPrimed (ReadAheadSource::maxPrimeWantSamples, ReadAheadSource::maxPrimeWaitMs))
                return true;
        return false;
    };
    ASSERT_TRUE (primedWithin (testDeadline));

    for (int retarget = 1; retarget <= 3; ++retarget)
    {
        // Until the ring is full and the thread has gone to rest.
        const auto settled = Clock::now() + std::chrono::milliseconds (100);
        for (int renders = -1; renders != chain.ramp.renders.load() || Clock::now() < settled;)
        {
            renders = chain.ramp.renders.load();
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
        chain.source.retarget (retarget * 100000);
        EXPECT_TRUE (primedWithin (std::chrono::seconds (10))) << "retarget " << retarget << " was not filled";
    }
    thread.stop();
}

TEST (ReadAheadScheduler, SourceWithNothingToDoIsServedAgainOnceItNeedsIt)
{
    // A slice looks only at sources that may need filling: one found parked
    // or full drops out until a retarget or the audio thread's reading brings
    // it back. Among many idle sources, each one retargeted in turn must be
    // filled with its own audio, and one that plays must be refilled block
    // after block once its ring has been full.
    juce::ScopedJuceInitialiser_GUI juce;
    constexpr int sourceCount = 1500;
    constexpr int blockSamples = 256;
    std::atomic<int> chainsFreed { 0 };
    std::vector<std::unique_ptr<Chain>> chains;
    test::ReadAheadTestThread thread;
    ReadAheadScheduler scheduler (thread);
    for (int i = 0; i < sourceCount; ++i)
    {
        chains.push_back (std::make_unique<Chain> (chainsFreed));
        scheduler.addSource (chains.back()->source);
        chains.back()->source.park (0);
    }
    thread.start();

    juce::AudioBuffer<float> block (2, blockSamples);
    const auto playsRampFrom = [&block] (Chain& chain, int64_t position) -> testing::AssertionResult
    {
        chain.source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSamples));
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < blockSamples; ++i)
                if (block.getSample (c, i) != RampSource::valueAt (position + i, c, 1.0f))
                    return testing::AssertionFailure() << "sample " << i << " of channel " << c << " at "
                                                       << position << " is " << block.getSample (c, i);
        return testing::AssertionSuccess();
    };
    const auto primed = [] (Chain& chain, int wantSamples)
    {
        const auto giveUp = Clock::now() + testDeadline;
        while (Clock::now() < giveUp)
            if (chain.source.waitUntilPrimed (wantSamples, ReadAheadSource::maxPrimeWaitMs))
                return true;
        return false;
    };

    // Spread over the slots, each from a place of its own, each parked again
    // once heard: every one of them idle when the next is retargeted.
    for (int i = 0; i < sourceCount; i += 97)
    {
        auto& chain = *chains[(size_t) i];
        const int64_t position = 1000 + 7 * i;
        chain.source.retarget (position);
        chain.source.requestCursor (position);
        ASSERT_TRUE (primed (chain, ReadAheadSource::maxPrimeWantSamples)) << "source " << i << " was not filled";
        ASSERT_TRUE (playsRampFrom (chain, position)) << "source " << i;
        chain.source.park (0);
    }

    // Full, and so dropped, long before it has played the ten rings below.
    auto& playing = *chains[(size_t) sourceCount / 2];
    playing.source.retarget (0);
    playing.source.requestCursor (0);
    ASSERT_TRUE (primed (playing, ReadAheadSource::maxPrimeWantSamples));
    for (int64_t position = 0; position < 10 * ReadAheadSource::readAheadSamples; position += blockSamples)
    {
        ASSERT_TRUE (primed (playing, blockSamples)) << "not refilled after playing to " << position;
        ASSERT_TRUE (playsRampFrom (playing, position));
    }
    thread.stop();
}

} // namespace quorvalen
