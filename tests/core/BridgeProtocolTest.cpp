// What a local client can send the real executable without taking it down or
// locking the frontend out: malformed envelopes, hostile nesting, random
// frames, and floods from clients that never authenticate.
#include "support/BackendProcess.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quorvalen::test
{
namespace
{
constexpr int waitMs = 10000;
constexpr int pollMs = 50;  // how often a wait checks whether the connection closed

juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [key, value] : properties)
        o->setProperty (key, value);
    return juce::var (o);
}

std::string nested (int depth, const std::string& open, const std::string& inner, const std::string& close)
{
    std::string text;
    text.reserve ((size_t) depth * (open.size() + close.size()) + inner.size());
    for (int i = 0; i < depth; ++i)
        text += open;
    text += inner;
    for (int i = 0; i < depth; ++i)
        text += close;
    return text;
}

/** Resident memory in KiB from /proc/<pid>/status; -1 when unreadable. */
long residentKiB (pid_t pid)
{
    std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
    for (std::string line; std::getline (status, line);)
        if (line.rfind ("VmRSS:", 0) == 0)
            return std::stol (line.substr (6));
    return -1;
}

/** The sanitizer's quarantine holds freed memory back (256 MiB by default), so
    resident memory would track churn rather than what the backend keeps. */
BackendOptions withSmallQuarantine()
{
    const char* inherited = std::getenv ("ASAN_OPTIONS");
    const std::string sanitizerOptions = inherited != nullptr ? inherited : "";

    BackendOptions options;
    options.environment["ASAN_OPTIONS"] = sanitizerOptions + (sanitizerOptions.empty() ? "" : ":") + "quarantine_size_mb=4";
    return options;
}

class BridgeProtocol : public testing::Test
{
protected:
    BridgeProtocol() : backend (withSmallQuarantine()) {}

    void SetUp() override { ASSERT_TRUE (backend.waitUntilRunning()) << backend.stderrText(); }

    // Exit code 0 also means the sanitizer found no leak at exit.
    void TearDown() override { EXPECT_EQ (backend.stop(), 0) << backend.stderrText(); }

    /** Connected and past "READY"; null when any step fails. */
    std::unique_ptr<WsTestClient> connectAuthenticated()
    {
        auto client = std::make_unique<WsTestClient>();
        if (! client->connect (backend.port()) || ! client->send ("AUTH", object ({ { "token", "test-token" } }))
            || ! client->waitFor ("READY", waitMs))
            return nullptr;
        return client;
    }

    /** Sends "PING" {id} and waits for the "PONG" with that id: the types
        received before it, or nullopt when it never came or the connection
        closed first. */
    static std::optional<std::vector<juce::String>> pingPong (WsTestClient& client, int id)
    {
        if (! client.send ("PING", object ({ { "id", id } })))
            return std::nullopt;

        std::vector<juce::String> before;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (waitMs);

        while (std::chrono::steady_clock::now() < deadline)
        {
            if (auto message = client.nextMessage (pollMs))
            {
                if (message->type == "PONG" && message->payload["id"] == juce::var (id))
                    return before;
                before.push_back (message->type);
            }
            else if (client.waitForClose (0))
            {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    /** The slowest of `count` PING round trips in ms; -1 when one got no PONG. */
    static double slowestPingMs (WsTestClient& client, int count, int firstId)
    {
        double slowest = 0;
        for (int i = 0; i < count; ++i)
        {
            const auto sentAt = std::chrono::steady_clock::now();
            if (! pingPong (client, firstId + i))
                return -1;
            slowest = std::max (slowest, std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - sentAt).count());
        }
        return slowest;
    }

    bool isAlive() { return ! backend.waitForExit (0).has_value(); }

    BackendProcess backend;
};

TEST_F (BridgeProtocol, MalformedEnvelopesAreDroppedAndTheConnectionStaysUp)
{
    struct Case
    {
        const char* what;
        std::string frame;
        bool binary = false;
    };

    const Case cases[] = {
        { "not JSON", "not json" },
        { "truncated JSON", "{\"type\": \"PING\", \"payload\": {\"id\": 1}" },
        { "empty frame", "" },
        { "array", "[{\"type\": \"PING\", \"payload\": {\"id\": 1}}]" },
        { "bare string", "\"PING\"" },
        { "bare number", "42" },
        { "null", "null" },
        { "empty type", "{\"type\": \"\", \"payload\": {\"id\": 1}}" },
        { "missing type", "{\"payload\": {\"id\": 1}}" },
        { "type null", "{\"type\": null}" },
        { "type object", "{\"type\": {\"name\": \"PING\"}}" },
        { "type array", "{\"type\": [\"PING\"]}" },
        { "type boolean", "{\"type\": true}" },
        { "type out of double range", "{\"type\": 1e999}" },
        { "type with a lone surrogate escape", "{\"type\": \"\\ud800\"}" },
        { "binary frame with invalid UTF-8", "{\"type\": \"PING\xff\"}", true },
        { "200000 nested arrays", nested (200000, "[", "", "]") },
        { "200000 nested arrays as payload", "{\"type\": \"DEEP\", \"payload\": " + nested (200000, "[", "", "]") + "}" },
        { "200000 nested objects as payload", "{\"type\": \"DEEP\", \"payload\": " + nested (200000, "{\"a\": ", "0", "}") + "}" },
        { "200000 unclosed arrays", nested (200000, "[", "", "") },
        { "deep arrays after a single-quoted quote", "['\"'," + nested (100000, "[", "", "") },
        { "deep arrays in an object after a single-quoted quote", "{\"a\":'\"',\"b\":" + nested (100000, "[", "", "") },
        { "a minus at the end", "[[-" },
        { "a number without digits after its point", "{\"type\": \"PING\", \"payload\": {\"id\": 1.}}" },
    };

    auto client = connectAuthenticated();
    ASSERT_TRUE (client);
    ASSERT_TRUE (pingPong (*client, 0));  // drains the initial state push

    int probeId = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (c.binary ? client->sendBinary (c.frame) : client->sendRaw (c.frame));

        // A frame answered as a request, or a handler that threw, would show
        // up before the probe's PONG.
        const auto before = pingPong (*client, probeId++);
        ASSERT_TRUE (before.has_value()) << "no PONG; backend alive: " << isAlive();
        for (const auto& type : *before)
            EXPECT_TRUE (type != "PONG" && type != "ENGINE_ERROR") << type;
    }

    EXPECT_TRUE (isAlive());
}

TEST_F (BridgeProtocol, NumericTypeIsLoggedAsUnhandled)
{
    auto client = connectAuthenticated();
    ASSERT_TRUE (client);
    ASSERT_TRUE (client->sendRaw ("{\"type\": 5}"));
    EXPECT_TRUE (backend.waitForLog ("unhandled message type: 5"));
}

//==============================================================================
struct RandomFrame
{
    std::string bytes;
    bool binary;
};

/** Raw bytes (text frames of them mostly fail UTF-8 validation, which closes
    the connection), JSON-like token soup, and mutated envelopes that parse
    now and then. Requests are limited to PING and unknown types, so no
    handler acts on the backend's state. */
RandomFrame makeRandomFrame (std::mt19937& random)
{
    const auto below = [&random] (int n) { return std::uniform_int_distribution<int> (0, n - 1) (random); };
    std::string bytes;

    switch (below (8))
    {
        case 0:
        case 1:
        {
            bytes.resize ((size_t) below (65536));
            for (auto& b : bytes)
                b = (char) below (256);
            return { bytes, below (2) == 0 };
        }

        case 2:
        case 3:
        case 4:
        {
            static const char* const tokens[] = { "{", "}", "[", "]", ":", ",", " ", "\"type\"", "\"payload\"",
                                                  "\"PING\"", "\"AUTH\"", "\"id\"", "0", "-1", "1e308", "3.5",
                                                  "true", "false", "null", "\"", "\"\\u0000\"", "\"\\ud800\"",
                                                  "\"\\\"\"", "\"xxxxxxxxxxxxxxxx\"" };
            for (int i = below (4000); i > 0; --i)
                bytes += tokens[below ((int) std::size (tokens))];
            return { bytes, false };
        }

        default:
        {
            const std::string type = below (4) == 0 ? "PING" : "FUZZ_" + std::to_string (below (100));
            bytes = "{\"type\": \"" + type + "\", \"payload\": {\"id\": 7, \"text\": \""
                    + std::string ((size_t) below (65536), 'a') + "\", \"list\": [1, [2.5, [null]], {\"k\": true}]}}";

            for (int m = below (4); m > 0; --m)
            {
                const auto at = (size_t) below ((int) bytes.size());
                const auto printable = (char) (' ' + below (95));
                switch (below (3))
                {
                    case 0:  bytes.erase (at, 1); break;
                    case 1:  bytes.insert (at, 1, printable); break;
                    default: bytes[at] = printable; break;
                }
            }
            return { bytes, below (8) == 0 };
        }
    }
}

TEST_F (BridgeProtocol, SurvivesRandomFramesFromReconnectingClientsWithoutGrowing)
{
    constexpr int clientCount = 4;

    struct Phase
    {
        bool completed = true;  // false: a client could not reconnect or never got its PONG
        int reconnects = 0;
        long long bytesSent = 0;
    };

    // Each client sends its share (until the time limit), reconnecting whenever
    // the server closes it, and ends with a PING: once its PONG is back, all it
    // sent before has been handled.
    const auto runPhase = [this] (int framesPerClient, unsigned seed) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (15);
        std::vector<std::future<Phase>> clients;

        for (int c = 0; c < clientCount; ++c)
        {
            clients.push_back (std::async (std::launch::async, [this, framesPerClient, seed, deadline, c] {
                std::mt19937 random (seed + (unsigned) c);
                Phase phase;
                auto client = connectAuthenticated();

                const auto reconnect = [&] {
                    ++phase.reconnects;
                    client = connectAuthenticated();
                    phase.completed = client != nullptr;
                    return phase.completed;
                };

                for (int n = 0; n < framesPerClient && client != nullptr; ++n)
                {
                    if (std::chrono::steady_clock::now() > deadline)
                        break;

                    const auto frame = makeRandomFrame (random);
                    const bool sent = frame.binary ? client->sendBinary (frame.bytes) : client->sendRaw (frame.bytes);
                    phase.bytesSent += (long long) frame.bytes.size();

                    if ((! sent || client->waitForClose (0)) && ! reconnect())
                        return phase;
                }

                const int syncId = 900000 + c;
                phase.completed = client != nullptr
                                  && (pingPong (*client, syncId) || (reconnect() && pingPong (*client, syncId)));
                return phase;
            }));
        }

        Phase total;
        for (auto& c : clients)
        {
            const auto phase = c.get();
            total.completed = total.completed && phase.completed;
            total.reconnects += phase.reconnects;
            total.bytesSent += phase.bytesSent;
        }
        return total;
    };

    ASSERT_TRUE (runPhase (100, 1).completed) << "warm-up; backend alive: " << isAlive();
    const auto warmKiB = residentKiB (backend.pid());
    ASSERT_GT (warmKiB, 0);

    const auto stress = runPhase (500, 1000);
    const auto afterKiB = residentKiB (backend.pid());

    ASSERT_TRUE (stress.completed) << "backend alive: " << isAlive();
    EXPECT_GT (stress.reconnects, 0) << "no frame made the server close a connection";
    ASSERT_TRUE (isAlive());

    auto fresh = connectAuthenticated();
    ASSERT_TRUE (fresh) << "no READY for a fresh client";
    EXPECT_TRUE (pingPong (*fresh, 1));

    // Generous: keeping half of what was sent, in any form, would exceed it.
    const auto sentKiB = stress.bytesSent / 1024;
    EXPECT_LT (afterKiB - warmKiB, sentKiB / 2) << "resident " << warmKiB << " KiB after warm-up, " << afterKiB
                                                << " KiB after sending " << sentKiB << " KiB";
}

//==============================================================================
/** An object of 200000 distinct keys (about 2.3 MB): slow to parse into a
    property set, so a server that parses it before checking the token holds an
    I/O thread for seconds. */
std::string manyKeysObject()
{
    std::string text = "{\"type\": \"AUTH\"";
    for (int i = 0; i < 200000; ++i)
        text += ", \"key" + std::to_string (i) + "\": 0";
    return text + "}";
}

/** Origins far longer than any real one, refused at the handshake; one fits in
    the server's request header limit, the other does not (and is near the
    largest field value the client sends). */
const std::string longOrigin = "http://evil.example/" + std::string (7000, 'a');
const std::string hugeOrigin = "http://evil.example/" + std::string (60000, 'a');

enum class Hostility
{
    neverAuthenticates,  // connects and waits
    sendsAHugeFrame,     // 60 MB that is not JSON
    sendsManyKeys,       // manyKeysObject()
    sendsLongOrigins     // refused handshakes
};

/** Repeats its kind of attack until `stop` is set. Thread: its own. */
void attack (int port, Hostility hostility, const std::atomic<bool>& stop)
{
    static const std::string hugeFrame (60u << 20, 'x');
    static const std::string keys = manyKeysObject();

    while (! stop.load())
    {
        WsTestClient client;
        if (hostility == Hostility::sendsLongOrigins)
        {
            client.connect (port, { { "Origin", longOrigin } }, WsTestClient::Reading::immediately, 1000);
            WsTestClient other;
            other.connect (port, { { "Origin", hugeOrigin } }, WsTestClient::Reading::immediately, 1000);
            continue;
        }

        if (! client.connect (port, {}, WsTestClient::Reading::immediately, 1000))
            continue;
        if (hostility == Hostility::sendsAHugeFrame)
            client.sendRaw (hugeFrame);
        else if (hostility == Hostility::sendsManyKeys)
            client.sendRaw (keys);
        client.waitForClose (2000);
    }
}

// Generous for a loaded machine under the sanitizers; parsing before the token
// check delayed PONGs by tens of seconds.
constexpr double maxPingMs = 500;

TEST_F (BridgeProtocol, UnauthenticatedClientsWithHugeFramesKeepNoMemory)
{
    constexpr int clientCount = 16;
    const std::string frame (60u << 20, 'x');  // not JSON: once, it was ignored and its buffer kept

    auto frontend = connectAuthenticated();
    ASSERT_TRUE (frontend);
    ASSERT_TRUE (pingPong (*frontend, 0));
    const auto beforeKiB = residentKiB (backend.pid());

    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (int i = 0; i < clientCount; ++i)
    {
        clients.push_back (std::make_unique<WsTestClient>());
        ASSERT_TRUE (clients.back()->connect (backend.port()));
        clients.back()->sendRaw (frame);
    }
    ASSERT_TRUE (pingPong (*frontend, 1));
    const auto afterKiB = residentKiB (backend.pid());

    // 16 frames of 60 MB: keeping even one would exceed it.
    EXPECT_LT (afterKiB - beforeKiB, 48 * 1024) << "resident " << beforeKiB << " KiB before, " << afterKiB << " KiB after";
    std::cout << "[ figures  ] resident growth " << (afterKiB - beforeKiB) << " KiB\n";
}

TEST_F (BridgeProtocol, PingStaysQuickWhileUnauthenticatedClientsSendObjectsOfManyKeys)
{
    auto frontend = connectAuthenticated();
    ASSERT_TRUE (frontend);
    ASSERT_TRUE (pingPong (*frontend, 0));

    std::atomic<bool> stop { false };
    std::vector<std::future<void>> attackers;
    for (int i = 0; i < 2; ++i)
        attackers.push_back (std::async (std::launch::async, attack, backend.port(), Hostility::sendsManyKeys, std::cref (stop)));

    const auto slowest = slowestPingMs (*frontend, 20, 1);
    stop = true;
    for (auto& a : attackers)
        a.get();

    EXPECT_GE (slowest, 0) << "a PING got no PONG";
    EXPECT_LT (slowest, maxPingMs);
    std::cout << "[ figures  ] slowest PING " << slowest << " ms\n";
}

TEST_F (BridgeProtocol, RefusedOriginsCannotFloodTheLog)
{
    const auto before = backend.logFile().getSize();

    for (int i = 0; i < 100; ++i)
    {
        WsTestClient withLong, withHuge;
        EXPECT_FALSE (withLong.connect (backend.port(), { { "Origin", longOrigin } }));
        EXPECT_FALSE (withHuge.connect (backend.port(), { { "Origin", hugeOrigin } }));
    }

    auto frontend = connectAuthenticated();  // the log has caught up once this is through
    ASSERT_TRUE (frontend);
    const auto grown = backend.logFile().getSize() - before;

    // 100 long Origins logged in full alone would take 700 KB.
    EXPECT_LT (grown, 200 * 1024);
    std::cout << "[ figures  ] log grew " << grown << " bytes\n";
}

TEST_F (BridgeProtocol, PingStaysQuickWhileEightUnauthenticatedClientsAttack)
{
    std::atomic<bool> stop { false };
    std::vector<std::future<void>> attackers;
    for (int i = 0; i < 8; ++i)
        attackers.push_back (std::async (std::launch::async, attack, backend.port(), (Hostility) (i % 4), std::cref (stop)));

    // Attackers that open connections may evict the frontend before its AUTH
    // lands; the frontend reconnects then, as the real one does.
    std::unique_ptr<WsTestClient> frontend;
    for (int attempt = 0; attempt < 5 && ! frontend; ++attempt)
        frontend = connectAuthenticated();
    ASSERT_TRUE (frontend) << "never authenticated";
    ASSERT_TRUE (pingPong (*frontend, 0));

    const auto slowest = slowestPingMs (*frontend, 40, 1);
    const auto logBytes = backend.logFile().getSize();
    stop = true;
    for (auto& a : attackers)
        a.get();

    EXPECT_GE (slowest, 0) << "a PING got no PONG";
    EXPECT_LT (slowest, maxPingMs);
    EXPECT_LT (logBytes, 1 << 20);
    std::cout << "[ figures  ] slowest PING " << slowest << " ms, log " << logBytes << " bytes\n";
}

} // namespace
} // namespace quorvalen::test
