#include "app/Backend.h"

#include "app/BackendOwners.h"
#include "app/Dispatcher.h"
#include "app/RouteTable.h"
#include "core/BridgeServer.h"
#include "core/CommandLine.h"
#include "core/CrashReport.h"
#include "core/JobThreads.h"
#include "core/AppFolders.h"
#include "core/Logger.h"
#include "core/OwnedTemporaries.h"
#include "core/PoolJob.h"
#include "core/TerminationSignals.h"
#include "engine/AudioEngine.h"
#include "engine/AudioMessages.h"
#include "engine/preview/PreviewPlayer.h"
#include "engine/transport/Transport.h"
#include "mixdown/MixdownIntermediates.h"
#include "plugins/PluginEditorWindow.h"
#include "plugins/PluginNotices.h"
#include "project/ProjectEngineSync.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectState.h"
#include "project/ProjectWorkDir.h"
#include "project/RecoveryAutosave.h"
#include "recording/LatencyCalibrator.h"
#include "stems/OnnxRuntime.h"

#include <juce_events/juce_events.h>
#include <iostream>
#include <utility>

namespace quorvalen
{
namespace
{
constexpr int poolThreadCount = 4;
constexpr int telemetryRateHz = 60;
/** A calibration capture lasts seconds: one without its process's mark that
    was untouched for an hour is not being written. */
constexpr juce::int64 abandonedCalibrationAgeMs = 60 * 60 * 1000;

juce::String buildBanner()
{
    return "Quorvalen Backend v" + juce::String (backendVersion) + " - "
           + juce::SystemStats::getOperatingSystemName() + " (" + juce::SystemStats::getCpuVendor() + ")";
}

/** Milliseconds since the start-up reference, for the "perf" lines. */
struct StartupClock
{
    double startMs = 0.0;
    juce::String since() const
    {
        return juce::String (juce::roundToInt (juce::Time::getMillisecondCounterHiRes() - startMs)) + " ms";
    }
};

void sendInitialStateToClient (const ClientSender& send, ProjectState& project,
                               const juce::String& currentProjectPath, const AudioEngine& engine)
{
    send ("PROJECT_STATE", buildProjectStatePayload (currentProjectPath, project, ProjectStateKind::update));
    send ("EDIT_UNDO_STATE", buildEditUndoStatePayload (project));
    send ("ENGINE_AUDIO_STATUS", buildEngineAudioStatusPayload (engine));
}

void broadcastProjectDirty (Replies& replies, bool dirty, ProjectState::DirtyReason reason)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("dirty", dirty);
    if (dirty)
        payload->setProperty ("reason", reason == ProjectState::DirtyReason::analysis ? "analysis" : "edit");
    replies.broadcast ("PROJECT_DIRTY", juce::var (payload));
}

juce::String describePreferredOutput (const juce::String& type, const juce::String& name, bool keepAwake)
{
    auto text = "preferred output: type='" + type + "' name='" + name + "'";
    if (type.isEmpty() && name.isEmpty())
        text << " (system default)";
    if (keepAwake)
        text << " [keep-awake]";
    return text;
}
} // namespace

int runBackend (int argc, char** argv)
{
    const auto logDirectory = readEnvironment ("QUORVALEN_LOG_DIR");
    const auto diagnosticsDirectory = readEnvironment ("QUORVALEN_DIAG_DIR");

    installCrashHandler (diagnosticsDirectory.isNotEmpty() ? diagnosticsDirectory : logDirectory);
    setCrashPhase ("startup");
    PluginEditorWindow::prepareDisplayForPluginThreads();

    if (logDirectory.isNotEmpty())
        initLogger (logDirectory, logDebug, LogFileStart::append, LogFileLife::wholeRun);
    else if (diagnosticsDirectory.isNotEmpty())
        initLogger (diagnosticsDirectory, logInfo, LogFileStart::truncate, LogFileLife::startupOnly);

    const auto banner = buildBanner();
    std::cout << banner << std::endl;
    logMessage (logInfo, "main", banner);

    const int port = parsePortArgument (argc, argv);
    if (port < 0)
    {
        std::cerr << "[main] missing or invalid --port; expected: " << argv[0] << " --port <" << minimumPort << "-"
                  << maximumPort << ">" << std::endl;
        return 2;
    }

    const auto token = resolveBridgeToken (argc, argv);
    maskBridgeTokenArguments (argc, argv);
    const auto temporaryFolder = juce::File::getSpecialLocation (juce::File::tempDirectory);
    const auto executable = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    logSystemInventory ({ port, token.isNotEmpty(), diagnosticsDirectory, logDirectory, temporaryFolder, executable });

    // Signals are blocked before JUCE starts its threads, so that only the
    // watcher ever receives them.
    TerminationSignals::blockInAllThreads();
    // Also before any thread: it may set an environment variable.
    turnOffOrtTelemetry();

    StartupClock clock { juce::Time::getMillisecondCounterHiRes() };
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    logMessage (logInfo, "perf", "juce-gui-init done @ " + clock.since());

    // Shut-down ends their jobs and threads before the bridge and the caches
    // that running jobs report through are destroyed.
    JobThreads jobThreads (poolThreadCount, LongJobLaneSizes::forCores (juce::SystemStats::getNumCpus()));
    auto& pool = jobThreads.shortJobs();

    setCrashPhase ("audio-engine-construct");
    BackendOwners owners (pool, jobThreads.longJobs(), userDataFolder());
    logMessage (logInfo, "perf", "engine-constructed @ " + clock.since());
    auto& engine = owners.engine;
    auto& project = owners.project;

    if (token.isEmpty())
        logMessage (logWarn, "bridge", "WARNING: no AUTH token set (QUORVALEN_BRIDGE_TOKEN unset and --token not given); "
                                       "accepting all loopback clients. DO NOT USE IN PRODUCTION.");

    // What a killed run left of its writes goes: caches, plugin catalogue and
    // the folder of a project without a file (a saved project's folders are
    // swept when it is opened). Another backend's work in progress stays.
    runPoolJob (pool, { "startup-sweep", "main", "sweep of abandoned temporaries threw", nullptr,
                        [] (const JobContext&)
                        {
                            removeAbandonedTemporaries (userDataFolder(), { 1 });
                            removeAbandonedProjectTemporaries ({});
                            // Captures of calibrations that were killed, and the
                            // unmarked ones older builds left there.
                            removeAbandonedTemporaries (calibrationCaptureFolder(),
                                                        { 0, "calibration-*.wav", abandonedCalibrationAgeMs });
                            // Float intermediates of killed mixdowns, beside
                            // outputs in folders only the list names.
                            removeAbandonedMixdownIntermediates (mixdownIntermediateList());
                            // Unsaved work written before plugins loaded: every
                            // run may leave one, and nothing else removes them.
                            pruneRecoveryFiles (recoveryFolder(), juce::Time::getCurrentTime());
                        },
                        {}, {} });

    // Before any request can load it again; the first client to connect hears of it.
    auto setAsideNotice = setAsidePluginsText (owners.pluginHost.setAsidePluginsThatCrashed());
    if (const auto suspected = suspectedPluginsText (owners.pluginHost.pluginsSuspectedOfLastCrash()); suspected.isNotEmpty())
        setAsideNotice = (setAsideNotice + " " + suspected).trim();

    const auto& routes = backendRoutes();
    auto messageHandler = makeBridgeMessageHandler (routes, owners.services);
    ClientReadyHandler clientReadyHandler = [&] (ClientSender send)
    {
        sendInitialStateToClient (send, project, owners.projectPath, engine);
        if (setAsideNotice.isNotEmpty())
            send ("PLUGIN_NOTICE", pluginNoticePayload (std::exchange (setAsideNotice, {}), "error"));
    };
    BridgeServer bridge (token, std::move (messageHandler), std::move (clientReadyHandler),
                         routes.typesWith (periodicTelemetry));

    setCrashPhase ("bridge-start");
    if (! bridge.start (port))
    {
        logMessage (logError, "bridge", "failed to start; exiting");
        return 1;
    }
    logMessage (logInfo, "perf", "bridge-listening @ " + clock.since());

    setCrashPhase ("audio-graph-init");
    engine.initialiseGraph();
    engine.setSafetyLimiterEnabled (project.isSafetyLimiterEnabled(), ParameterChange::immediate);
    engine.setMixGlueAmount (project.getMixGlueAmount(), ParameterChange::immediate);
    logMessage (logInfo, "perf", "graph-initialised @ " + clock.since());

    const auto preferredType = readEnvironment ("QUORVALEN_OUTPUT_DEVICE_TYPE");
    const auto preferredName = readEnvironment ("QUORVALEN_OUTPUT_DEVICE_NAME");
    const bool keepAwake = readEnvironment ("QUORVALEN_OUTPUT_KEEP_AWAKE") == "1";
    if (keepAwake)
        engine.setKeepAwake (true);
    logMessage (logInfo, "audio", describePreferredOutput (preferredType, preferredName, keepAwake));

    project.setOnDirtyChanged ([&bridge] (bool dirty, ProjectState::DirtyReason reason)
                               { broadcastProjectDirty (bridge, dirty, reason); });
    engine.onDevicesChanged = [&bridge, &engine]
    {
        broadcastAudioDevicesList (bridge, buildAudioDevicesListPayload (engine.getDeviceSnapshot(), DeviceScan::done),
                                   ListRepeat::onlyIfChanged);
    };
    // A device lost or recovered outside any request still reaches the frontend.
    engine.onAudioStatusChanged = [&bridge, &engine]
    { bridge.broadcast ("ENGINE_AUDIO_STATUS", buildEngineAudioStatusPayload (engine)); };

    setCrashPhase ("audio-device-init");
    const auto deviceError = engine.openOutputDevice (preferredType, preferredName);
    if (deviceError.isNotEmpty())
        logMessage (logError, "engine", "audio device open failed: " + deviceError);

    broadcastAudioDevicesList (bridge, buildAudioDevicesListPayload (engine.getDeviceSnapshot(), DeviceScan::done),
                               ListRepeat::always);
    bridge.broadcast ("ENGINE_AUDIO_STATUS", buildEngineAudioStatusPayload (engine));

    owners.playhead.sendTo (bridge);
    owners.playhead.start (telemetryRateHz);

    TerminationSignals signals ([] (int)
                                { juce::MessageManager::getInstance()->stopDispatchLoop(); });

    setCrashPhase ("running");
    logMessage (logInfo, "perf", "startup complete @ " + clock.since());
    closeStartupDiagnostics();

    juce::MessageManager::getInstance()->runDispatchLoop();

    cancelEngineRebuild();
    // Running jobs are told to exit (shouldExit, and each long kind's cancel
    // flag), each polls it, and all are waited for however long a busy
    // machine makes them take: a thread killed by force aborts the process.
    // A long job's start still waiting on the message thread is dropped
    // first, while the pools it may use are alive.
    jobThreads.stopAll();
    // The stems lane has ended: its separator's sessions and environment go
    // now, joining onnxruntime's threads while the log they write to is open
    // and long before the exit handlers destroy the library's statics.
    owners.stemSeparator.release();
    owners.playhead.stop();
    // Controllers' lights go off and their ports close while JUCE's MIDI is still up.
    owners.midi.shutdown();
    bridge.stop();
    owners.transport.shutdown();
    owners.preview.unload();
    // The windows refer to plugins the shut-down frees with their chains.
    owners.pluginHost.closeAllPluginEditors();
    engine.shutdown();
    // The loop has stopped, so no pass can still hold a callback the plugins'
    // editors left: the plugins that wait for a later pass go now, while the
    // log is open.
    owners.pluginHost.releaseRetiredPlugins();
    logMessage (logInfo, "main", "shutdown complete");
    shutdownLogger();
    std::cout << "[main] shutdown complete" << std::endl;
    return 0;
}

} // namespace quorvalen
