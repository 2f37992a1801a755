#pragma once

#include "engine/AudioEngine.h"
#include "support/BackendProcess.h"
#include "support/MessageLoopWait.h"

#include <gtest/gtest.h>
#include <string>

namespace quorvalen::test
{

/** Waits until the engine's device has called back `blocks` more times,
    running the message loop meanwhile as the backend does: JUCE's JACK device
    counts only the ports it sees connected, and when the server shows a
    connection after the open returned, the device takes the channel on from
    the message thread. Until then it calls back nothing. */
inline bool waitForDeviceBlocks (AudioEngine& engine, int64_t blocks, int timeoutMs = 10000)
{
    const auto target = engine.getMasterClock().getCallbackCount() + blocks;
    return runMessageLoopUntil ([&] { return engine.getMasterClock().getCallbackCount() >= target; }, timeoutMs);
}

/** Builds the engine's graph and opens its output on the JACK client of that
    name (one more output device to JUCE), then waits until it calls back. */
inline void openOnJackClient (AudioEngine& engine, const std::string& clientName)
{
    engine.initialiseGraph();
    ASSERT_EQ (engine.openOutputDevice ("JACK", clientName), "");
    ASSERT_TRUE (waitForDeviceBlocks (engine, 5));
}

/** An engine in this process on the run's JACK server (JACK_DEFAULT_SERVER);
    skipped when the run has none. */
class JackEngineFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        if (BackendProcess::jackServerName().empty())
            GTEST_SKIP() << "no JACK server configured for this run";
        engine.initialiseGraph();
    }

    void TearDown() override { engine.shutdown(); }

    bool waitForBlocks (int64_t blocks, int timeoutMs = 10000) { return waitForDeviceBlocks (engine, blocks, timeoutMs); }

    juce::ScopedJuceInitialiser_GUI juce;
    AudioEngine engine;
};

} // namespace quorvalen::test
