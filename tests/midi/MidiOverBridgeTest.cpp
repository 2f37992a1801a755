// The MIDI requests on the real executable, as a careless or hostile client
// sends them: the message thread every client waits on stays theirs.
#include "support/BackendProcess.h"
#include "support/Json.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>

namespace quorvalen::test
{
namespace
{
constexpr int replyTimeoutMs = 20000;

class MidiOverBridge : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (backend.waitUntilRunning());
        for (auto* client : { &first, &second })
        {
            ASSERT_TRUE (client->connect (backend.port()));
            client->send ("AUTH", jsonObject ({ { "token", "test-token" } }));
            ASSERT_TRUE (client->waitFor ("READY", replyTimeoutMs).has_value());
        }
    }

    void TearDown() override { EXPECT_EQ (backend.stop(), 0) << backend.stderrText(); }

    /** Waits for the PONG answering `id`; false after the time-out. */
    static bool waitForPong (WsTestClient& client, int id, int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
        while (juce::Time::getMillisecondCounterHiRes() < deadline)
        {
            const auto left = (int) (deadline - juce::Time::getMillisecondCounterHiRes());
            const auto pong = client.waitFor ("PONG", juce::jmax (1, left));
            if (pong && (int) (*pong)["id"] == id)
                return true;
        }
        return false;
    }

    BackendProcess backend;
    WsTestClient first, second;
};

// The list is handled in one pass: each identifier costs a hash look-up, not
// a walk over those before it. The second client pings every 20 ms while the
// list is read and handled; the longest wait for a PONG is what the message
// thread's stall costs every client. The bound is generous for a sanitized
// build on a busy machine; the quadratic pass took minutes.
TEST_F (MidiOverBridge, AHugeListOfInputsLeavesTheOtherClientsPingAnswered)
{
    constexpr int identifierCount = 200'000;
    constexpr double boundMs = 5'000.0;
    constexpr int listDoneId = 1, firstProbeId = 1000;
    juce::Array<juce::var> identifiers;
    identifiers.ensureStorageAllocated (identifierCount);
    for (int i = 0; i < identifierCount; ++i)
        identifiers.add ("absent-input-" + juce::String (i));
    const auto request = jsonObject ({ { "identifiers", identifiers } });

    ASSERT_TRUE (first.send ("MIDI_INPUTS_SET", request));
    // The same connection's requests run in order: this one follows the list.
    ASSERT_TRUE (first.send ("PING", jsonObject ({ { "id", listDoneId } })));

    std::map<int, double> probesSentMs;
    double longestWaitMs = 0.0;
    bool listDone = false;
    int nextProbe = firstProbeId;
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + replyTimeoutMs * 3;
    while ((! listDone || ! probesSentMs.empty()) && juce::Time::getMillisecondCounterHiRes() < deadline)
    {
        if (! listDone)
        {
            probesSentMs[nextProbe] = juce::Time::getMillisecondCounterHiRes();
            ASSERT_TRUE (second.send ("PING", jsonObject ({ { "id", nextProbe++ } })));
        }
        while (const auto pong = second.waitFor ("PONG", 20))
        {
            const int id = (*pong)["id"];
            if (id == listDoneId)
                listDone = true;
            if (const auto sent = probesSentMs.find (id); sent != probesSentMs.end())
            {
                longestWaitMs = juce::jmax (longestWaitMs, juce::Time::getMillisecondCounterHiRes() - sent->second);
                probesSentMs.erase (sent);
            }
        }
    }
    ASSERT_TRUE (listDone) << "the list was never handled";
    ASSERT_TRUE (probesSentMs.empty()) << "a PING of the second client was never answered";
    std::cout << "[ MEASURE  ] longest PING wait of a second client while " << identifierCount
              << " identifiers were handled: " << longestWaitMs << " ms" << std::endl;
    EXPECT_LT (longestWaitMs, boundMs) << "the second client waited that long for the message thread";

    const auto list = first.waitFor ("MIDI_DEVICES_LIST", replyTimeoutMs);
    ASSERT_TRUE (list.has_value());
    EXPECT_EQ ((*list)["inputs"].size(), 0) << "no such input is present";
}

} // namespace
} // namespace quorvalen::test
