#pragma once

#include "app/Dispatcher.h"
#include "app/RouteTable.h"
#include "core/BridgeServer.h"
#include "core/ThreadJoins.h"
#include "project/EditHistory.h"
#include "support/BackendOwners.h"
#include "support/FreePort.h"
#include "support/Json.h"
#include "support/WsTestClient.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

namespace quorvalen::test
{

/** The objects a request handler reaches, in this process, with a real client
    connected to the bridge so a test sees what the handlers broadcast. Requests
    go through the backend's own route table and dispatcher, so a missing undo
    transaction or hook fails the test. */
class DispatchHarness : public testing::Test, protected BackendOwners
{
protected:
    DispatchHarness() : BackendOwners ("quorvalen-dispatch-", pool) {}

    void SetUp() override
    {
        // Edits coalesce by the process's last request: a case must not
        // continue the series of an edit the previous case dispatched.
        resetEditCoalescing();
        editCoalescingState().groupDepth = 0;
        ASSERT_TRUE (bridge.start (port));
        client.setWaitPump ([] { juce::MessageManager::getInstance()->runDispatchLoopUntil (5); });
        ASSERT_TRUE (client.connect (port));
        ASSERT_TRUE (client.waitFor ("READY", waitMs));
    }

    void dispatch (const juce::String& type, const juce::var& payload)
    {
        dispatchRequest (backendRoutes(), Request { type, payload, services, bridge });
    }

    /** What the handlers sent once the pool has no job left, also after the
        deliveries of the last ones ran (a delivery may queue the next job:
        an import reads its source, then copies), and the message loop has
        run settleMs more (for what completions and timers send): everything
        up to the answer of a PING dispatched then. */
    std::vector<WsTestClient::Message> sentOnceSettled (int settleMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + 20000;
        do
        {
            while (pool.getNumJobs() > 0 && juce::Time::getMillisecondCounter() < deadline)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        } while (pool.getNumJobs() > 0 && juce::Time::getMillisecondCounter() < deadline);
        EXPECT_EQ (pool.getNumJobs(), 0) << "jobs still running after 20 s";
        juce::MessageManager::getInstance()->runDispatchLoopUntil (settleMs);
        return sentSoFar();
    }

    /** What the handlers sent up to the answer of a PING dispatched now. */
    std::vector<WsTestClient::Message> sentSoFar()
    {
        const int fence = ++settledFenceId;
        dispatch ("PING", jsonObject ({ { "id", fence } }));
        std::vector<WsTestClient::Message> sent;
        while (auto message = client.nextMessage (waitMs))
        {
            if (message->type == "PONG" && (int) message->payload.getProperty ("id", 0) == fence)
                return sent;
            sent.push_back (*message);
        }
        ADD_FAILURE() << "no PONG";
        return sent;
    }

    static constexpr int waitMs = 5000;

    // Requests a client sends take the backend's own road: guard, dispatcher, routes.
    BridgeServer bridge { {}, makeBridgeMessageHandler (backendRoutes(), services), {} };
    JoiningThreadPool pool { 1 };  // ends its jobs before the bridge they report through goes
    const int port = findFreeLoopbackPort();
    WsTestClient client;
    int settledFenceId = 0;
};

} // namespace quorvalen::test
