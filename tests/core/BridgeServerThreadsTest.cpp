// The bridge's connections are driven from several threads at once: their own
// I/O thread reads and writes, the message thread writes replies itself when a
// connection is idle, other threads broadcast, and clients vanish meanwhile.
// Built alone under ThreadSanitizer, a handler that runs outside its
// connection's lock is a reported race.
#include "core/BridgeServer.h"
#include "support/FreePort.h"

#include <juce_events/juce_events.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace quorvalen
{
namespace
{
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr auto deadline = std::chrono::seconds (60);

/** A blocking WebSocket client on a thread of its own. */
class PlainClient
{
public:
    explicit PlainClient (int port)
    {
        ws.next_layer().connect (tcp::endpoint (net::ip::address_v4::loopback(), (unsigned short) port));
        ws.handshake ("127.0.0.1", "/");
        ws.text (true);
    }

    void send (const std::string& text) { ws.write (net::buffer (text)); }

    std::string read()
    {
        beast::flat_buffer buffer;
        ws.read (buffer);
        return beast::buffers_to_string (buffer.data());
    }

    /** Leaves without a close handshake, possibly while the server writes. */
    void drop()
    {
        beast::error_code ignored;
        ws.next_layer().shutdown (tcp::socket::shutdown_both, ignored);
        ws.next_layer().close (ignored);
    }

private:
    net::io_context context;
    websocket::stream<tcp::socket> ws { context };
};

TEST (BridgeServerThreads, RepliesPushesAndVanishingClientsNeverRaceAConnectionsHandlers)
{
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const int port = test::findFreeLoopbackPort();
    const auto large = juce::String::repeatedString ("x", 32 << 10);

    BridgeServer server ({}, [&large] (BridgeServer& s, const juce::String& type, const juce::var& payload) {
        if (type == "PING")
            s.broadcast ("PONG", payload);
        else if (type == "LARGE")
            s.broadcast ("LARGE", large);
    }, [] (ClientSender) {});
    ASSERT_TRUE (server.start (port));

    constexpr int requests = 300;
    std::atomic<bool> done { false };
    std::atomic<int> progress { 0 };

    // The steady client: alone most of the time, so its replies are written
    // by the message thread and the pushes by the pushing thread.
    auto steady = std::async (std::launch::async, [port, &progress] {
        PlainClient client (port);
        client.read();  // READY
        int answered = 0;
        for (int n = 0; n < requests; ++n)
        try
        {
            const auto isLarge = n % 10 == 9;
            client.send (isLarge ? std::string (R"({"type":"LARGE"})")
                                 : R"({"type":"PING","payload":{"id":)" + std::to_string (n) + "}}");
            for (;;)
            {
                const auto envelope = juce::JSON::parse (juce::String (client.read()));
                const auto type = envelope["type"].toString();
                if (type == (isLarge ? "LARGE" : "PONG") && (isLarge || (int) envelope["payload"]["id"] == n))
                    break;
            }
            ++answered;
            progress = answered;
        }
        catch (const std::exception& e)
        {
            ADD_FAILURE() << "request " << n << ": " << e.what();
            break;
        }
        return answered;
    });

    auto pusher = std::async (std::launch::async, [&server, &done] {
        for (int n = 0; ! done; ++n)
        {
            server.broadcast ("PUSH", juce::var (n));
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
    });

    // Clients that come, ask, and leave at once, while replies are on their way.
    auto passersBy = std::async (std::launch::async, [port, &done] {
        int failures = 0;
        while (! done)
        {
            try
            {
                PlainClient client (port);
                client.read();
                client.send (R"({"type":"PING","payload":{"id":-1}})");
                client.drop();
            }
            catch (const std::exception&)
            {
                failures += done ? 0 : 1;  // the server may stop under the last one
            }
        }
        return failures;
    });

    const auto giveUpAt = std::chrono::steady_clock::now() + deadline;
    while (steady.wait_for (std::chrono::milliseconds (0)) != std::future_status::ready
           && std::chrono::steady_clock::now() < giveUpAt)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

    done = true;
    const auto finished = steady.wait_for (std::chrono::milliseconds (0)) == std::future_status::ready;
    server.stop();  // ends the read of a client still waiting for a lost reply
    EXPECT_TRUE (finished) << "the steady client stalled after " << progress.load() << " replies";
    EXPECT_EQ (steady.get(), requests);
    EXPECT_EQ (passersBy.get(), 0);
    pusher.get();
}

} // namespace
} // namespace quorvalen
