#pragma once

#include "engine/BeatRepeatRegion.h"
#include "engine/BusGraph.h"

#include <memory>
#include <unordered_map>
#include <vector>

namespace quorvalen
{
struct PlaybackActivity;

/** A track graph with the objects it renders from that are not clips: the
    BusGraph and, owned here, each track's automation and beat-repeat
    schedule. The live engine holds one, pulled by its master clock; an
    offline render holds one of its own (OfflineArrangement). The project
    sync writes either through this interface alone, so both hear the same
    document the same way.

    A replaced or removed automation or schedule is handed to the graph,
    which frees it once no block can still reach it: the graph points at the
    new object (or none) first, and only then is the old one retired.

    Thread: message, all of it: an offline graph too is written there, then
    pulled by its render's thread. */
class ArrangementGraph
{
public:
    /** The activity tells whether the transport runs: a new delay time
        applies at once only while it does not. Not owned; must outlive this. */
    explicit ArrangementGraph (const PlaybackActivity& activity);

    BusGraph& getBusGraph() noexcept { return graph; }
    const BusGraph& getBusGraph() const noexcept { return graph; }

    /** Empties the graph, then frees every automation and schedule. Only
        while no block renders (the owner has detached the graph first). */
    void clear();

    //==============================================================================
    // Settings, forwarded to the bus graph (which stores, clamps and pushes them).

    void setTrackEffects (const juce::String& trackId, const TrackEffectSettings& settings, ParameterChange change);
    void setReverbParameters (float size, float decay, float tone, float mix, ParameterChange change);
    /** A new delay time applies at once while the transport is stopped; while
        it plays, the running delay keeps its length until the next reset. */
    void setDelayParameters (double delayMs, float feedback, float tone, float mix, ParameterChange change);

    //==============================================================================
    // Track automation.

    /** Replaces one lane of the track's automation ({timeMs, value} objects)
        by publishing a whole new object. Fewer than two usable points remove
        the lane; a lane that goes away returns its parameter to the track's
        static value. An empty id or an unknown parameter name does nothing. */
    void setTrackAutomation (const juce::String& trackId, const juce::String& parameterName, const juce::Array<juce::var>& points);
    /** Removes every lane of the track; each parameter returns to its static value. */
    void clearTrackAutomation (const juce::String& trackId);

    //==============================================================================
    // Beat repeat.

    /** Keeps the regions and tempo and publishes their schedule at the
        graph's rate (44100 Hz before it is prepared); no regions remove the
        track's. */
    void setTrackBeatRepeats (const juce::String& trackId, const std::vector<BeatRepeatRegion>& regions, double bpm);
    void removeTrackBeatRepeats (const juce::String& trackId);
    /** Removes the beat repeats of every track not named (exact match). */
    void pruneTrackBeatRepeats (const juce::StringArray& keepTrackIds);
    /** Rebuilds every track's schedule for the graph's current rate. */
    void rebuildBeatRepeatSchedules();

private:
    struct BeatRepeatTrack
    {
        std::vector<BeatRepeatRegion> regions;
        double bpm = 120.0;
    };

    /** Builds the track's schedule at the graph's rate, points the graph at
        it and retires the one it replaces. */
    void publishBeatRepeatSchedule (const juce::String& trackId, const BeatRepeatTrack& track);
    /** The graph glides each parameter that `previous` automated and `next` (which may be null) does not. */
    void resetLostAutomationLanes (const juce::String& trackId, const TrackAutomation& previous, const TrackAutomation* next);

    const PlaybackActivity& activity;

    // Read by the audio thread through the graph, which is declared after
    // them so that it goes first; replaced ones are handed to the graph.
    std::unordered_map<juce::String, std::unique_ptr<const TrackAutomation>> trackAutomations;
    std::unordered_map<juce::String, BeatRepeatTrack> beatRepeatRegions;
    std::unordered_map<juce::String, std::unique_ptr<const BeatRepeatSchedule>> beatRepeatSchedules;

    BusGraph graph;

    JUCE_DECLARE_NON_COPYABLE (ArrangementGraph)
};

} // namespace quorvalen
