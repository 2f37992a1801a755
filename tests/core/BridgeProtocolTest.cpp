// What an authenticated local client can send the real executable without
// taking it down: malformed envelopes, hostile nesting, random frames.
#include "support/BackendProcess.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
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

} // namespace
} // namespace quorvalen::test
