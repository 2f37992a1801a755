#pragma once

#include "app/ControllerFeedback.h"
#include "app/MidiScratchBinding.h"
#include "app/RecordSessionBinding.h"
#include "core/LongJobs.h"
#include "core/RequestHold.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "engine/PlayheadEmitter.h"
#include "engine/clips/ClipPlayer.h"
#include "engine/preview/PreviewPlayer.h"
#include "engine/transport/Transport.h"
#include "library/DecodedAudioCache.h"
#include "library/PeaksCache.h"
#include "library/PeaksRequestRegistry.h"
#include "library/TempoJobRegistry.h"
#include "midi/MidiInputMonitor.h"
#include "plugins/PluginHost.h"
#include "project/ProjectState.h"
#include "recording/InputMonitor.h"
#include "recording/LatencyCalibrator.h"
#include "recording/RecordingSessionController.h"
#include "scratch/ScratchEngine.h"
#include "stems/StemSeparator.h"

namespace quorvalen
{
class BridgeServer;

/** Every owner the request handlers reach, built in the order their
    dependencies need, wired to one another, and named once more in
    `services`, the record the dispatcher hands the handlers. The app runs on
    one of these and the tests build theirs through the same constructor, so
    an owner added here reaches both, wired alike.

    Members go in reverse order: the host and the players before the engine
    whose graph and clock they use, the transport before the clip player whose
    clips it positions. The pools are the holder's; they must end their jobs before
    these go, since the clip player, the preview and the handlers hand it jobs
    that report to them. Thread: message. */
struct BackendOwners
{
    /** Only keeps the pools: they may be constructed after this. The caches
        live in `cacheFolder`'s "peaks" and "decoded", the plugin catalogue in
        its "plugins". */
    BackendOwners (juce::ThreadPool& pool, LongJobs& longJobs, const juce::File& cacheFolder);

    /** The owners' part of the ordered shut-down, once every job has ended:
        what reports stops first (the separator's sessions, the telemetry
        clock, the controllers, whose lights go off and ports close while
        JUCE's MIDI is still up), then the bridge, then the sound and the
        plugins. Thread: message. */
    void shutDown (BridgeServer& bridge);

    AudioEngine engine;
    PluginHost pluginHost;
    ClipPlayer clipPlayer;
    Transport transport;
    PreviewPlayer preview;
    /** The telemetry clock; its ticks go nowhere until the app names the bridge. */
    PlayheadEmitter playhead { engine, preview };
    InputMonitor inputMonitor;
    ScratchEngine scratch { engine.getScratchDeck() };
    ProjectState project;
    RecordSessionBinding recordHost { engine, transport, clipPlayer, inputMonitor, project };
    /** Closes its input (abandoning a take in progress) before the owners it plays through go. */
    RecordingSessionController recorder { recordHost };
    LatencyCalibrator calibrator { engine.getCalibrationClicks(), engine.getMasterClock().getClockHistory() };
    PeaksCache peaksCache;
    DecodedAudioCache decodedCache;
    PeaksRequestRegistry peaksRequests;
    TempoJobRegistry tempoJobs;
    juce::String projectPath;  // the open project's file; empty for a project never saved
    juce::String autosavePath;  // the open document's last autosave; empty before one
    RequestHold requestHold;
    /** Opens onnxruntime only when the first separation makes it. */
    StemSeparatorHolder stemSeparator;
    juce::String stemJobId;  // the last separation started
    Services services;
    /** What a controller's jog, touch, crossfader and play/pause reach. */
    MidiScratchBinding midiScratch { scratch.getSession() };
    /** The enabled controllers; closed (their lights off) before the session their controls reach. */
    MidiInputMonitor midi { makeSystemMidiDevices() };
    ControllerFeedback controllerFeedback { playhead, project, scratch.getSession(), midi };

    JUCE_DECLARE_NON_COPYABLE (BackendOwners)
};

} // namespace quorvalen
