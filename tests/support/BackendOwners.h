#pragma once

#include "core/JobFlags.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "engine/clips/ClipPlayer.h"
#include "engine/preview/PreviewPlayer.h"
#include "engine/preview/PreviewStops.h"
#include "engine/transport/Transport.h"
#include "library/DecodedAudioCache.h"
#include "library/PeaksCache.h"
#include "library/PeaksRequestRegistry.h"
#include "library/TempoJobRegistry.h"
#include "plugins/PluginHost.h"
#include "project/ProjectState.h"
#include "recording/InputMonitor.h"
#include "scratch/ScratchEngine.h"
#include "stems/StemJobState.h"
#include "support/TemporaryFolder.h"

#include <juce_events/juce_events.h>

namespace quorvalen::test
{

/** The owners the app builds for its request handlers, wired as the app wires
    them, in this process: no device opened, no bridge, the caches in a folder
    of their own. The pool is the holder's, so that the holder decides what its
    jobs end before (whatever they answer through must outlive them); the
    clip player and the preview, like the handlers, hand it jobs that never
    reach an owner that has gone. */
struct BackendOwners
{
    BackendOwners (const juce::String& folderPrefix, juce::ThreadPool& poolToUse)
        : folder (makeTemporaryFolder (folderPrefix)),
          clipPlayer (engine.getGraph(), engine.getMasterClock(), engine.getPlaybackActivity(),
                      engine.getReadAheadScheduler(), poolToUse, engine.getFormatManager(),
                      [this] (const juce::File& file) { return engine.createReaderFor (file); }),
          preview { engine.getOutputMixer(), engine.getReadAheadScheduler(), engine.getPlaybackActivity(),
                    [this] (const juce::File& f) { return engine.createReaderFor (f); }, &poolToUse },
          services { engine, transport, clipPlayer, preview, pluginHost, inputMonitor, scratch, project, poolToUse,
                     peaksCache, decodedCache, peaksRequests, tempoJobs, projectPath, mixdownJob, stemJob, {},
                     decodedCache.finderUsing (engine.getFormatManager()) }
    {
        followClipStopDefaults (preview, clipPlayer);
        countPreviewWarpUnderruns (preview, clipPlayer);
    }

    ~BackendOwners() { folder.deleteRecursively(); }

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    juce::File folder;
    AudioEngine engine;
    PluginHost pluginHost { engine.getGraph(), engine.getMasterClock(), engine.getPlaybackActivity() };
    ClipPlayer clipPlayer;
    Transport transport { engine.getGraph(), engine.getMasterClock(), engine.getPlaybackActivity(), clipPlayer };
    PreviewPlayer preview;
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
    Services services;

    JUCE_DECLARE_NON_COPYABLE (BackendOwners)
};

} // namespace quorvalen::test
