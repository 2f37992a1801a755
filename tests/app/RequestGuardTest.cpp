/*
 * Sends requests over a real WebSocket to a BridgeServer whose handler runs inside
 * runRequestGuarded, and checks that an exception reaches the client as ENGINE_ERROR with its
 * message and the request type as context. Each ThrowCase row supplies the exception to throw and
 * the text expected back. A second request on the same connection then shows that the server still
 * answers.
 */
#include "app/Dispatcher.h"
#include "core/BridgeServer.h"
#include "support/FreePort.h"
#include "support/ParamNames.h"
#include "support/WsTestClient.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>
#include <stdexcept>

namespace quorvalen
{
namespace
{
struct ThrowCase
{
    const char* name;
    const char* type;
    std::function<void()> handler;
    const char* expectedMessage;
    friend void PrintTo (const ThrowCase& c, std::ostream* os) { *os << c.type; }
};

class RequestGuard : public testing::TestWithParam<ThrowCase> {};

// A server whose only handler throws: the clients hear "ENGINE_ERROR" and the
// next request is still served.
TEST_P (RequestGuard, TurnsAThrowIntoAnEngineErrorAndKeepsServing)
{
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const auto& param = GetParam();
    int served = 0;
    BridgeServer server ("", [&] (BridgeServer& bridge, const juce::String& type, const juce::var&)
    {
        runRequestGuarded (bridge, type, [&]
        {
            // Counted before the throw, so the failing request makes it 1 and NEXT_REQUEST, which
            // matches no row's type, makes it 2.
            ++served;
            if (type == param.type)
                param.handler();
        });
    }, {});
    const int port = test::findFreeLoopbackPort();
    ASSERT_TRUE (server.start (port));

    test::WsTestClient client;
    // The test occupies the message thread, so each wait must run the dispatch loop for messages
    // queued to that thread to be delivered.
    client.setWaitPump ([] { juce::MessageManager::getInstance()->runDispatchLoopUntil (5); });
    ASSERT_TRUE (client.connect (port));
    ASSERT_TRUE (client.waitFor ("READY", 5000));

    client.send (param.type);
    const auto error = client.waitFor ("ENGINE_ERROR", 5000);
    ASSERT_TRUE (error.has_value());
    EXPECT_EQ (error->getProperty ("message", {}).toString(), param.expectedMessage);
    EXPECT_EQ (error->getProperty ("context", {}).toString(), param.type);

    client.send ("NEXT_REQUEST");
    const auto deadline = juce::Time::getMillisecondCounter() + 5000;
    // NEXT_REQUEST sends no reply to wait for, so the count itself is polled, for at most five
    // seconds.
    while (served < 2 && juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    EXPECT_EQ (served, 2);
    server.stop();
}

// A std::exception passes on its what() text; a thrown int has none, so the fixed text is
// expected.
INSTANTIATE_TEST_SUITE_P (Exceptions, RequestGuard, testing::Values (
    ThrowCase { "StandardException", "TEST_THROW_STD", [] { throw std::runtime_error ("no track 't2' for clip 'c7'"); }, "no track 't2' for clip 'c7'" },
    ThrowCase { "AnythingElse", "TEST_THROW_OTHER", [] { throw 42; }, "Unknown engine error" }),
    test::rowName);

} // namespace
} // namespace quorvalen
