#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{
class ProjectState;
struct Services;

/*  What the engine plays of a track, pushed from the document: the effective
    gain of its clips (mute and solo), its built-in effect settings, its
    automation lanes. The TRACK handlers push what their edit changed; an undo
    or redo pushes everything again, since any track setting may have moved
    back. Thread: message, all of it. */

/** Gives every clip of the track the track's effective gain and tells the
    clip player whether the track is audible (a track that becomes audible
    primes its clips). Returns that gain. */
float pushTrackClipGains (Services& services, const juce::String& trackId);

/** The same for every track, in document order: a solo changes them all.
    The silent tracks go first, so the ones that become audible prime last. */
void pushAllClipGains (Services& services);

/** The track's stored effect settings (tone, leveler, punch, saturation,
    bit crusher, sends, pan), gliding from what plays. */
void pushTrackEffects (Services& services, const juce::String& trackId);

/** Replaces the engine's automation of the track with the stored lanes. */
void pushTrackAutomation (Services& services, const juce::String& trackId);

/** The one stored lane (none: the engine drops its lane). */
void pushTrackAutomationLane (Services& services, const juce::String& trackId, const juce::String& paramId);

/** Takes the clips out of the engine, then what it keeps of the track
    besides them: automation, beat repeats, plugin chain and stored effect
    settings. */
void removeTrackFromEngine (Services& services, const juce::String& trackId, const juce::StringArray& clipIds);

/** The transport loops the stored timeline selection when it asks to loop;
    otherwise it loops nothing. */
void pushLoopRegionToEngine (Services& services);

/** Opens the document's clip in the clip player, where the document places
    it, with its track's effective gain and every playback setting the
    document stores for it; an engine clip of that id is replaced. A clip
    whose file cannot be opened is left out, with a warning. */
void reopenClip (Services& services, const juce::String& clipId);

/** The document before an undo or redo, as far as the track sync needs it. */
struct TrackSyncBaseline
{
    juce::StringArray trackIds;
    juce::StringArray clipIds;
};

TrackSyncBaseline captureTrackSyncBaseline (const ProjectState& project);

/** After an undo or redo: clips and tracks gone from the document leave the
    engine, clips back in it are opened again at their stored place with every
    playback setting the document stores for them, and every
    track's gains, effect settings and automation are pushed again. */
void bringTracksInStep (Services& services, const TrackSyncBaseline& before);

/** A tempo change from oldBpm to newBpm: the stored lanes keep their musical
    place, and the engine plays each lane that moved. Returns the number of
    lanes that moved. */
int rescaleAutomationForTempo (Services& services, double oldBpm, double newBpm);

} // namespace quorvalen
