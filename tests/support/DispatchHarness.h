#pragma once

#include "core/BridgeServer.h"
#include "core/DispatchContext.h"
#include "engine/AudioEngine.h"
#include "engine/clips/ClipPlayer.h"
#include "library/DecodedAudioCache.h"
#include "library/PeaksCache.h"
#include "library/PeaksRequestRegistry.h"
#include "project/ProjectState.h"
#include "scratch/ScratchEngine.h"
#include "support/FreePort.h"
#include "support/WsTestClient.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

namespace quorvalen::test
{

/** The objects a request handler reaches, in this process, with a real client
    connected to the bridge so a test sees what the handlers broadcast. */
class DispatchHarness : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (bridge.start (port));
        client.setWaitPump ([] { juce::MessageManager::getInstance()->runDispatchLoopUntil (5); });
        ASSERT_TRUE (client.connect (port));
        ASSERT_TRUE (client.waitFor ("READY", waitMs));
    }

    void dispatch (const juce::String& type, const juce::var& payload)
    {
        DispatchContext context { type, payload, engine, project, bridge, pool, peaksCache, decodedCache,
                                  peaksRequests, projectPath, clipPlayer, scratch };
        dispatchBridgeMessage (context);
    }

    static constexpr int waitMs = 5000;

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getNonexistentChildFile ("quorvalen-dispatch-", "", false);
    AudioEngine engine;
    ClipPlayer clipPlayer;
    ScratchEngine scratch;
    ProjectState project;
    BridgeServer bridge { {}, {}, {} };
    juce::ThreadPool pool { 1 };
    PeaksCache peaksCache { folder.getChildFile ("peaks") };
    DecodedAudioCache decodedCache { folder.getChildFile ("decoded") };
    PeaksRequestRegistry peaksRequests;
    juce::String projectPath;
    const int port = findFreeLoopbackPort();
    WsTestClient client;

    ~DispatchHarness() override { folder.deleteRecursively(); }
};

} // namespace quorvalen::test
