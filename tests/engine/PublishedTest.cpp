// Publication to the audio thread while a block is held open: a stand-in
// audio thread stops inside a block, the message thread publishes, edits the
// bus graph and the output mixer's inputs, and every call must return at once
// while nothing the held block can reach is freed or released. Run under
// AddressSanitizer here and, built alone, under ThreadSanitizer.
#include "engine/BusGraph.h"
#include "engine/LiveTrackSource.h"
#include "engine/OutputMixer.h"
#include "engine/Published.h"
#include "BlockGate.h"
#include "BusGraphTestSources.h"

#include "support/ReturnsPromptly.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include <chrono>
#include <functional>
#include <thread>

namespace quorvalen
{
namespace
{
using Clock = std::chrono::steady_clock;
using test::BlockGate;
using test::returnsPromptly;
using test::DelayingChain;
using test::TestSource;

constexpr double rateHz = 48000.0;
constexpr int blockSamples = 128;
// Bounds waitForBlocks(), so an audio thread that stops making progress turns into a false return
// and a failed assertion there, not an endless spin.
constexpr auto testDeadline = std::chrono::seconds (20);

/** Sets its flag when destroyed. */
struct Probe
{
    explicit Probe (std::atomic<bool>& flag) : destroyed (flag) {}
    ~Probe() { destroyed.store (true); }
    // A reference, because the flag is read after the probe is gone. It must therefore be declared
    // ahead of whatever may end up destroying the probe.
    std::atomic<bool>& destroyed;
};

/** A stand-in audio thread pulling `render` until stopped; counts its blocks. */
class AudioThread
{
public:
    // The thread runs from here on, so whatever the callable captures by reference must already
    // exist and must outlive this object. The cases declare their AudioThread after the graph or
    // mixer and the sources, which also makes it the first of them to be destroyed.
    explicit AudioThread (std::function<void()> renderOneBlock)
        : thread ([this, render = std::move (renderOneBlock)] {
              while (running.load())
              {
                  render();
                  // Counted after the render returns, so a block stopped at a gate is not in the
                  // count until it has been let go and has ended.
                  blocks.fetch_add (1);
              }
          })
    {
    }
    ~AudioThread() { stop(); }

    // May be called more than once: a case stops the thread itself and the destructor calls this
    // again, when the thread is no longer joinable. The loop tests its flag only between blocks,
    // so a gate that holds a block must be released first or the join waits on it.
    void stop()
    {
        running.store (false);
        if (thread.joinable())
            thread.join();
    }

    /** Waits for `count` more blocks to end. */
    bool waitForBlocks (int64_t count) const
    {
        // The first block to end may be one that was already under way. With 7 blocks counted and
        // the eighth held, waiting for 2 sets the target to 9: the eighth is the held block, and
        // only the ninth is sure to have started after the call. Cases that need a block begun
        // after an edit therefore ask for at least 2.
        const auto target = blocks.load() + count;
        const auto giveUp = Clock::now() + testDeadline;
        while (blocks.load() < target && Clock::now() < giveUp)
            std::this_thread::yield();
        // Reads the count again instead of reporting which condition ended the loop, so a target
        // reached right at the deadline still counts as success.
        return blocks.load() >= target;
    }

private:
    // Both atomics stay declared above the thread: members are initialised in declaration order,
    // and the new thread reads them as soon as it starts.
    std::atomic<bool> running { true };
    std::atomic<int64_t> blocks { 0 };
    std::thread thread;
};

/** A clip source that renders TestSource's constant and can hold the block. */
class HoldingSource final : public juce::PositionableAudioSource
{
public:
    BlockGate gate;
    // Atomic because the audio thread counts renders while the test thread reads the counts.
    std::atomic<int> renders { 0 }, releases { 0 };

    void prepareToPlay (int, double) override {}
    void releaseResources() override { releases.fetch_add (1); }
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        // Counted before the hold, so once waitUntilInside() returns the held block is already
        // included and the count can be compared directly with later ones. The gate is a member,
        // so the block still touches this object when it is let go: freeing the source early would
        // be a use after free.
        renders.fetch_add (1);
        inner.getNextAudioBlock (info);
        gate.holdIfArmed();
    }
    void setNextReadPosition (juce::int64 position) override { inner.setNextReadPosition (position); }
    juce::int64 getNextReadPosition() const override { return inner.getNextReadPosition(); }
    juce::int64 getTotalLength() const override { return inner.getTotalLength(); }
    bool isLooping() const override { return false; }

private:
    TestSource inner { TestSource::constant (0.25f, 0.25f) };
};

/** A live source whose block can be held open on the audio thread. */
class HoldingLiveSource final : public LiveTrackSource
{
public:
    BlockGate gate;
    std::atomic<int> renders { 0 }, releases { 0 };

    void prepareToPlay (int, double) override {}
    void releaseResources() override { releases.fetch_add (1); }
    void renderBlock (float* const* channels, int numChannels, int numSamples, int64_t) noexcept override
    {
        renders.fetch_add (1);
        // The same constant whatever the position: the case looks at the render and release
        // counts, not at the samples.
        for (int c = 0; c < numChannels; ++c)
            std::fill (channels[c], channels[c] + numSamples, 0.25f);
        gate.holdIfArmed();
    }
};
} // namespace

//==============================================================================
TEST (Published, FreesWhatAHeldBlockCanReachOnlyAfterTheBlockEnds)
{
    // Declared before the publication, which frees its current object last.
    std::atomic<bool> firstFreed { false }, secondFreed { false }, thirdFreed { false }, fourthFreed { false },
        fifthFreed { false }, handedOverFreed { false }, actionRan { false };
    Published<Probe> published;
    published.publish (std::make_unique<Probe> (firstFreed));

    // The stand-in audio thread: one block on the first object, held open.
    BlockGate gate;
    // Armed before the thread exists: it makes a single pass, and could otherwise run past the
    // gate before the arming.
    gate.arm();
    std::thread audio ([&] {
        // Acquire and release mark the start and end of a block. What is retired between them has
        // to wait for the release, even though this block never looks at the object it got.
        published.acquire();
        gate.holdIfArmed();
        published.release();
    });
    // Not an ASSERT: returning would destroy the joinable thread and end the process.
    EXPECT_TRUE (gate.waitUntilInside());

    // Leaves four things waiting on the held block: the first object, the one handed over, the
    // action and the second object. The third is current and is not retired at all.
    EXPECT_TRUE (returnsPromptly ("publish", [&] {
        published.publish (std::make_unique<Probe> (secondFreed));
        published.retire (std::make_unique<Probe> (handedOverFreed));
        published.retireAction ([&] { actionRan.store (true); });
        published.publish (std::make_unique<Probe> (thirdFreed));
    }));
    EXPECT_FALSE (published.collect()) << "a block holds an older generation";
    EXPECT_FALSE (firstFreed.load()) << "freed under the block that holds it";
    EXPECT_FALSE (handedOverFreed.load());
    EXPECT_FALSE (actionRan.load());
    // The block acquired the first object and cannot reach the second, yet the second waits too:
    // what is kept back depends on the generation the block holds, not on the object it read.
    EXPECT_FALSE (secondFreed.load()) << "replaced while the block held an older generation";

    gate.release();
    // Joined before collecting, so the block's release() has certainly run. Letting the gate go
    // only allows the thread to continue, and a collect() right after that could still find the
    // block open.
    audio.join();
    EXPECT_TRUE (published.collect());
    EXPECT_TRUE (firstFreed.load());
    EXPECT_TRUE (handedOverFreed.load());
    EXPECT_TRUE (actionRan.load());
    EXPECT_TRUE (secondFreed.load());
    EXPECT_FALSE (thirdFreed.load()) << "the current object";
    EXPECT_EQ (published.getPendingCount(), 0u);

    // A block that starts after a publication reads the new object, holds
    // back only what later publications retire, and lets go of it at release.
    published.publish (std::make_unique<Probe> (fourthFreed));
    // This thread now plays the audio thread: the acquire() inside the check opens a block that
    // lasts until the release() below, so the check cannot be dropped without its partner.
    EXPECT_EQ (published.acquire(), published.getCurrent());
    // Succeeds with a block open, because the third object was replaced before that block began.
    EXPECT_TRUE (published.collect()) << "the block holds the latest generation";
    EXPECT_TRUE (thirdFreed.load());
    published.publish (std::make_unique<Probe> (fifthFreed));
    EXPECT_FALSE (published.collect());
    EXPECT_FALSE (fourthFreed.load()) << "the block holds it";
    published.release();
    EXPECT_TRUE (published.collect());
    EXPECT_TRUE (fourthFreed.load());
}

//==============================================================================
TEST (Published, BusGraphEditsNeverWaitForAHeldBlockNorFreeWhatItRenders)
{
    // The graph keeps a pointer to the position, and the chain's callback writes its flag whenever
    // the chain is destroyed, so these are declared before the graph to outlive it.
    std::atomic<int64_t> position { 0 };
    std::atomic<bool> chainFreed { false }, automationFreed { false };
    BusGraph graph;
    graph.setPositionSource (&position);
    graph.setInsertChainFactory ([&] {
        auto chain = std::make_unique<DelayingChain> (0, 1.0f);
        chain->onDestroyed = [&] { chainFreed.store (true); };
        return chain;
    });
    graph.prepareToPlay (blockSamples, rateHz);

    HoldingSource held;
    TestSource other (TestSource::constant (0.5f, 0.5f)), added (TestSource::constant (0.125f, 0.125f));
    graph.addClipSource ("t", "held", &held);
    graph.addClipSource ("t", "other", &other);
    graph.withPluginChain ("t", [] (InsertChain&) {});
    std::array<AutomationLane, trackParameterCount> lanes;
    lanes[(size_t) TrackParameterId::pan].addPoint (0.0, -0.5f);
    lanes[(size_t) TrackParameterId::pan].addPoint (1.0e6, 0.5f);
    // The graph is given only the raw pointer below. The test stays the owner until it hands the
    // object to retire().
    auto automation = std::make_unique<const TrackAutomation> (std::move (lanes));
    graph.setTrackAutomation ("t", automation.get());

    AudioThread audio ([&] {
        juce::AudioBuffer<float> device (2, blockSamples);
        graph.getNextAudioBlock (juce::AudioSourceChannelInfo (&device, 0, blockSamples));
        // Moves on only after the block has returned: blocks start at 0, 128, 256 and so on, and
        // the position stands still while one is held.
        position.fetch_add (blockSamples);
    });
    // The thread is already running, so some blocks may have passed unheld. The next one to reach
    // the gate stops there.
    held.gate.arm();
    ASSERT_TRUE (held.gate.waitUntilInside());

    // The held block renders track "t": its runtime, chain, automation and
    // the held source itself must all survive these edits.
    EXPECT_TRUE (returnsPromptly ("addClipSource", [&] { graph.addClipSource ("t", "added", &added); }));
    EXPECT_TRUE (returnsPromptly ("setTrackAutomation", [&] {
        // Unset before it is retired, so that blocks starting later no longer pick it up. The
        // automation has no flag of its own, so a probe retired alongside it shows when things
        // handed over at this point are freed.
        graph.setTrackAutomation ("t", nullptr);
        graph.retire (std::make_unique<Probe> (automationFreed));
        graph.retire (std::move (automation));
    }));
    EXPECT_TRUE (returnsPromptly ("removeTrackState", [&] { graph.removeTrackState ("t"); }));
    EXPECT_TRUE (returnsPromptly ("removeClipSource", [&] { graph.removeClipSource ("held", &held, true); }));
    EXPECT_TRUE (returnsPromptly ("removeClipSources", [&] {
        graph.removeClipSources ({ { "other", &other }, { "added", &added } }, true);
    }));
    EXPECT_TRUE (returnsPromptly ("refreshRenderSnapshot", [&] { graph.refreshRenderSnapshot(); }));
    EXPECT_TRUE (returnsPromptly ("collect", [&] { graph.collect(); }));

    EXPECT_EQ (held.releases.load(), 0) << "released while a block renders it";
    EXPECT_EQ (other.releaseCount, 0);
    EXPECT_FALSE (chainFreed.load()) << "the chain was freed under the held block";
    EXPECT_FALSE (automationFreed.load());
    // Shows that the collect() above really left work behind, so the zero release counts mean
    // postponed, not forgotten.
    EXPECT_GT (graph.getRetiredCount(), 0u);

    held.gate.release();
    ASSERT_TRUE (audio.waitForBlocks (2));
    // Taken after two blocks have ended, at least one of which began after the removal. The second
    // wait then gives further blocks the chance to render the source, which would raise the count.
    const int rendersAfterRemoval = held.renders.load();
    ASSERT_TRUE (audio.waitForBlocks (2));
    EXPECT_EQ (held.renders.load(), rendersAfterRemoval) << "a block after the removal rendered the removed source";

    // Blocks are still running here. They began after the edits, so they keep none of the retired
    // things back, and each source must be released exactly once.
    graph.collect();
    EXPECT_EQ (held.releases.load(), 1);
    EXPECT_EQ (other.releaseCount, 1);
    EXPECT_EQ (added.releaseCount, 1);
    EXPECT_TRUE (chainFreed.load());
    EXPECT_TRUE (automationFreed.load());
    EXPECT_EQ (graph.getRetiredCount(), 0u);

    // Stopped first, so clear() runs with no block under way. The sources are declared after the
    // graph and die before it, hence the clearing while they still exist.
    audio.stop();
    graph.clear();
}

//==============================================================================
TEST (Published, LiveSourceRemovalNeverWaitsForAHeldBlockNorReleasesWhatItRenders)
{
    std::atomic<int64_t> position { 0 };
    // Declared before the graph, so the graph is destroyed first and cannot outlive a source it
    // was given.
    HoldingLiveSource held;
    BusGraph graph;
    graph.setPositionSource (&position);
    graph.prepareToPlay (blockSamples, rateHz);
    graph.addLiveSource ("t", &held);

    AudioThread audio ([&] {
        juce::AudioBuffer<float> device (2, blockSamples);
        graph.getNextAudioBlock (juce::AudioSourceChannelInfo (&device, 0, blockSamples));
        position.fetch_add (blockSamples);
    });
    held.gate.arm();
    ASSERT_TRUE (held.gate.waitUntilInside());

    // The track's only source: its runtime goes with it, under the held block.
    EXPECT_TRUE (returnsPromptly ("removeLiveSource", [&] { graph.removeLiveSource (&held, true); }));
    EXPECT_TRUE (returnsPromptly ("collect", [&] { graph.collect(); }));
    EXPECT_EQ (held.releases.load(), 0) << "released while a block renders it";
    EXPECT_GT (graph.getRetiredCount(), 0u);

    held.gate.release();
    ASSERT_TRUE (audio.waitForBlocks (2));
    const int rendersAfterRemoval = held.renders.load();
    ASSERT_TRUE (audio.waitForBlocks (2));
    EXPECT_EQ (held.renders.load(), rendersAfterRemoval) << "a block after the removal rendered the removed source";

    graph.collect();
    EXPECT_EQ (held.releases.load(), 1);
    EXPECT_EQ (graph.getRetiredCount(), 0u);
    audio.stop();
}

//==============================================================================
TEST (Published, MixerInputsComeAndGoWithoutWaitingForAHeldBlock)
{
    // Keeps JUCE's message manager alive for the whole case; being declared first, it is shut down
    // after the audio thread and the mixer are gone.
    juce::ScopedJuceInitialiser_GUI juce;
    struct Input final : juce::AudioSource
    {
        BlockGate gate;
        std::atomic<int> renders { 0 }, releases { 0 };
        void prepareToPlay (int, double) override {}
        void releaseResources() override { releases.fetch_add (1); }
        void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
        {
            renders.fetch_add (1);
            info.clearActiveBufferRegion();
            gate.holdIfArmed();
        }
    };

    Input held, other, late;
    OutputMixer mixer;
    mixer.addInput (&held);
    mixer.addInput (&other);
    mixer.prepareToPlay (blockSamples, rateHz);

    AudioThread audio ([&] {
        juce::AudioBuffer<float> device (2, blockSamples);
        mixer.getNextAudioBlock (juce::AudioSourceChannelInfo (&device, 0, blockSamples));
    });
    held.gate.arm();
    ASSERT_TRUE (held.gate.waitUntilInside());

    EXPECT_TRUE (returnsPromptly ("addInput", [&] { EXPECT_TRUE (mixer.addInput (&late)); }));
    EXPECT_TRUE (returnsPromptly ("removeInput", [&] { mixer.removeInput (&held); }));
    // Added and removed within the same held block, so no block has rendered it. Its release is
    // postponed all the same, until the collect() after the gate opens.
    EXPECT_TRUE (returnsPromptly ("removeInput", [&] { mixer.removeInput (&late); }));
    EXPECT_FALSE (mixer.hasInput (&held));
    EXPECT_EQ (held.releases.load(), 0) << "released while a block renders it";
    EXPECT_EQ (late.releases.load(), 0) << "removed under a block that started before it was added: still waits";
    // The held input's count already includes the open block. Whether the other input's does
    // depends on which of the two that block renders first.
    const int heldRenders = held.renders.load(), otherRenders = other.renders.load();

    held.gate.release();
    ASSERT_TRUE (audio.waitForBlocks (3));
    EXPECT_EQ (held.renders.load(), heldRenders) << "a block that started after the removal rendered it";
    // Of the three blocks waited for, the first may be the held one, which may have rendered this
    // input before the count was taken. That leaves two whole blocks: from 7 the count must reach
    // at least 9.
    EXPECT_GE (other.renders.load(), otherRenders + 2) << "the remaining input stopped with it";

    mixer.collect();
    EXPECT_EQ (held.releases.load(), 1);
    EXPECT_EQ (late.releases.load(), 1);
    EXPECT_EQ (other.releases.load(), 0);
    EXPECT_EQ (mixer.getRetiredCount(), 0u);

    // Removed and added back while a block holds it: live again, so never released.
    other.gate.arm();
    ASSERT_TRUE (other.gate.waitUntilInside());
    mixer.removeInput (&other);
    // The removal is still waiting on the held block when the same pointer comes back. Adding it
    // must succeed and call off the pending release, or the collect() below would release an input
    // that is playing.
    EXPECT_TRUE (mixer.addInput (&other));
    other.gate.release();
    ASSERT_TRUE (audio.waitForBlocks (2));
    mixer.collect();
    EXPECT_EQ (other.releases.load(), 0);
    EXPECT_TRUE (mixer.hasInput (&other));
    audio.stop();
}

} // namespace quorvalen
