#include "core/BoundedJson.h"
#include "core/BridgeServer.h"
#include "core/JsonWriter.h"
#include "support/FreePort.h"
#include "support/TestLog.h"
#include "support/WsTestClient.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <thread>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvalen
{
namespace
{

using test::WsTestClient;

constexpr int waitMs = 5000;
/** For a state of tens of MB to cross the loopback and be read: a second or
    two under the sanitizers, many more while other test runs share the
    machine. How fast it goes is BridgeBench's figure, not this test's. */
constexpr int largeStateWaitMs = 60000;
const juce::String token = "s3cret-token";

juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [key, value] : properties)
        o->setProperty (key, value);
    return juce::var (o);
}

void pumpMessages()
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
}

/** The names of this process's threads, sorted, from /proc/self/task/<id>/comm. */
std::vector<juce::String> threadNames()
{
    std::vector<juce::String> names;
    for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
        names.push_back (task.getChildFile ("comm").loadFileAsString().trimEnd());
    std::sort (names.begin(), names.end());
    return names;
}

std::vector<juce::String> bridgeThreadNames()
{
    auto names = threadNames();
    names.erase (std::remove_if (names.begin(), names.end(), [] (const juce::String& n) { return ! n.startsWith ("bridge-io-"); }),
                 names.end());
    return names;
}

/** Larger than what a sending thread writes itself: such a reply goes through
    the connection's I/O thread. */
juce::String largeText()
{
    static const auto text = juce::String::repeatedString ("x", 64 << 10);
    return text;
}

/** A server in this process whose handler records what it dispatches and
    answers "PING" with a broadcast "PONG" and "LARGE" with a 64 KiB "LARGE" ("PUMP" runs the message loop
    inside the handler); its client-ready handler pushes two
    envelopes, like the initial state push. */
class BridgeServerTest : public testing::Test
{
protected:
    void startServer (const juce::String& serverToken, BridgePendingLimits limits = {})
    {
        server = std::make_unique<BridgeServer> (
            serverToken,
            [this] (BridgeServer& s, const juce::String& type, const juce::var& payload) {
                dispatched.push_back (type);
                dispatchedPayloads.push_back (payload);
                if (type == "PING")
                    s.broadcast ("PONG", payload);
                else if (type == "LARGE")
                    s.broadcast ("LARGE", object ({ { "n", payload["n"] }, { "blob", largeText() } }));
                else if (type == "PUMP")
                    pumpMessages();  // as a handler that waits in a nested message loop
            },
            [this] (ClientSender send) {
                ++clientReadyCalls;
                send ("PROJECT_STATE", initialState);
                send ("EDIT_UNDO_STATE", object ({ { "canUndo", false } }));
            },
            juce::StringArray(), limits);

        ASSERT_TRUE (server->start (port));
    }

    std::unique_ptr<WsTestClient> connect (const WsTestClient::Headers& headers = {},
                                           WsTestClient::Reading reading = WsTestClient::Reading::immediately)
    {
        auto client = std::make_unique<WsTestClient>();
        client->setWaitPump (pumpMessages);
        EXPECT_TRUE (client->connect (port, headers, reading));
        return client;
    }

    bool pumpUntil (const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (waitMs);
        while (! condition())
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            pumpMessages();
        }
        return true;
    }

    static juce::String nextType (WsTestClient& client)
    {
        const auto message = client.nextMessage (waitMs);
        return message ? message->type : juce::String ("<nothing>");
    }

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const int port = test::findFreeLoopbackPort();
    std::vector<juce::String> dispatched;  // message thread
    std::vector<juce::var> dispatchedPayloads;
    juce::var initialState = object ({ { "tracks", juce::var (juce::Array<juce::var>()) } });  // what the client-ready handler pushes
    int clientReadyCalls = 0;
    std::unique_ptr<BridgeServer> server;  // declared last: stops before the rest goes
};

TEST_F (BridgeServerTest, AuthWithTheRightTokenGetsReadyThenTheInitialPushAndLaterAuthIsIgnored)
{
    startServer (token);
    auto client = connect();

    client->send ("AUTH", object ({ { "token", token } }));

    const auto ready = client->nextMessage (waitMs);
    ASSERT_TRUE (ready.has_value());
    EXPECT_EQ (ready->type, "READY");
    EXPECT_EQ (ready->payload["version"].toString(), "1.10.0");
    EXPECT_EQ (nextType (*client), "PROJECT_STATE");
    EXPECT_EQ (nextType (*client), "EDIT_UNDO_STATE");

    // A second AUTH neither answers nor reaches the handler: the PING sent
    // after it is the next thing either side sees.
    client->send ("AUTH", object ({ { "token", token } }));
    client->send ("PING", object ({ { "n", 7 } }));

    const auto pong = client->nextMessage (waitMs);
    ASSERT_TRUE (pong.has_value());
    EXPECT_EQ (pong->type, "PONG");
    EXPECT_EQ ((int) pong->payload["n"], 7);
    EXPECT_EQ (dispatched, std::vector<juce::String> { "PING" });
    EXPECT_EQ (clientReadyCalls, 1);
}

TEST_F (BridgeServerTest, NothingBroadcastComesBetweenReadyAndTheInitialPush)
{
    startServer (token);
    WsTestClient client;  // reads without running the message loop: the push waits
    ASSERT_TRUE (client.connect (port));
    client.send ("AUTH", object ({ { "token", token } }));
    ASSERT_EQ (nextType (client), "READY");

    // Authenticated, its initial push still queued for the message thread.
    server->broadcast ("ENGINE_AUDIO_STATUS", object ({ { "state", "ready" } }));

    client.setWaitPump (pumpMessages);
    client.send ("PING", object ({ { "n", 1 } }));
    EXPECT_EQ (nextType (client), "PROJECT_STATE");
    EXPECT_EQ (nextType (client), "EDIT_UNDO_STATE");
    EXPECT_EQ (nextType (client), "PONG");
}

TEST_F (BridgeServerTest, ClientThatFailsAuthIsClosedNormallyWithoutReachingTheHandler)
{
    struct Case
    {
        const char* what;
        const char* type;
        juce::var payload;
    };

    const Case cases[] = {
        { "last character wrong", "AUTH", object ({ { "token", "s3cret-tokeN" } }) },
        { "one character longer", "AUTH", object ({ { "token", token + "x" } }) },
        { "prefix only", "AUTH", object ({ { "token", "s3cret" } }) },
        { "no token", "AUTH", object ({}) },
        { "payload not an object", "AUTH", juce::var (token) },
        { "request before AUTH", "PING", object ({ { "token", token } }) },
    };

    startServer (token);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto client = connect();
        client->send (c.type, c.payload);

        EXPECT_EQ (client->waitForClose (waitMs), std::optional<int> (1000));
        EXPECT_EQ (client->receivedCount(), 0);
    }

    EXPECT_TRUE (dispatched.empty());
    EXPECT_EQ (clientReadyCalls, 0);
}

// Hostile local programs that open connections and never authenticate must
// not keep the frontend out: only the newest few may wait for "AUTH".
TEST_F (BridgeServerTest, UnauthenticatedClientsBeyondTheFewNewestAreClosedSoTheFrontendGetsIn)
{
    startServer (token);

    // More than the connection limit of 128.
    constexpr int hostileCount = 130;
    const auto kept = (int) BridgePendingLimits::defaultMaxPendingConnections - 1;  // the frontend is pending too

    std::vector<std::unique_ptr<WsTestClient>> hostile;
    for (int i = 0; i < hostileCount; ++i)
    {
        hostile.push_back (std::make_unique<WsTestClient>());
        hostile.back()->setWaitPump (pumpMessages);
        ASSERT_TRUE (hostile.back()->connect (port)) << "client " << i;
        // Registered before the next one connects, so "oldest" is the connection order.
        if (i >= (int) BridgePendingLimits::defaultMaxPendingConnections)
        {
            ASSERT_EQ (hostile[(size_t) (i - (int) BridgePendingLimits::defaultMaxPendingConnections)]->waitForClose (waitMs),
                       std::optional<int> (1000)) << "client " << i;
        }
    }

    auto frontend = connect();
    frontend->send ("AUTH", object ({ { "token", token } }));
    EXPECT_EQ (nextType (*frontend), "READY");

    for (int i = 0; i < hostileCount - kept; ++i)
        EXPECT_EQ (hostile[(size_t) i]->waitForClose (waitMs), std::optional<int> (1000)) << "client " << i;
    for (int i = hostileCount - kept; i < hostileCount; ++i)
        EXPECT_FALSE (hostile[(size_t) i]->waitForClose (0).has_value()) << "client " << i;

    // The ready handler runs from a posted message: pump until it has.
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) waitMs;
    while (clientReadyCalls == 0 && juce::Time::getMillisecondCounter() < deadline)
        pumpMessages();
    EXPECT_EQ (clientReadyCalls, 1);
}

/** True once the server has closed the socket (end of stream or reset);
    looks at least once, also with a time-out of 0. */
bool closedByServer (juce::StreamingSocket& socket, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    do
    {
        const auto ready = socket.waitUntilReady (true, timeoutMs > 0 ? 50 : 0);
        if (ready < 0)
            return true;
        char byte = 0;
        if (ready > 0 && socket.read (&byte, 1, false) <= 0)
            return true;
    } while (juce::Time::getMillisecondCounterHiRes() < deadline);
    return false;
}

// Plain TCP connections that never start their WebSocket handshake, one more
// than the connection limit, as a program opening them again as they drop
// keeps them: the oldest gives way to each new connection, so the frontend
// still gets in, login after login. The handshake time-out is long, so that
// only the limit can close them.
TEST_F (BridgeServerTest, IdleSocketsAtTheConnectionLimitGiveWayToTheFrontend)
{
    BridgePendingLimits limits;
    limits.maxConnections = 8;
    limits.handshakeTimeout = std::chrono::minutes (1);
    startServer (token, limits);

    std::vector<std::unique_ptr<juce::StreamingSocket>> idle;
    for (size_t i = 0; i < limits.maxConnections + 1; ++i)
    {
        idle.push_back (std::make_unique<juce::StreamingSocket>());
        ASSERT_TRUE (idle.back()->connect ("127.0.0.1", port, waitMs)) << "socket " << i;
    }
    EXPECT_TRUE (closedByServer (*idle.front(), waitMs)) << "the newest socket did not take the oldest's place";
    EXPECT_FALSE (closedByServer (*idle.back(), 0)) << "the newest socket was refused";

    // Each stays connected, so that each takes a place of its own.
    std::vector<std::unique_ptr<WsTestClient>> frontends;
    constexpr size_t logins = 3;
    for (size_t login = 0; login < logins; ++login)
    {
        frontends.push_back (connect());
        frontends.back()->send ("AUTH", object ({ { "token", token } }));
        EXPECT_EQ (nextType (*frontends.back()), "READY") << "login " << login;
        EXPECT_TRUE (closedByServer (*idle[login + 1], waitMs)) << "login " << login;
    }
    EXPECT_FALSE (closedByServer (*idle.back(), 0));
}

TEST_F (BridgeServerTest, ClientThatDoesNotAuthenticateInTimeIsClosedNormally)
{
    const auto authTimeout = std::chrono::milliseconds (300);
    startServer (token, BridgePendingLimits { BridgePendingLimits::defaultMaxPendingConnections, authTimeout });

    const auto connectedAt = std::chrono::steady_clock::now();
    auto silent = connect();
    auto frontend = connect();
    frontend->send ("AUTH", object ({ { "token", token } }));
    ASSERT_EQ (nextType (*frontend), "READY");

    EXPECT_EQ (silent->waitForClose (waitMs), std::optional<int> (1000));
    EXPECT_GE (std::chrono::steady_clock::now() - connectedAt, authTimeout);
    EXPECT_EQ (silent->receivedCount(), 0);

    // The authenticated client outlives the time-out.
    const auto pastTimeout = std::chrono::steady_clock::now() + authTimeout * 2;
    ASSERT_FALSE (frontend->waitForClose ((int) (authTimeout * 2).count()).has_value());
    ASSERT_GE (std::chrono::steady_clock::now(), pastTimeout);
    frontend->send ("PING", object ({}));
    EXPECT_TRUE (frontend->waitFor ("PONG", waitMs).has_value());
}

TEST_F (BridgeServerTest, WithoutTokenNoPendingLimitApplies)
{
    const auto authTimeout = std::chrono::milliseconds (200);
    startServer ({}, BridgePendingLimits { 1, authTimeout });

    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (int i = 0; i < 3; ++i)
    {
        clients.push_back (connect());
        ASSERT_EQ (nextType (*clients.back()), "READY");
    }

    ASSERT_FALSE (clients.front()->waitForClose ((int) (authTimeout * 3).count()).has_value());
    for (auto& client : clients)
    {
        client->send ("PING", object ({}));
        EXPECT_TRUE (client->waitFor ("PONG", waitMs).has_value());
        EXPECT_FALSE (client->waitForClose (0).has_value());
    }
}

// Before "AUTH" only a small, well-formed "AUTH" is valid: anything else ends
// the connection, and a large frame does so before it is buffered and parsed.
TEST_F (BridgeServerTest, BeforeAuthOnlyASmallAuthIsAccepted)
{
    struct Case
    {
        const char* name;
        std::string frame;
        std::optional<int> closeCode;  // nullopt: authenticates
    };

    const auto auth = [] (std::size_t paddingBytes) {
        return "{\"type\": \"AUTH\", \"payload\": {\"token\": \"" + token.toStdString() + "\", \"pad\": \""
               + std::string (paddingBytes, 'x') + "\"}}";
    };

    const Case cases[] = {
        { "AUTH of 60000 bytes", auth (60000), std::nullopt },
        { "AUTH just over 64 KiB", auth (64u << 10), 1009 },
        { "AUTH of 60 MB", auth (60u << 20), 1009 },
        { "text that is not JSON", "not json", 1000 },
        { "an object without type", "{\"payload\": {}}", 1000 },
        { "200000 nested arrays", std::string (200000, '[') + std::string (200000, ']'), 1009 },
        { "60000 nested arrays after a single-quoted quote", "['\"'," + std::string (60000, '['), 1000 },
        { "a minus at the end", "[[-", 1000 },
    };

    startServer (token);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto client = connect();
        // A refused frame may end the connection before all of it is written.
        const auto isWritten = client->sendRaw (c.frame);

        if (c.closeCode)
        {
            // When the frame is larger than the socket buffers, the client is
            // still writing as the server ends the connection, and may see the
            // end before the close frame.
            const auto closeCode = client->waitForClose (waitMs);
            ASSERT_TRUE (closeCode.has_value());
            if (c.frame.size() <= (1u << 18) || closeCode != 1006)
            {
                EXPECT_EQ (closeCode, c.closeCode);
            }
            EXPECT_EQ (client->receivedCount(), 0);
            continue;
        }

        ASSERT_TRUE (isWritten);
        EXPECT_EQ (nextType (*client), "READY");

        // After AUTH the normal limit applies again.
        client->send ("PING", object ({ { "blob", juce::String::repeatedString ("y", 1 << 20) } }));
        EXPECT_TRUE (client->waitFor ("PONG", waitMs).has_value());
    }

    EXPECT_EQ (clientReadyCalls, 1);
}

TEST_F (BridgeServerTest, WithoutTokenClientsGetReadyAtOnceAndAuthIsIgnored)
{
    startServer ({});
    auto client = connect();

    EXPECT_EQ (nextType (*client), "READY");

    client->send ("AUTH", object ({ { "token", "anything" } }));
    client->send ("PING", object ({}));

    EXPECT_EQ (nextType (*client), "PONG");
    EXPECT_EQ (dispatched, std::vector<juce::String> { "PING" });
    EXPECT_EQ (clientReadyCalls, 0);
}

// Requests that pile up while the message thread is busy run as one batch,
// also when a handler pumps the message loop in the middle of it: each
// client's requests run in the order sent, and every client, whichever I/O
// thread it is on, hears the answers in the order they were given.
TEST_F (BridgeServerTest, RequestsQueuedTogetherKeepTheirOrder)
{
    startServer ({});
    constexpr int clientCount = 6;  // more clients than I/O threads
    constexpr int pingsEach = 40;

    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (int c = 0; c < clientCount; ++c)
    {
        clients.push_back (connect());
        ASSERT_EQ (nextType (*clients.back()), "READY");
    }

    // Nothing pumps the message loop while these go out, so they queue up.
    for (int n = 0; n < pingsEach; ++n)
        for (int c = 0; c < clientCount; ++c)
        {
            if (n == pingsEach / 2)
            {
                ASSERT_TRUE (clients[(size_t) c]->send ("PUMP"));
            }
            ASSERT_TRUE (clients[(size_t) c]->send ("PING", object ({ { "client", c }, { "n", n } })));
        }

    const auto expectedCount = (size_t) (clientCount * (pingsEach + 1));
    ASSERT_TRUE (pumpUntil ([&] { return dispatched.size() >= expectedCount; }));
    EXPECT_EQ (dispatched.size(), expectedCount);

    std::vector<std::string> answered;  // "client/n" in the order handled
    std::vector<int> nextOf (clientCount, 0);
    for (size_t i = 0; i < dispatched.size(); ++i)
    {
        if (dispatched[i] != "PING")
            continue;
        const auto c = (int) dispatchedPayloads[i]["client"];
        const auto n = (int) dispatchedPayloads[i]["n"];
        ASSERT_TRUE (c >= 0 && c < clientCount);
        EXPECT_EQ (n, nextOf[(size_t) c]++) << "client " << c;
        answered.push_back (std::to_string (c) + "/" + std::to_string (n));
    }

    for (int c = 0; c < clientCount; ++c)
    {
        std::vector<std::string> heard;
        while (heard.size() < answered.size())
        {
            const auto pong = clients[(size_t) c]->waitFor ("PONG", waitMs);
            ASSERT_TRUE (pong.has_value()) << "client " << c << " after " << heard.size();
            heard.push_back (std::to_string ((int) (*pong)["client"]) + "/" + std::to_string ((int) (*pong)["n"]));
        }
        EXPECT_EQ (heard, answered) << "client " << c;
    }
}

TEST_F (BridgeServerTest, RepliesKeepTheirOrderWhetherWrittenByTheSenderOrTheConnectionsThread)
{
    // One client: small replies may be written by the thread that sends them,
    // large ones go through the connection's thread, and another thread pushes
    // its own envelopes meanwhile. Neither stream may be reordered or lose one.
    startServer ({});
    auto client = connect();
    ASSERT_EQ (nextType (*client), "READY");

    constexpr int requestCount = 200;
    constexpr int pushCount = 200;
    for (int n = 0; n < requestCount; ++n)
        ASSERT_TRUE (client->send (n % 4 == 3 ? "LARGE" : "PING", object ({ { "n", n } })));

    auto pusher = std::async (std::launch::async, [this] {
        for (int n = 0; n < pushCount; ++n)
            server->broadcast ("PUSH", object ({ { "n", n } }));
    });
    ASSERT_TRUE (pumpUntil ([&] { return dispatched.size() >= (size_t) requestCount; }));
    ASSERT_EQ (pusher.wait_for (std::chrono::milliseconds (waitMs)), std::future_status::ready);

    int nextReply = 0, nextPush = 0;
    while (nextReply < requestCount || nextPush < pushCount)
    {
        const auto message = client->nextMessage (waitMs);
        ASSERT_TRUE (message.has_value()) << "replies " << nextReply << ", pushes " << nextPush;

        if (message->type == "PUSH")
        {
            EXPECT_EQ ((int) message->payload["n"], nextPush++);
            continue;
        }

        const auto n = (int) message->payload["n"];
        EXPECT_EQ (n, nextReply++);
        EXPECT_EQ (message->type, n % 4 == 3 ? "LARGE" : "PONG") << n;
        if (message->type == "LARGE")
        {
            EXPECT_EQ (message->payload["blob"].toString().length(), largeText().length()) << n;
        }
    }
}

TEST_F (BridgeServerTest, MalformedFramesAreDroppedAndTheConnectionStaysUp)
{
    startServer ({});
    auto client = connect();
    ASSERT_EQ (nextType (*client), "READY");

    for (const char* frame : { "not json", "[1, 2]", "\"bare string\"", "{\"type\": \"\"}", "{\"payload\": {}}",
                               "{}", "{\"type\": \"HALF\"", "" })
    {
        SCOPED_TRACE (frame);
        EXPECT_TRUE (client->sendRaw (frame));
    }

    EXPECT_TRUE (client->sendBinary ("{\"type\": \"BAD_UTF8\xff\"}"));

    // A numeric type is read as its decimal text.
    client->sendRaw ("{\"type\": 5}");
    client->send ("PING", object ({}));

    EXPECT_EQ (nextType (*client), "PONG");
    EXPECT_EQ (dispatched, (std::vector<juce::String> { "5", "PING" }));
    EXPECT_TRUE (dispatchedPayloads.front().isVoid());
}

// A frame the reader refuses is dropped like any malformed one, but the
// frontend's request is lost with it: the log says why.
TEST_F (BridgeServerTest, FramesTheReaderRefusesAreLoggedWithTheReason)
{
    test::TestLog log;
    startServer ({});
    auto client = connect();
    ASSERT_EQ (nextType (*client), "READY");

    // A number past the double range, a frame cut short, a frame with text after its envelope.
    for (const char* frame : { "{\"type\": \"TRANSPORT_SEEK\", \"payload\": {\"positionMs\": 1e400}}",
                               "{\"type\": \"HALF\"", "{\"type\": \"PING\"} trailing" })
        EXPECT_TRUE (client->sendRaw (frame)) << frame;
    client->send ("PING", object ({}));
    EXPECT_EQ (nextType (*client), "PONG");
    EXPECT_EQ (dispatched, (std::vector<juce::String> { "PING" }));

    if (log.isOurs())
    {
        EXPECT_EQ (log.count ({ "frame dropped: ", "Number too big" }), 1);
        EXPECT_EQ (log.count ({ "frame dropped: ", "at byte" }), 3);
    }
}

TEST_F (BridgeServerTest, FramesTheProtocolForbidsCloseOnlyThatConnection)
{
    struct Case { const char* name; std::string frame; int closeCode; };
    const Case cases[] = {
        { "invalid UTF-8 in a text frame", "{\"type\": \"PING\", \"payload\": \"\xc3\x28\"}", 1007 },
        { "a message over the 64 MiB limit",
          "{\"type\": \"PING\", \"payload\": \"" + std::string ((64u << 20) + 1, 'x') + "\"}", 1009 },
    };

    startServer ({});
    auto good = connect();
    ASSERT_EQ (nextType (*good), "READY");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto bad = connect();
        bad->sendRaw (c.frame);
        // 64 MiB through the sanitizer build takes a while on a loaded machine.
        EXPECT_EQ (bad->waitForClose (60000), std::optional<int> (c.closeCode));

        good->send ("PING", object ({}));
        EXPECT_EQ (nextType (*good), "PONG");
    }
    EXPECT_EQ (dispatched, (std::vector<juce::String> { "PING", "PING" }));
}

TEST_F (BridgeServerTest, BrowserPagesFromOtherOriginsAreRefusedAtTheHandshake)
{
    startServer ({});

    for (const char* origin : { "http://evil.example", "https://evil.example:443", "null", "file://evil.example",
                                "file:///", "file://localhost", "file:", "http://localhost.evil.example",
                                "http://127.0.0.1.evil.example", "http://localhost@evil.example",
                                "chrome-extension://abcdef", "http://localhost:" })
    {
        SCOPED_TRACE (origin);
        WsTestClient client;
        EXPECT_FALSE (client.connect (port, { { "Origin", origin } }));
        EXPECT_EQ (client.handshakeStatus(), 403);
    }

    // "file://": a page an application shell loaded from disk.
    for (const char* origin : { "http://localhost:5173", "http://127.0.0.1", "https://[::1]:8443", "HTTP://LOCALHOST",
                                "file://" })
    {
        SCOPED_TRACE (origin);
        auto client = connect ({ { "Origin", origin } });
        EXPECT_EQ (nextType (*client), "READY");
    }
}

TEST_F (BridgeServerTest, ClientThatStopsReadingIsDroppedWithoutHoldingUpOthers)
{
    startServer ({});

    auto stalled = connect ({}, WsTestClient::Reading::deferred);
    auto reader = connect();
    ASSERT_EQ (nextType (*reader), "READY");

    // The stalled client's PING proves it is registered before the flood starts.
    stalled->send ("PING", object ({}));
    ASSERT_TRUE (pumpUntil ([this] { return ! dispatched.empty(); }));
    ASSERT_EQ (nextType (*reader), "PONG");

    // Twice the queue limit of one connection, well beyond what the socket buffers hold.
    constexpr int envelopeCount = 128;
    const auto blob = juce::String::repeatedString ("x", 1 << 20);

    // The flood keeps at most 16 envelopes ahead of the reading client, which
    // (parsing 1 MB frames under the sanitizers) reads slower than the server
    // sends: only the stalled client may fall 64 MB behind.
    constexpr int readerLead = 16;
    std::atomic<int> readerReceived { 0 };
    std::atomic<bool> readerFailed { false };
    auto flood = std::async (std::launch::async, [this, &blob, &readerReceived, &readerFailed] {
        for (int i = 0; i < envelopeCount && ! readerFailed; ++i)
        {
            while (i - readerReceived.load() > readerLead && ! readerFailed)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            server->broadcast ("BLOB", object ({ { "index", i }, { "blob", blob } }));
        }
    });

    for (int i = 0; i < envelopeCount; ++i)
    {
        const auto payload = reader->waitFor ("BLOB", waitMs);
        readerFailed = ! payload.has_value() || (int) (*payload)["index"] != i;
        ASSERT_TRUE (payload.has_value()) << "missing envelope " << i;
        ASSERT_EQ ((int) (*payload)["index"], i);
        readerReceived = i + 1;
    }

    ASSERT_EQ (flood.wait_for (std::chrono::milliseconds (waitMs)), std::future_status::ready);

    // Before it sees the end the client reads what the socket buffers held
    // (tens of MB where the receive buffer may grow to 32 MB).
    stalled->startReading();
    EXPECT_TRUE (stalled->waitForClose (4 * waitMs).has_value());
    EXPECT_LT (stalled->receivedCount(), envelopeCount);
}

TEST_F (BridgeServerTest, AStateLargerThanTheSendBudgetReachesEveryClientThatReads)
{
    // Beyond what a connection may have queued (64 MB): READY goes before it and
    // EDIT_UNDO_STATE and broadcasts come around it, and still none of them
    // may make a client that reads look like one that does not.
    const auto stateBytes = (64 << 20) + (1 << 20);
    initialState = preparedJson (R"({"blob":")" + std::string ((size_t) stateBytes, 'x') + R"("})");
    startServer (token);
    auto authenticated = [this]
    {
        auto client = connect();
        client->parseFramesUpTo (1 << 20);
        client->send ("AUTH", object ({ { "token", token } }));
        EXPECT_EQ (nextType (*client), "READY");
        return client;
    };

    auto first = authenticated();
    ASSERT_TRUE (pumpUntil ([this] { return clientReadyCalls == 1; }));
    auto second = authenticated();
    ASSERT_TRUE (pumpUntil ([this] { return clientReadyCalls == 2; }));
    server->broadcast ("PONG", object ({ { "n", 1 } }));

    for (auto* client : { first.get(), second.get() })
    {
        const auto state = client->nextMessage (largeStateWaitMs);
        ASSERT_TRUE (state.has_value());
        ASSERT_EQ (state->type, "PROJECT_STATE");
        EXPECT_GT (state->text.size(), (size_t) stateBytes);
        EXPECT_EQ (nextType (*client), "EDIT_UNDO_STATE");
        EXPECT_EQ (nextType (*client), "PONG");
    }

    first->send ("PING", object ({ { "n", 2 } }));
    EXPECT_TRUE (first->waitFor ("PONG", waitMs).has_value());
    EXPECT_TRUE (second->waitFor ("PONG", waitMs).has_value());
    EXPECT_FALSE (first->waitForClose (0).has_value());
    EXPECT_FALSE (second->waitForClose (0).has_value());
}

TEST_F (BridgeServerTest, ListeningFailsOnABusyPortButARestartReusesItsOwn)
{
    BridgeServer other ({}, {}, {});
    other.broadcast ("BEFORE_START", {});

    startServer ({});
    EXPECT_FALSE (other.start (port));
    EXPECT_FALSE (other.isRunning());

    // The server closes first, which leaves the port's connection in TIME_WAIT.
    auto client = connect();
    ASSERT_EQ (nextType (*client), "READY");
    server->stop();
    EXPECT_EQ (client->waitForClose (waitMs), std::optional<int> (1000));
    server->stop();
    server->broadcast ("AFTER_STOP", {});
    EXPECT_FALSE (server->isRunning());

    server.reset();
    startServer ({});
    EXPECT_TRUE (server->isRunning());
}

// Named apart from the audio transport's threads, and joined by stop().
TEST_F (BridgeServerTest, IoThreadsAreNamedBridgeIoAndEndWithStop)
{
    ASSERT_TRUE (bridgeThreadNames().empty());

    startServer ({});
    // Each thread names itself once it runs, which a loaded machine may delay.
    const std::vector<juce::String> expected { "bridge-io-0", "bridge-io-1", "bridge-io-2", "bridge-io-3" };
    const auto deadline = juce::Time::getMillisecondCounter() + 5000;
    while (bridgeThreadNames() != expected && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (5);
    EXPECT_EQ (bridgeThreadNames(), expected);
    for (const auto& name : threadNames())
        EXPECT_FALSE (name.containsIgnoreCase ("transport")) << name;

    // Joined: a joined thread's entry in /proc may outlast the join by a moment.
    server->stop();
    const auto gone = juce::Time::getMillisecondCounter() + 5000;
    while (! bridgeThreadNames().empty() && juce::Time::getMillisecondCounter() < gone)
        juce::Thread::sleep (5);
    EXPECT_TRUE (bridgeThreadNames().empty());
}

TEST (BridgeEnvelope, LeavesOutAVoidPayloadAndStaysOnOneLine)
{
    const auto bare = serialiseEnvelope ("READY", {});
    EXPECT_EQ (bare, R"({"type": "READY"})");

    const auto full = serialiseEnvelope ("LEVEL", object ({ { "nested", object ({ { "valueDb", 1.0 / 3.0 } }) } }));
    EXPECT_EQ (full.find_first_of ("\r\n"), std::string::npos);
    EXPECT_EQ (full.rfind (R"({"type": "LEVEL", "payload": )", 0), 0u) << full;

    juce::var parsed;
    ASSERT_TRUE (parseJsonBounded (std::string_view (full), parsed, 8).wasOk());
    EXPECT_EQ ((double) parsed["payload"]["nested"]["valueDb"], 1.0 / 3.0);  // read back exactly
}

} // namespace
} // namespace quorvalen
