// The backend losing and regaining its output: a JACK server of the test's own
// is stopped under it, or is not there yet when it starts.
#include "JackTestSupport.h"
#include "support/BackendProcess.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>

namespace quorvalen::test
{
namespace
{
class DeviceRecovery : public testing::Test
{
protected:
    void startBackend()
    {
        BackendOptions options;
        options.environment["JACK_DEFAULT_SERVER"] = server.name();
        options.environment["QUORVALEN_OUTPUT_DEVICE_TYPE"] = "JACK";
        options.environment["QUORVALEN_OUTPUT_DEVICE_NAME"] = "system";
        backend = std::make_unique<BackendProcess> (options);
        ASSERT_TRUE (backend->waitUntilRunning());
        ASSERT_TRUE (backend->waitForLog ("startup complete @ "));
    }

    /** A new client's view of the engine, from the initial push. */
    juce::String statusSeenByNewClient()
    {
        WsTestClient client;
        if (! client.connect (backend->port()))
            return "no connection";
        authenticate (client);
        const auto status = client.waitFor ("ENGINE_AUDIO_STATUS", 30000);
        return status ? status->getProperty ("state", {}).toString() : "no status";
    }

    static void authenticate (WsTestClient& client)
    {
        auto* auth = new juce::DynamicObject();
        auth->setProperty ("token", "test-token");
        client.send ("AUTH", juce::var (auth));
    }

    /** Selects the JACK "system" output; the AUDIO_DEVICE_CHANGED and status answers. */
    static std::pair<bool, juce::String> selectSystem (WsTestClient& client)
    {
        auto* select = new juce::DynamicObject();
        select->setProperty ("typeName", "JACK");
        select->setProperty ("deviceName", "system");
        client.send ("AUDIO_DEVICE_SELECT", juce::var (select));

        const auto changed = client.waitFor ("AUDIO_DEVICE_CHANGED", 30000);
        const auto status = client.waitFor ("ENGINE_AUDIO_STATUS", 30000);
        return { changed && (bool) changed->getProperty ("ok", false),
                 status ? status->getProperty ("state", {}).toString() : juce::String() };
    }

    int countInLog (const std::string& text) const { return backend->countInLog (text); }

    void TearDown() override
    {
        if (backend != nullptr)
        {
            EXPECT_EQ (backend->stop(), 0);
        }
        server.stop();
    }

    PrivateJackServer server { "qv-recovery" };
    std::unique_ptr<BackendProcess> backend;
};

TEST_F (DeviceRecovery, StartsWithoutADeviceAndASelectionOpensOne)
{
    startBackend();  // the server is not running yet
    EXPECT_EQ (statusSeenByNewClient(), "no_device");
    EXPECT_TRUE (backend->waitForStderr ("audio device open failed: "));

    ASSERT_TRUE (server.start());
    WsTestClient client;
    ASSERT_TRUE (client.connect (backend->port()));
    authenticate (client);
    ASSERT_TRUE (client.waitFor ("ENGINE_AUDIO_STATUS", 30000).has_value());

    const auto [ok, state] = selectSystem (client);
    EXPECT_TRUE (ok) << backend->logText();
    EXPECT_EQ (state, "ready");
    EXPECT_TRUE (backend->waitForLog ("device callback started: 'system'"));
    EXPECT_TRUE (backend->waitForLog ("open endpoint: type='JACK' name='system' sr=48000 buffer=256 outCh=2"));
}

TEST_F (DeviceRecovery, WatchdogRestartsAStalledOutputAndASelectionRecoversIt)
{
    ASSERT_TRUE (server.start());
    startBackend();
    ASSERT_TRUE (backend->waitForLog ("device callback started: 'system'"));
    EXPECT_EQ (statusSeenByNewClient(), "ready");

    // The server goes away under the running backend: the callback stops, the
    // watchdog counts four frozen ticks, restarts once, and finds no device.
    server.stop();
    ASSERT_TRUE (backend->waitForStderr ("audio callback stalled on 'system'"));
    EXPECT_TRUE (backend->waitForStderr ("restarting device, attempt 1/3"));
    EXPECT_TRUE (backend->waitForLog ("device restart failed: "));
    EXPECT_EQ (statusSeenByNewClient(), "no_device");

    // Still serving, and once the server is back a selection brings the output back.
    ASSERT_TRUE (server.start());
    WsTestClient client;
    ASSERT_TRUE (client.connect (backend->port()));
    authenticate (client);
    ASSERT_TRUE (client.waitFor ("ENGINE_AUDIO_STATUS", 30000).has_value());

    const auto [ok, state] = selectSystem (client);
    EXPECT_TRUE (ok) << backend->logText();
    EXPECT_EQ (state, "ready");
    EXPECT_TRUE (backend->waitForLog ("device select type=JACK name=system ok"));
    // At least the start-up open and the selection. JUCE's JACK device may start
    // once more from the message thread: it counts only ports it sees connected, and
    // when the server shows the connections after the open, it restarts with them.
    EXPECT_GE (countInLog ("device callback started: 'system'"), 2) << backend->logText();
    EXPECT_EQ (countInLog ("restarting device, attempt"), 1);
}

} // namespace
} // namespace quorvalen::test
