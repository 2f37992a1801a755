#pragma once

#include "app/Dispatcher.h"
#include "app/RouteTable.h"
#include "core/BridgeServer.h"
#include "core/JobFlags.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "engine/clips/ClipPlayer.h"
#include "library/DecodedAudioCache.h"
#include "library/PeaksCache.h"
#include "library/PeaksRequestRegistry.h"
#include "library/TempoJobRegistry.h"
#include "engine/preview/PreviewPlayer.h"
#include "engine/preview/PreviewStops.h"
#include "engine/transport/Transport.h"
#include "plugins/PluginHost.h"
#include "project/ProjectState.h"
#include "recording/InputMonitor.h"
#include "scratch/ScratchEngine.h"
#include "stems/StemJobState.h"
#include "support/FreePort.h"
#include "support/Json.h"
#include "support/WsTestClient.h"
#include "support/TemporaryFolder.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

namespace quorvalen::test
{

/** The objects a request handler reaches, in this process, with a real client
    connected to the bridge so a test sees what the handlers broadcast. Requests
    go through the backend's own route table and dispatcher, so a missing undo
    transaction or hook fails the test. */
class DispatchHarness : public testing::Test
{
protected:
    DispatchHarness() { followClipStopDefaults (preview, clipPlayer); }

    void SetUp() override
    {
        ASSERT_TRUE (bridge.start (port));
        client.setWaitPump ([] { juce::MessageManager::getInstance()->runDispatchLoopUntil (5); });
        ASSERT_TRUE (client.connect (port));
        ASSERT_TRUE (client.waitFor ("READY", waitMs));
    }

    void dispatch (const juce::String& type, const juce::var& payload)
    {
        dispatchRequest (backendRoutes(), Request { type, payload, services, bridge });
    }

    /** What the handlers sent once the pool has no job left and the message
        loop has run settleMs more (for what completions and timers send):
        everything up to the answer of a PING dispatched then. */
    std::vector<WsTestClient::Message> sentOnceSettled (int settleMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + 20000;
        while (pool.getNumJobs() > 0 && juce::Time::getMillisecondCounter() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        EXPECT_EQ (pool.getNumJobs(), 0) << "jobs still running after 20 s";
        juce::MessageManager::getInstance()->runDispatchLoopUntil (settleMs);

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

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    juce::File folder = test::makeTemporaryFolder ("quorvalen-dispatch-");
    AudioEngine engine;
    PluginHost pluginHost { engine.getGraph(), engine.getMasterClock(), engine.getPlaybackActivity() };
    ClipPlayer clipPlayer { engine.getGraph(), engine.getMasterClock(), engine.getPlaybackActivity(),
                            engine.getReadAheadScheduler(), engine.getFormatManager(),
                            [this] (const juce::File& file) { return engine.createReaderFor (file); } };
    Transport transport { engine.getGraph(), engine.getMasterClock(), engine.getPlaybackActivity(), clipPlayer };
    PreviewPlayer preview { engine.getOutputMixer(), engine.getReadAheadScheduler(), engine.getPlaybackActivity(),
                            [this] (const juce::File& f) { return engine.createReaderFor (f); } };
    InputMonitor inputMonitor { engine.getMasterClock() };
    ScratchEngine scratch;
    ProjectState project;
    PeaksCache peaksCache { folder.getChildFile ("peaks") };
    DecodedAudioCache decodedCache { folder.getChildFile ("decoded") };
    PeaksRequestRegistry peaksRequests;
    TempoJobRegistry tempoJobs;
    juce::String projectPath;
    JobFlags mixdownJob;
    StemJobState stemJob;
    Services services { engine, transport, clipPlayer, preview, pluginHost, inputMonitor, scratch, project, pool,
                        peaksCache, decodedCache, peaksRequests, tempoJobs, projectPath, mixdownJob, stemJob, {},
                        decodedCache.finderUsing (engine.getFormatManager()) };
    // Requests a client sends take the backend's own road: guard, dispatcher, routes.
    BridgeServer bridge { {}, makeBridgeMessageHandler (backendRoutes(), services), {} };
    juce::ThreadPool pool { 1 };  // ends its jobs before the bridge they report through goes
    const int port = findFreeLoopbackPort();
    WsTestClient client;
    int settledFenceId = 0;

    ~DispatchHarness() override { folder.deleteRecursively(); }
};

} // namespace quorvalen::test
