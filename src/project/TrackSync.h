#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{
class ArrangementGraph;
class ClipPlayer;
class ProjectState;
struct Services;

/*  What the engine plays of a track, pushed from the document: the effective
    gain of its clips (mute and solo), its built-in effect settings, its
    automation lanes. The TRACK handlers push what their edit changed; a
    rebuild (ProjectEngineSync) pushes everything. Thread: message, all of it. */

/** Gives every clip of the track the track's effective gain and tells the
    clip player whether the track is audible (a track that becomes audible
    primes its clips). Returns that gain. */
float pushTrackClipGains (Services& services, const juce::String& trackId);

/** The same for every track, in document order: a solo changes them all.
    The silent tracks go first, so the ones that become audible prime last,
    side by side, within one deadline however many they are. */
void pushAllClipGains (Services& services);
void pushAllClipGains (ClipPlayer& clips, const ProjectState& project);

/** The track's stored effect settings (tone, leveler, punch, saturation,
    bit crusher, sends, pan), gliding from what plays. */
void pushTrackEffects (Services& services, const juce::String& trackId);

/** Replaces the engine's automation of the track with the stored lanes. */
void pushTrackAutomation (Services& services, const juce::String& trackId);
void pushTrackAutomation (ArrangementGraph& graph, const ProjectState& project, const juce::String& trackId);
/** The same, reading the lanes from the track's node: a walk over every track looks none up. */
void pushTrackAutomation (ArrangementGraph& graph, const ProjectState& project, const juce::String& trackId,
                          const juce::ValueTree& track);

/** The one stored lane (none: the engine drops its lane). */
void pushTrackAutomationLane (Services& services, const juce::String& trackId, const juce::String& paramId);
void pushTrackAutomationLane (ArrangementGraph& graph, const ProjectState& project, const juce::String& trackId,
                              const juce::String& paramId);

/** Takes the clips out of the engine, then what it keeps of the track
    besides them: automation, beat repeats, plugin chain and stored effect
    settings; a record scratched on the track moves to the output. */
void removeTrackFromEngine (Services& services, const juce::String& trackId, const juce::StringArray& clipIds);

/** The transport loops the stored timeline selection when it asks to loop;
    otherwise it loops nothing. */
void pushLoopRegionToEngine (Services& services);

/** The document before an undo or redo: what to take out of the engine
    before it is rebuilt from the restored one. */
struct TrackSyncBaseline
{
    juce::StringArray trackIds;
    juce::StringArray clipIds;
};

TrackSyncBaseline captureTrackSyncBaseline (const ProjectState& project);

/** A tempo change from oldBpm to newBpm: the stored lanes keep their musical
    place, and the engine plays each lane that moved. Returns the number of
    lanes that moved. */
int rescaleAutomationForTempo (Services& services, double oldBpm, double newBpm);

} // namespace quorvalen
