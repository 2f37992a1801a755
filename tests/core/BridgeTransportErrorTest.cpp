// A client that vanishes without the close handshake is a transport error the
// log shows, as "ws error: " and the reason.
#include "core/BridgeServer.h"
#include "core/Logger.h"
#include "support/FreePort.h"
#include "support/TemporaryFolder.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace quorvalen
{
namespace
{
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

TEST (BridgeTransport, AClientGoneWithoutClosingIsLoggedAsAnError)
{
    const auto logFolder = test::makeTemporaryFolder ("quorvalen-transport-log-");
    initLogger (logFolder.getFullPathName(), logDebug, LogFileStart::truncate, LogFileLife::wholeRun);
    const auto logFile = logFolder.getChildFile ("backend.log");
    {
        juce::ScopedJuceInitialiser_GUI juceInitialiser;
        BridgeServer bridge ({}, {}, {});  // no token: the client is in at once
        const int port = test::findFreeLoopbackPort();
        ASSERT_TRUE (bridge.start (port));

        net::io_context context;
        websocket::stream<tcp::socket> client (context);
        client.next_layer().connect (tcp::endpoint (net::ip::make_address ("127.0.0.1"), (unsigned short) port));
        client.handshake ("127.0.0.1", "/");
        boost::beast::flat_buffer buffer;
        client.read (buffer);  // READY
        client.next_layer().close();  // no close frame

        const auto deadline = juce::Time::getMillisecondCounter() + 10000;
        while (! logFile.loadFileAsString().contains ("ws error: ") && juce::Time::getMillisecondCounter() < deadline)
            juce::Thread::sleep (10);
        bridge.stop();
    }
    shutdownLogger();

    const auto log = logFile.loadFileAsString();
    logFolder.deleteRecursively();
    EXPECT_TRUE (log.contains ("ERROR [bridge] ws error: ")) << log;
}

} // namespace
} // namespace quorvalen
