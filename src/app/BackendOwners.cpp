#include "app/BackendOwners.h"

#include "core/BridgeServer.h"
#include "engine/preview/PreviewStops.h"
#include "library/DecodePrefetch.h"
#include "library/PlaybackFile.h"
#include "plugins/PluginCatalogue.h"
#include "project/ClipScratchAudio.h"
#include "stems/OnnxStemSeparator.h"

namespace quorvalen
{

BackendOwners::BackendOwners (juce::ThreadPool& pool, LongJobs& longJobs, const juce::File& cacheFolder)
    : pluginHost (engine.getGraph(), engine.getMasterClock(), engine.getPlaybackActivity(),
                  cacheFolder.getChildFile ("plugins")),
      clipPlayer (engine.getGraph(), engine.getMasterClock(), engine.getPlaybackActivity(),
                  engine.getReadAheadScheduler(), pool, engine.getFormatManager(),
                  [this] (const juce::File& file) { return engine.createReaderFor (file); }),
      transport (engine.getGraph(), engine.getMasterClock(), engine.getPlaybackActivity(), clipPlayer),
      // Builds its warp stretchers on the pool; those jobs reach it only
      // through a weak reference.
      preview (engine.getOutputMixer(), engine.getReadAheadScheduler(), engine.getPlaybackActivity(),
               [this] (const juce::File& file) { return engine.createReaderFor (file); }, &pool),
      inputMonitor (engine.getMasterClock(), engine.getOutputMixer()),
      peaksCache (cacheFolder.getChildFile ("peaks")),
      decodedCache (cacheFolder.getChildFile ("decoded")),
      stemSeparator ([this]
                     {
                         OnnxStemSeparatorSettings settings;
                         settings.findReadableSource = decodedCache.finderUsing (engine.getFormatManager());
                         return std::make_unique<OnnxStemSeparator> (std::move (settings));
                     }),
      services (*this, pool, longJobs)
{
    followClipStopDefaults (preview, clipPlayer);
    midi.setScratchTarget (&midiScratch);
    countPreviewWarpUnderruns (preview, clipPlayer);
    planClipScratchAudioFrom (project, clipPlayer, services);
    project.setPluginKnownPredicate ([this] (const juce::String& identifier)
                                     { return pluginHost.getPluginCatalogue().isKnownPlugin (identifier); });
    project.setPluginStateSource ([this] (const juce::String& trackId, const juce::String& slotId)
                                  { return memoryBlockToBase64 (pluginHost.getPluginSlotState (trackId, slotId)); });
}

void BackendOwners::shutDown (BridgeServer& bridge)
{
    // The stems lane has ended: its separator's sessions and environment go
    // now, joining onnxruntime's threads while the log they write to is open
    // and long before the exit handlers destroy the library's statics.
    stemSeparator.release();
    playhead.stop();
    // Controllers' lights go off and their ports close while JUCE's MIDI is still up.
    midi.shutdown();
    bridge.stop();
    transport.shutdown();
    preview.unload();
    // The windows refer to plugins the shut-down frees with their chains.
    pluginHost.closeAllPluginEditors();
    engine.shutdown();
    // The loop has stopped, so no pass can still hold a callback the plugins'
    // editors left: the plugins that wait for a later pass go now, while the
    // log is open.
    pluginHost.releaseRetiredPlugins();
}

// The one place that says which owner each field is: a new owner is a member
// of BackendOwners and a line here, never a position in a list.
Services::Services (BackendOwners& owners, juce::ThreadPool& jobPool, LongJobs& longJobRegistry)
    : engine (owners.engine),
      transport (owners.transport),
      clips (owners.clipPlayer),
      preview (owners.preview),
      playhead (owners.playhead),
      plugins (owners.pluginHost),
      inputMonitor (owners.inputMonitor),
      recorder (owners.recorder),
      calibrator (owners.calibrator),
      scratch (owners.scratch),
      midi (owners.midi),
      project (owners.project),
      pool (jobPool),
      longJobs (longJobRegistry),
      peaksCache (owners.peaksCache),
      decodedCache (owners.decodedCache),
      peaksRequests (owners.peaksRequests),
      tempoJobs (owners.tempoJobs),
      currentProjectPath (owners.projectPath),
      lastAutosavePath (owners.autosavePath),
      mixdownJob (longJobRegistry.flagsOf (LongJobKind::mixdown)),
      stemSeparator (owners.stemSeparator),
      stemJobId (owners.stemJobId),
      requestHold (owners.requestHold),
      findDecodedCopy (owners.decodedCache.finderUsing (owners.engine.getFormatManager())),
      playbackFileFor ([&owners] (const juce::String& filePath)
                       { return resolvePlaybackFile (filePath, owners.project, owners.decodedCache); }),
      probePlaybackFile ([&owners] (const juce::String& filePath, const juce::String& recordedPlaybackPath)
                         { return quorvalen::probePlaybackFile (filePath, recordedPlaybackPath, owners.decodedCache); }),
      prefetchDecodedCopy ([&owners, &jobPool] (const juce::String& filePath)
                           {
                               prefetchDecodedAudio (filePath, owners.engine.getFormatManager(), owners.project,
                                                     jobPool, owners.decodedCache);
                           }),
      needsDecodedCopy ([&owners] (const juce::String& filePath)
                        { return quorvalen::needsDecodedCopy (filePath, owners.engine.getFormatManager(), owners.decodedCache); })
{
}

} // namespace quorvalen
