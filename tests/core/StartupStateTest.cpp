// What a frontend sees right after start-up, with and without an audio device.
#include "support/BackendProcess.h"
#include "support/Json.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>

namespace quorvalen::test
{
namespace
{
// Logs in and returns the READY payload. If none comes within 10 s the result is a void var, whose
// properties read as their defaults, so a caller's comparison fails instead of crashing.
juce::var authenticate (WsTestClient& client, const juce::String& token)
{
    client.send ("AUTH", jsonObject ({ { "token", token } }));
    return client.waitFor ("READY", 10000).value_or (juce::var());
}

TEST (Startup, OpensTheJackOutputAndPushesTheInitialState)
{
    BackendOptions options;
    options.useJackServer = true;
    BackendProcess backend (options);
    ASSERT_TRUE (backend.waitUntilRunning());

    WsTestClient client;
    ASSERT_TRUE (client.connect (backend.port()));
    EXPECT_EQ (authenticate (client, "test-token").getProperty ("version", {}).toString(), "1.10.0");

    // The push comes in this order and nothing else comes between.
    const char* expectedOrder[] = { "PROJECT_STATE", "EDIT_UNDO_STATE", "ENGINE_AUDIO_STATUS" };
    // Overwritten by each message, so after the loop it holds the payload of the last one, the
    // audio status.
    juce::var status;
    for (const char* type : expectedOrder)
    {
        // Takes the next message whatever its type, so a push out of order or one too many in
        // between fails the comparison.
        const auto message = client.nextMessage (10000);
        ASSERT_TRUE (message.has_value()) << type << backend.logText();
        EXPECT_EQ (message->type, type);
        status = message->payload;
    }
    EXPECT_EQ (status.getProperty ("state", {}).toString(), "ready") << backend.logText();
    EXPECT_NE (backend.logText().find ("[audio] open endpoint: type='JACK'"), std::string::npos);

    EXPECT_EQ (backend.stop(), 0);
}

TEST (Startup, RunsWithoutADeviceAndSaysSo)
{
    BackendOptions options;
    // Points the JACK client library at a server that does not exist, while the two variables
    // below ask for a JACK output, so opening the device has to fail.
    options.environment["JACK_DEFAULT_SERVER"] = "quorvalen-no-such-server";
    options.environment["QUORVALEN_OUTPUT_DEVICE_TYPE"] = "JACK";
    options.environment["QUORVALEN_OUTPUT_DEVICE_NAME"] = "system";
    BackendProcess backend (options);
    ASSERT_TRUE (backend.waitUntilRunning());

    WsTestClient client;
    ASSERT_TRUE (client.connect (backend.port()));
    authenticate (client, "test-token");
    // Waits for this one type, since the project and undo states are pushed ahead of it.
    const auto status = client.waitFor ("ENGINE_AUDIO_STATUS", 10000);
    ASSERT_TRUE (status.has_value()) << backend.logText();
    // A missing device is a state to report, not a reason to exit: the client could connect and
    // log in as usual.
    EXPECT_EQ (status->getProperty ("state", {}).toString(), "no_device");
    EXPECT_NE (backend.stderrText().find ("[engine] audio device open failed: "), std::string::npos);
    // libjack's own complaints go to the log, not to the console.
    EXPECT_EQ (backend.stderrText().find ("jack server is not running"), std::string::npos) << backend.stderrText();
    EXPECT_EQ (backend.stdoutText().find ("jack server is not running"), std::string::npos);
    EXPECT_NE (backend.logText().find ("[audio] jack: "), std::string::npos);

    // Still serving requests.
    client.send ("PING", jsonObject ({ { "id", 7 } }));
    const auto pong = client.waitFor ("PONG", 10000);
    ASSERT_TRUE (pong.has_value());
    // The answer carries the id of the request, which ties it to this PING.
    EXPECT_EQ ((int) pong->getProperty ("id", {}), 7);

    EXPECT_EQ (backend.stop(), 0);
}

} // namespace
} // namespace quorvalen::test
