// The handshake as the frontend meets it, against the real executable.
#include "support/BackendProcess.h"
#include "support/Json.h"
#include "support/ParamNames.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>

namespace quorvalen::test
{
namespace
{
// Starts a real backend for each test, connects WebSocket clients and judges the handshake by the
// messages and close codes that come back. Tests that need the usual token share a fixture; the
// token table and the test without a token start a backend with their own options. Silence is
// shown in one of three ways: a PING whose PONG must be the very next message, a count of zero
// once the connection has closed, or a short wait that brings nothing.
constexpr int waitMs = 10000;

juce::var withToken (const juce::String& token) { return jsonObject ({ { "token", token } }); }
juce::var withId (int id) { return jsonObject ({ { "id", id } }); }

class BackendWithToken : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (backend.waitUntilRunning()); }
    // A test also fails when the backend does not exit with status 0, even if its own checks
    // passed.
    void TearDown() override { EXPECT_EQ (backend.stop(), 0); }

    BackendProcess backend;  // token "test-token"
};

TEST_F (BackendWithToken, ASecondAuthGetsNothing)
{
    WsTestClient client;
    ASSERT_TRUE (client.connect (backend.port()));
    client.send ("AUTH", withToken ("test-token"));
    // nextMessage below takes whatever arrives first, so the initial push has to be consumed
    // before the second AUTH is sent.
    ASSERT_TRUE (client.waitFor ("ENGINE_AUDIO_STATUS", waitMs));  // end of the initial push

    client.send ("AUTH", withToken ("test-token"));
    // Sent on the same connection after the AUTH, the PING marks a point in the stream: an answer
    // to the AUTH sent ahead of the PONG would be the next message instead.
    client.send ("PING", withId (3));
    const auto next = client.nextMessage (waitMs);
    ASSERT_TRUE (next.has_value());
    EXPECT_EQ (next->type, "PONG");  // nothing came for the second AUTH
}

struct RejectedFirstFrame
{
    const char* name;
    const char* type;
    juce::var payload;
    // GoogleTest finds this by argument-dependent lookup and prints the type and payload of a
    // failing row.
    friend void PrintTo (const RejectedFirstFrame& c, std::ostream* os) { *os << c.type << " " << juce::JSON::toString (c.payload, true); }
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one BackendWithToken already has.
class BackendRejects : public BackendWithToken, public testing::WithParamInterface<RejectedFirstFrame> {};

TEST_P (BackendRejects, ClosesWithNormalClosureAndSendsNothing)
{
    WsTestClient client;
    ASSERT_TRUE (client.connect (backend.port()));
    client.send (GetParam().type, GetParam().payload);

    EXPECT_EQ (client.waitForClose (waitMs), 1000);
    // Read after the close, so a message sent just before it is counted too.
    EXPECT_EQ (client.receivedCount(), 0);
    EXPECT_TRUE (backend.waitForLog ("auth failed; closing client"));
}

// The three wrong tokens each catch a different shortcut: ignoring the last character, comparing
// only the configured length, or comparing only the received length.
INSTANTIATE_TEST_SUITE_P (FirstFrames, BackendRejects, testing::Values (
    RejectedFirstFrame { "AuthWithTheLastCharacterWrong", "AUTH", withToken ("test-tokeX") },
    RejectedFirstFrame { "AuthWithOneCharacterMore", "AUTH", withToken ("test-token!") },
    RejectedFirstFrame { "AuthWithOneCharacterLess", "AUTH", withToken ("test-toke") },
    RejectedFirstFrame { "AuthWithoutPayload", "AUTH", juce::var() },
    RejectedFirstFrame { "RequestBeforeAuth", "PING", withId (1) }),
    rowName);

/** A token of its own and a first frame as raw text, so a row can hold what
    a juce::var cannot: a NUL in a string. */
struct TokenCase
{
    const char* name;
    const char* configuredToken;
    std::string frame;
    bool admitted;
    friend void PrintTo (const TokenCase& c, std::ostream* os) { *os << c.configuredToken << " " << c.frame; }
};

class TokenComparison : public testing::TestWithParam<TokenCase> {};

// Each row needs a backend of its own, since the configured token is an option given at start.
TEST_P (TokenComparison, AdmitsOnlyTheSameStringOverItsWholeLength)
{
    BackendOptions options;
    options.token = GetParam().configuredToken;
    BackendProcess backend (options);
    ASSERT_TRUE (backend.waitUntilRunning());

    WsTestClient client;
    ASSERT_TRUE (client.connect (backend.port()));
    client.sendRaw (GetParam().frame);

    if (GetParam().admitted)
    {
        EXPECT_TRUE (client.waitFor ("READY", waitMs).has_value());
    }
    else
    {
        EXPECT_EQ (client.waitForClose (waitMs), 1000);
        EXPECT_EQ (client.receivedCount(), 0);
    }
    EXPECT_EQ (backend.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P (Tokens, TokenComparison, testing::Values (
    TokenCase { "TheDigitsAsAString", "123456", R"({"type":"AUTH","payload":{"token":"123456"}})", true },
    TokenCase { "TheDigitsAsANumber", "123456", R"({"type":"AUTH","payload":{"token":123456}})", false },
    TokenCase { "TrueForOne", "1", R"({"type":"AUTH","payload":{"token":true}})", false },
    TokenCase { "FalseForZero", "0", R"({"type":"AUTH","payload":{"token":false}})", false },
    TokenCase { "TheTokenWithANulAppended", "test-token", R"({"type":"AUTH","payload":{"token":"test-token\u0000"}})", false }),
    rowName);

TEST_F (BackendWithToken, PongGoesToEveryAuthenticatedClient)
{
    WsTestClient first, second, pending;
    for (auto* client : { &first, &second })
    {
        ASSERT_TRUE (client->connect (backend.port()));
        client->send ("AUTH", withToken ("test-token"));
        ASSERT_TRUE (client->waitFor ("ENGINE_AUDIO_STATUS", waitMs));
    }
    // Connected before the PING, so a PONG sent to all connections, not just authenticated ones,
    // would reach it.
    ASSERT_TRUE (pending.connect (backend.port()));  // connected, never authenticated

    first.send ("PING", withId (41));
    for (auto* client : { &first, &second })
    {
        const auto pong = client->waitFor ("PONG", waitMs);
        ASSERT_TRUE (pong.has_value());
        EXPECT_EQ ((int) pong->getProperty ("id", {}), 41);
    }
    first.send ("PING");
    const auto withoutId = first.waitFor ("PONG", waitMs);
    ASSERT_TRUE (withoutId.has_value());
    // The fallback of -1 separates a PONG that carries id 0 from one with no id at all.
    EXPECT_EQ ((int) withoutId->getProperty ("id", -1), 0);

    // A passing run waits out the full 300 ms. Both PONGs have already reached the first client by
    // now, so a stray copy has had time to arrive.
    EXPECT_FALSE (pending.nextMessage (300).has_value());
}

TEST (BackendWithoutToken, SaysReadyOnConnectWithoutAPushAndIgnoresAuth)
{
    BackendOptions options;
    options.token = {};
    BackendProcess backend (options);
    ASSERT_TRUE (backend.waitUntilRunning());

    WsTestClient client;
    ASSERT_TRUE (client.connect (backend.port()));
    const auto ready = client.nextMessage (waitMs);
    ASSERT_TRUE (ready.has_value());
    EXPECT_EQ (ready->type, "READY");
    EXPECT_EQ (ready->payload.getProperty ("version", {}).toString(), "1.10.0");

    client.send ("AUTH", withToken ("anything"));
    client.send ("PING", withId (9));
    // READY was consumed above, so a second one, or a state push set off by the AUTH, would take
    // the PONG's place here.
    const auto next = client.nextMessage (waitMs);
    ASSERT_TRUE (next.has_value());
    EXPECT_EQ (next->type, "PONG");  // no READY again, no initial state

    EXPECT_NE (backend.logText().find ("WARNING: no AUTH token set"), std::string::npos);
    EXPECT_EQ (backend.stop(), 0);
}

} // namespace
} // namespace quorvalen::test
