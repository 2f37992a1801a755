#pragma once

#include "engine/PluginSlotSpec.h"
#include "plugins/PluginPlayHead.h"
#include "plugins/PluginSlotRecord.h"

#include <juce_core/juce_core.h>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace juce
{
class AudioPluginInstance;
class PluginDescription;
} // namespace juce

namespace quorvalen
{
class BusGraph;
class DeferredSlotRelease;
class MasterClockSource;
class PluginCatalogue;
class PluginEditorWindow;
struct PlaybackActivity;

/** What came of a request to show a slot's editor. */
enum class PluginEditorOpening
{
    shown,      // a new window, or the slot's open one raised
    notLoaded,  // no such chain or slot, or the slot has no plugin instance
    noDisplay   // nothing to show a window on
};

/** Hosts the tracks' effect plugins: owns the catalogue of known plugins, the
    play head every hosted plugin reads and the open plugin editor windows,
    and edits the plugin chains of the bus graph that renders them.

    Construction makes the graph build a PluginChain for every track that
    gets plugins and hands it the play head; destruction closes the editor
    windows and takes the play head back. The graph, the clock and the
    activity flags are the engine's and must outlive the host. A plugin may
    read the play head inside a block, so the host is destroyed only while no
    block runs through a chain: after AudioEngine::shutdown, or before any
    chain exists.

    An editor window refers to its slot's plugin without owning it, so every
    path that can delete a slot closes the slot's window first. Windows are
    known by track and slot id together: a slot id is unique within its
    track only (a project file may repeat one on another track). The slots
    the host's chains let go are freed on a later pass of the message loop
    than the one that let them go, never in the pass that closed their
    editor (DeferredSlotRelease says why).

    Thread: message, unless a note says otherwise. */
class PluginHost
{
public:
    /** The catalogue lives in `catalogueFolder` (the app's: "plugins" in the
        user data folder). */
    PluginHost (BusGraph& graph, const MasterClockSource& clock, const PlaybackActivity& activity,
                const juce::File& catalogueFolder);
    ~PluginHost();

    /** The catalogue of known plugins, loaded from the catalogue folder on
        first use (it reads and may rewrite "known-plugins.xml", which a run
        without plugins never needs). */
    PluginCatalogue& getPluginCatalogue();
    /** Replaces the catalogue (one in another folder: tests, a portable run). */
    void useCatalogue (std::unique_ptr<PluginCatalogue> replacement);
    /** When the last run went down inside a plugin, loads the catalogue now,
        which sets that plugin aside before anything can load it again, and
        returns its name; otherwise empty, and the catalogue is not read.
        Call at start-up. */
    juce::StringArray setAsidePluginsThatCrashed();
    /** After setAsidePluginsThatCrashed: the plugins loaded when the last run
        went down on a thread of none of its own, none of them set aside. */
    juce::StringArray pluginsSuspectedOfLastCrash();

    //==============================================================================
    // Slots.

    /** Appends a slot for the plugin to the track's chain, created at the
        graph's prepared rate and block size (44100 Hz and 512 samples before
        the graph was prepared), with `initialState` applied when not empty.
        The catalogue's in-process marker names the plugin meanwhile, and its
        slot's crash note names it while it processes.
        A plugin that cannot be created still gets a slot, without an instance:
        `error` says why and a WARN line is logged. Returns the new slot id;
        empty (nothing done) for an empty track id. */
    juce::String addTrackPlugin (const juce::String& trackId, const juce::PluginDescription& description,
                                 const juce::MemoryBlock& initialState, bool bypassed, juce::String& error);
    /** Closes the slot's editor, then retires the slot; false when absent. */
    bool removePlugin (const juce::String& trackId, const juce::String& slotId);
    /** To clamp(index, 0, slots - 1); false when absent. */
    bool movePlugin (const juce::String& trackId, const juce::String& slotId, int index);
    /** The audio crossfades over one block; nothing when there is no such slot. */
    void setPluginBypassed (const juce::String& trackId, const juce::String& slotId, bool bypassed);

    PluginSlotInfo getPluginSlotInfo (const juce::String& trackId, const juce::String& slotId) const;
    /** In chain order; empty when the track has no chain. */
    std::vector<PluginSlotRecord> getTrackPluginSlots (const juce::String& trackId) const;
    /** The current state of a loaded plugin, the stored one of an unresolved
        slot, empty when there is no such slot: for saving. */
    juce::MemoryBlock getPluginSlotState (const juce::String& trackId, const juce::String& slotId) const;
    /** The plugin delay compensation in ms at the master clock's rate; 0 without a rate. */
    double getPluginLatencyMs() const;

    /** Brings the track's chain in line with the document's slots (see
        restorePluginChain), at the creation rate and block size of
        addTrackPlugin; the windows of slots that are not kept close first.
        Nothing for an empty list when the track has no chain. */
    void restoreTrackPlugins (const juce::String& trackId, const std::vector<PluginSlotSpec>& specs);
    /** Whether restoreTrackPlugins would load a plugin into this process: a
        slot it does not keep whose plugin the catalogue knows. */
    bool restoreLoadsPlugins (const juce::String& trackId, const std::vector<PluginSlotSpec>& specs);

    /** The track is gone: its editor windows close and the graph drops its
        plugin chain once no block can reach it, together with the track's
        stored effect settings. */
    void removeTrackPluginChain (const juce::String& trackId);
    /** removeTrackPluginChain for every track with a chain that is not in
        `trackIds`: for a rebuild, whatever path took the track away. */
    void removePluginChainsExcept (const juce::StringArray& trackIds);

    //==============================================================================
    // Editor windows.

    /** Shows the slot's plugin editor (or a generic one) in a window titled
        `title`, or raises the slot's open window. No window when the track
        has no chain, the slot is absent or has no plugin instance
        (notLoaded), or there is no display (noDisplay; a WARN line says so). */
    PluginEditorOpening openPluginEditor (const juce::String& trackId, const juce::String& slotId,
                                          const juce::String& title);
    /** Deletes the slot's window at once; nothing when none is open. */
    void closePluginEditor (const juce::String& trackId, const juce::String& slotId);
    /** Every window, before the engine shuts down and frees the chains. */
    void closeAllPluginEditors();
    /** Frees now the slots waiting for a later pass of the loop: once it has
        stopped (at shut-down, after the engine freed the chains). */
    void releaseRetiredPlugins();
    bool hasPluginEditor (const juce::String& trackId, const juce::String& slotId) const
    {
        return editors.count ({ trackId, slotId }) > 0;
    }
    PluginEditorWindow* findPluginEditor (const juce::String& trackId, const juce::String& slotId) const;

    /** Thread: any; plugins call it on the audio thread. */
    const PluginPlayHead& getPlayHead() const noexcept { return playHead; }

private:
    /** The graph's prepared rate and block, or 44100 Hz and 512 before it was prepared. */
    std::pair<double, int> creationParameters() const;

    /** Track id, slot id. */
    using EditorKey = std::pair<juce::String, juce::String>;

    BusGraph& graph;
    const std::atomic<double>& clockRateHz;
    PluginPlayHead playHead;
    const juce::File catalogueFolder;
    std::unique_ptr<PluginCatalogue> catalogue;
    std::map<EditorKey, std::unique_ptr<PluginEditorWindow>> editors;
    // The chains the host's factory makes hold it weakly: a chain that
    // outlives the host frees its slots at once.
    std::shared_ptr<DeferredSlotRelease> slotRelease;

    JUCE_DECLARE_WEAK_REFERENCEABLE (PluginHost)
    JUCE_DECLARE_NON_COPYABLE (PluginHost)
};

//==============================================================================
/** Makes the graph build a PluginChain for every track that gets plugins,
    one that deletes the slots it lets go itself: for an offline render's own
    graph (the plugin host installs chains of its own in the live graph). */
void installPluginChains (BusGraph& graph);

/** Creates a plugin instance; null with `error` set when it cannot. */
using PluginInstanceMaker = std::function<std::unique_ptr<juce::AudioPluginInstance> (
    const juce::PluginDescription& description, double sampleRateHz, int blockSizeSamples, juce::String& error)>;

/** Makes the track's chain hold exactly the document's slots in their order.
    A slot already loaded with the same plugin (same slot id and identifier)
    keeps its live instance and state, only its bypass flag set again;
    every other one gets a new instance from the catalogue with its saved
    state, and a plugin the catalogue does not know, or cannot create,
    becomes an unresolved slot that keeps the saved state (WARN lines say
    which). The catalogue's in-process marker names each plugin while it is
    created, prepared and given its state, and each new slot's crash note
    names it while it processes (the overload with `makeInstance` does neither). Every slot of the chain that is not kept is reported to
    `onDropped` (may be empty) before the chain changes, then retired.
    Nothing for an empty track id, or for an empty list when the track has no
    chain. The graph must have a chain factory (installPluginChains).
    Thread: message (an offline render: its worker). */
void restorePluginChain (BusGraph& graph, PluginCatalogue& catalogue, const juce::String& trackId,
                         const std::vector<PluginSlotSpec>& specs, double sampleRateHz, int blockSizeSamples,
                         std::function<void (const PluginSlotRecord&)> onDropped);
/** The same with plugins known as `knownTypes` and made by `makeInstance`. */
void restorePluginChain (BusGraph& graph, const juce::Array<juce::PluginDescription>& knownTypes,
                         const PluginInstanceMaker& makeInstance, const juce::String& trackId,
                         const std::vector<PluginSlotSpec>& specs, double sampleRateHz, int blockSizeSamples,
                         std::function<void (const PluginSlotRecord&)> onDropped);

/** Plugin state as the project stores it: JUCE's "<byte count>.<6-bit
    characters>" text; empty for an empty block. Thread: any. */
juce::String memoryBlockToBase64 (const juce::MemoryBlock& block);
/** The reverse; empty text gives an empty block. Text that does not decode,
    or whose byte count does not match its length (a hostile or damaged file
    must not make it allocate gigabytes), gives an empty block and a WARN
    line. Thread: any. */
juce::MemoryBlock memoryBlockFromBase64 (const juce::String& text);

} // namespace quorvalen
