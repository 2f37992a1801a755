#pragma once

// What a request reaches, in this process: the objects the app builds for its
// handlers (no device opened, no bridge), with their caches in a folder of
// their own. Requests take the backend's own route table and dispatcher and
// answer through the Replies the caller gives.

#include "app/Dispatcher.h"
#include "app/RouteTable.h"
#include "core/JobFlags.h"
#include "core/Replies.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "engine/clips/ClipPlayer.h"
#include "engine/preview/PreviewPlayer.h"
#include "engine/transport/Transport.h"
#include "library/DecodedAudioCache.h"
#include "library/PeaksCache.h"
#include "library/PeaksRequestRegistry.h"
#include "plugins/PluginHost.h"
#include "project/ProjectState.h"
#include "recording/InputMonitor.h"
#include "scratch/ScratchEngine.h"
#include "stems/StemJobState.h"
#include "support/TemporaryFolder.h"

#include <juce_events/juce_events.h>

namespace quorvalen::bench
{

/** The Replies given to dispatch must outlive this object: pool jobs answer
    through it until the pool has ended, and the pool ends before the objects
    its jobs reach here. */
struct BenchServices
{
    explicit BenchServices (const juce::String& folderPrefix) : folder (test::makeTemporaryFolder (folderPrefix)) {}
    ~BenchServices() { folder.deleteRecursively(); }

    void dispatch (const juce::String& type, const juce::var& payload, Replies& replies)
    {
        dispatchRequest (backendRoutes(), Request { type, payload, services, replies });
    }

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    juce::File folder;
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
    juce::String projectPath;
    JobFlags mixdownJob;
    StemJobState stemJob;
    juce::ThreadPool pool { 4 };  // as many threads as the backend's
    Services services { engine, transport, clipPlayer, preview, pluginHost, inputMonitor, scratch, project, pool,
                        peaksCache, decodedCache, peaksRequests, projectPath, mixdownJob, stemJob, {},
                        decodedCache.finderUsing (engine.getFormatManager()) };
};

} // namespace quorvalen::bench
