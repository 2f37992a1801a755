#pragma once

#include "engine/BeatRepeatRegion.h"
#include "engine/ClipTransitionFades.h"
#include "engine/PluginSlotSpec.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace quorvalen
{

/** What an offline render of the arrangement needs of the project, copied
    into plain values on the message thread: a render reads only this, never
    the live document. Built by the project (buildMixdownSnapshot); owned by
    the job that renders it, read there without locks. */

/** One automation lane of a track: points as the project stores them (not sorted). */
struct AutomationLaneSnapshot
{
    struct Point
    {
        double timeMs = 0.0;
        float value = 0.0f;
    };
    juce::String paramId;
    std::vector<Point> points;
};

struct MixdownClipSnapshot
{
    juce::String id;
    juce::String libraryItemId;
    juce::String filePath;  // the item's playback file, or its file
    double offsetMs = 0.0;  // timeline position
    double inMs = 0.0;      // in-point in the source
    double durationMs = 0.0;  // length in source time
    double effectiveDurationMs = 0.0;  // length on the timeline
    juce::Array<juce::var> envelopePoints;  // {timeMs, gain} objects, unparsed
    ClipTransitionFades fades;
    double brakeSeconds = 0.0;  // 0: no brake
    double brakeCurve = 2.0;
    double backspinSeconds = 0.0;  // 0: no backspin
    double backspinSpeed = 6.0;
    double backspinCurve = 3.0;
    juce::String scratchPatternId;
    bool warpEnabled = false;
    juce::String warpMode;
    double tempoRatio = 1.0;
    double semitones = 0.0;
    double cents = 0.0;
    int sourceSampleRate = 0;
    int sourceChannelCount = 0;
};

struct MixdownTrackSnapshot
{
    juce::String id;
    float gain = 1.0f;  // effective (mute and solo applied), 0..4
    float toneBassDb = 0.0f, toneMidDb = 0.0f, toneTrebleDb = 0.0f;
    float toneFilter = 0.0f;
    float leveler = 0.0f;
    float punch = 0.0f;
    float saturationDrive = 0.0f;
    float saturationMix = 1.0f;
    float bitCrusherRate = 1.0f;
    int bitCrusherBits = 16;
    float bitCrusherBoost = 0.0f;
    float bitCrusherMix = 0.0f;
    float sendReverb = 0.0f;
    float sendDelay = 0.0f;
    float pan = 0.0f;
    std::vector<AutomationLaneSnapshot> automation;  // lanes of two points or more
    std::vector<BeatRepeatRegion> beatRepeats;
    std::vector<PluginSlotSpec> pluginSlots;  // chain order, with their saved states
    std::vector<MixdownClipSnapshot> clips;
};

struct MixdownSnapshot
{
    int sampleRate = 44100;
    float masterVolume = 1.0f;
    bool safetyLimiterEnabled = true;
    float mixGlueAmount = 0.0f;
    float reverbSize = 0.0f, reverbDecay = 0.0f, reverbTone = 0.0f, reverbMix = 0.0f;
    juce::String delayNoteValue { "1/8" };
    float delayFeedback = 0.0f, delayTone = 0.0f, delayMix = 0.0f;
    double bpm = 120.0;
    std::vector<MixdownTrackSnapshot> tracks;  // audible tracks with a clip, in project order
};

/** The timeline end (ms) of the last clip, 0 without clips: a warped clip
    lasts its effective duration, or its duration over its tempo ratio when
    that is unknown. Thread: any. */
double renderLengthToLastClip (const MixdownSnapshot& snapshot);

/** A clip an offline arrangement could not add, or could add only with
    silence where its audio was, and why: its source could not be opened
    ("file does not exist: …"), or its file holds less than its header
    claims, short of the clip's region. */
struct UnopenedClip
{
    juce::String clipId;
    juce::String reason;
};

/** Why an offline render of [fromMs, toMs) on the timeline cannot go ahead
    with these clips left out: "Could not open source for clip " + id, then
    ": " + the reason when there is one, for the first of them (in snapshot
    order) that the render would play: kept in the snapshot (audible, with a
    file and a length) and sounding within the window. Empty when none is:
    a render must not deliver a silent gap where a clip should sound, and a
    muted clip, or one outside what is rendered, leaves none. Thread: any. */
juce::String unopenedClipRefusal (const MixdownSnapshot& snapshot, const std::vector<UnopenedClip>& unopened,
                                  double fromMs, double toMs);

} // namespace quorvalen
