#pragma once

// The backend's dispatcher and engine in this process, driven by a WebSocket
// client, with the engine's output on a capturing JACK client of the run's
// server: what the frontend asks for and what the output device then hears.
#include "engine/JackEngineFixture.h"
#include "engine/JackTestSupport.h"
#include "engine/PlayheadEmitter.h"
#include "support/AudioFixtures.h"
#include "support/BackendProcess.h"
#include "support/DispatchHarness.h"
#include "support/RunQueueWait.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <vector>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvalen::test
{

inline double steadyNowMs()
{
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

/** The largest magnitude of the samples. */
inline float peakOf (const std::vector<float>& samples)
{
    float peak = 0.0f;
    for (const auto sample : samples)
        peak = std::max (peak, std::abs (sample));
    return peak;
}

class JackBridgeHarness : public DispatchHarness
{
protected:
    using Message = WsTestClient::Message;

    static constexpr double fileRateHz = 48000.0;  // the run's JACK server's rate: no resampling
    static constexpr double fileSeconds = 40.0;
    static constexpr int telemetryRateHz = 60;
    // Every wait is bounded, and long enough for a loaded machine running the
    // suite in parallel under the sanitizers.
    static constexpr int messageTimeoutMs = 10000;

    void SetUp() override
    {
        if (BackendProcess::jackServerName().empty())
            GTEST_SKIP() << "no JACK server configured for this run";
        ASSERT_TRUE (output.isOpen());
        openOnJackClient (engine, output.name());
        if (HasFatalFailure())
            return;
        DispatchHarness::SetUp();
        emitter.sendTo (bridge);
        emitter.start (telemetryRateHz);
        client.passOver ({});  // the telemetry is what these tests watch
    }

    void TearDown() override
    {
        emitter.stop();
        transport.shutdown();
        engine.shutdown();
        media.deleteRecursively();
    }

    /** Blocks the named clips have starved so far. */
    uint64_t starvationsOf (const std::vector<const char*>& clipIds) const
    {
        uint64_t total = 0;
        for (const auto* id : clipIds)
            total += clipPlayer.getClipStarvationCount (id);
        return total;
    }

    /** Whether a window of the output says where the clips play: not when a
        clip starved during it while the busy machine kept the read-ahead
        thread waiting for a CPU, and not when the server missed a cycle
        during it (the capture may hold a block the backend never rendered)
        while another window can still be taken: on a machine that misses
        cycles all the time the last window is judged anyway. A starvation
        the machine does not explain (the thread had a CPU whenever it asked)
        is the read-ahead's own: that window is judged, and fails. */
    struct WindowCheck
    {
        const JackBridgeHarness& harness;
        const std::vector<const char*>& clipIds;
        uint64_t starvedBefore = harness.starvationsOf (clipIds);
        uint64_t missedBefore = harness.output.getXruns();
        std::optional<double> waitedBeforeMs = runQueueWaitMs (readAheadThreadName);

        bool usable (bool lastChance) const
        {
            if (harness.starvationsOf (clipIds) != starvedBefore && machineKeptTheReadAheadWaiting())
                return false;
            if (lastChance)
                return true;
            // The server tells its clients of a missed cycle from its notification
            // thread, after the cycle: one at the window's end may not have come in yet.
            std::this_thread::sleep_for (xrunNoticeDelay);
            return harness.output.getXruns() == missedBefore;
        }

        /** The cycles the server missed since the window began. */
        uint64_t missedCycles() const { return harness.output.getXruns() - missedBefore; }

        bool machineKeptTheReadAheadWaiting() const
        {
            const auto waitedAfterMs = runQueueWaitMs (readAheadThreadName);
            return waitedBeforeMs && waitedAfterMs && *waitedAfterMs - *waitedBeforeMs >= excusingWaitMs;
        }

        static constexpr std::chrono::milliseconds xrunNoticeDelay { 50 };
        /** A device block (256 frames at 48 kHz): a thread that waited for a
            CPU this long in a window may have been a block late. */
        static constexpr double excusingWaitMs = 5.3;
    };

    static inline const std::string readAheadThreadName = "quorvalen-readahead";

    /** The next message of the type that `accept` takes, passing over others. */
    std::optional<Message> nextOf (const juce::String& type, const std::function<bool (const Message&)>& accept = {})
    {
        const auto deadline = steadyNowMs() + messageTimeoutMs;
        while (steadyNowMs() < deadline)
        {
            auto message = client.nextMessage ((int) std::max (1.0, deadline - steadyNowMs()));
            if (! message)
                return std::nullopt;
            if (message->type == type && (! accept || accept (*message)))
                return message;
        }
        return std::nullopt;
    }

    /** The output from now on, less the first skipFirstMs (what a change
        ramps through), lengthMs of it; false when it did not come within the time-out. */
    bool capture (double skipFirstMs, double lengthMs, std::vector<float>& left, std::vector<float>& right)
    {
        std::vector<float> l, r;
        output.takeCaptured (l, r);
        l.clear();
        r.clear();
        const auto skip = (size_t) (skipFirstMs * fileRateHz / 1000.0);
        const auto needed = skip + (size_t) (lengthMs * fileRateHz / 1000.0);
        const auto deadline = steadyNowMs() + messageTimeoutMs;
        while (l.size() < needed)
        {
            if (steadyNowMs() > deadline)
                return false;
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
            output.takeCaptured (l, r);
        }
        left.assign (l.begin() + (std::ptrdiff_t) skip, l.begin() + (std::ptrdiff_t) needed);
        right.assign (r.begin() + (std::ptrdiff_t) skip, r.begin() + (std::ptrdiff_t) needed);
        return true;
    }

    /** Seeded noise on one channel: any two positions of it differ, so a clip
        playing a few samples early or late, elsewhere in the file or
        backwards, cannot match one that is on time. */
    static juce::File writeNoise (const juce::File& folder)
    {
        juce::AudioBuffer<float> noise (1, (int) (fileSeconds * fileRateHz));
        juce::Random random (12);
        for (int k = 0; k < noise.getNumSamples(); ++k)
            noise.setSample (0, k, 0.3f * (2.0f * random.nextFloat() - 1.0f));
        const auto file = folder.getChildFile ("noise.wav");
        writeWav (file, noise, fileRateHz);
        return file;
    }

    juce::File media = makeTemporaryFolder ("quorvalen-bridge-");
    juce::File noiseFile = writeNoise (media);
    // About eleven seconds of output: the tests take what they have every few ms.
    FakeJackOutput output { FakeJackOutput::uniqueName ("qv-bridge"), 1 << 19 };
    PlayheadEmitter emitter { engine, preview };
};

} // namespace quorvalen::test
