#pragma once

#include "plugins/PluginPlayHead.h"

#include <juce_core/juce_core.h>
#include <memory>

namespace quorvalen
{
class BusGraph;
class MasterClockSource;
class PluginCatalogue;
struct PlaybackActivity;

/** Hosts the tracks' effect plugins: owns the catalogue of known plugins and
    the play head every hosted plugin reads, and reaches the plugin chains
    through the bus graph that renders them.

    Construction hands the play head to the graph (and so to every chain, now
    and when created); destruction takes it back. The graph, the clock and the
    activity flags are the engine's and must outlive the host. A plugin may
    read the play head inside a block, so the host is destroyed only while no
    block runs through a chain: after AudioEngine::shutdown, or before any
    chain exists.

    Thread: message, unless a note says otherwise. */
class PluginHost
{
public:
    PluginHost (BusGraph& graph, const MasterClockSource& clock, const PlaybackActivity& activity);
    ~PluginHost();

    /** The catalogue of known plugins, loaded on first use (it reads and may
        rewrite "known-plugins.xml", which a run without plugins never needs). */
    PluginCatalogue& getPluginCatalogue();

    /** The track is gone: the graph drops its plugin chain once no block can
        reach it, together with the track's stored effect settings. */
    void removeTrackPluginChain (const juce::String& trackId);

    /** The current state of the plugin in the track's slot, for saving. The
        chains hold no plugin instances yet, so there is no state to give:
        always empty, and a save keeps each slot's stored state. */
    juce::MemoryBlock getPluginSlotState (const juce::String& trackId, const juce::String& slotId) const;

    /** The tempo plugins are told; one not above 0 keeps the previous tempo,
        so a plugin never sees a tempo it cannot divide by. */
    void setBpm (double bpm);

    /** Thread: any; plugins call it on the audio thread. */
    const PluginPlayHead& getPlayHead() const noexcept { return playHead; }

private:
    BusGraph& graph;
    PluginPlayHead playHead;
    std::unique_ptr<PluginCatalogue> catalogue;

    JUCE_DECLARE_NON_COPYABLE (PluginHost)
};

} // namespace quorvalen
