/*
 * Copies the project document into a plain snapshot that a render can use without the document.
 * The reader's constructor takes the master settings, indexes the library and collects the track
 * nodes; readUntil then works through those tracks in small steps. Its place is held by nextTrack,
 * trackBeingRead and nextChild together, so a call that runs out of time is resumed by the next
 * one without reading anything twice. Clips are filtered as they are read, and a finished track
 * joins the snapshot only if it kept one. The one-call form drives the same reader with a deadline
 * that never comes.
 */
#include "project/MixdownSnapshotBuilder.h"

#include "core/Logger.h"
#include "project/ProjectIds.h"
#include "project/ProjectState.h"
#include "project/ProjectTreeUtils.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

namespace quorvalen
{
namespace
{
using namespace project_tree;

constexpr const char* tag = "mixdown";
constexpr float loudestTrackGain = 4.0f;

juce::String yesNo (bool value)
{
    return value ? "true" : "false";
}

void readMaster (const ProjectState& project, MixdownSnapshot& snapshot)
{
    const auto targetRate = project.getTargetSampleRate();
    // Another rate, such as 96000, is ignored and the snapshot keeps the rate it was created with.
    if (targetRate == 44100 || targetRate == 48000)
        snapshot.sampleRate = targetRate;
    // Only the volume is bounded here; the other master and send values are taken as the project
    // returns them.
    snapshot.masterVolume = std::clamp (project.getMasterVolume(), 0.0f, 1.0f);
    snapshot.safetyLimiterEnabled = project.isSafetyLimiterEnabled();
    snapshot.mixGlueAmount = project.getMixGlueAmount();
    snapshot.reverbSize = project.getReverbSize();
    snapshot.reverbDecay = project.getReverbDecay();
    snapshot.reverbTone = project.getReverbTone();
    snapshot.reverbMix = project.getReverbMix();
    snapshot.delayNoteValue = project.getDelayNoteValue();
    snapshot.delayFeedback = project.getDelayFeedback();
    snapshot.delayTone = project.getDelayTone();
    snapshot.delayMix = project.getDelayMix();
    snapshot.bpm = project.getBpm();
}

// Fills in the tone, dynamics, send and pan values by track id. The gain is left to
// readTrackSettings, which has to clamp it and judge silence by it.
void readTrackMix (const ProjectState& project, const juce::String& id, MixdownTrackSnapshot& track)
{
    track.toneBassDb = project.getTrackToneBassDb (id);
    track.toneMidDb = project.getTrackToneMidDb (id);
    track.toneTrebleDb = project.getTrackToneTrebleDb (id);
    track.toneFilter = project.getTrackToneFilter (id);
    track.leveler = project.getTrackLevelerAmount (id);
    track.punch = project.getTrackPunchAmount (id);
    track.saturationDrive = project.getTrackSaturationDrive (id);
    track.saturationMix = project.getTrackSaturationMix (id);
    track.bitCrusherRate = project.getTrackBitCrusherRate (id);
    track.bitCrusherBits = project.getTrackBitCrusherBits (id);
    track.bitCrusherBoost = project.getTrackBitCrusherBoost (id);
    track.bitCrusherMix = project.getTrackBitCrusherMix (id);
    track.sendReverb = project.getTrackSendReverb (id);
    track.sendDelay = project.getTrackSendDelay (id);
    track.pan = project.getTrackPan (id);
}

std::vector<AutomationLaneSnapshot> readAutomation (const ProjectState& project, const juce::String& trackId)
{
    std::vector<AutomationLaneSnapshot> lanes;
    for (const auto& entry : project.getTrackAutomation (trackId))
    {
        AutomationLaneSnapshot lane;
        lane.paramId = entry.getProperty ("paramId", {}).toString();
        const auto* points = entry.getProperty ("points", {}).getArray();
        // A lane that names no parameter, or whose points are not an array, is passed over without
        // a log line.
        if (lane.paramId.isEmpty() || points == nullptr)
            continue;
        // Entries that are not objects are skipped, and a missing time or value reads as 0. The
        // points keep their stored order; nothing is sorted here.
        for (const auto& point : *points)
            if (isJsonObject (point))
                lane.points.push_back ({ (double) point.getProperty ("timeMs", 0.0),
                                         (float) (double) point.getProperty ("value", 0.0) });
        // Counted after the skipping above: three entries of which two are not objects leave one
        // point, and the lane is dropped.
        if (lane.points.size() >= 2)
            lanes.push_back (std::move (lane));
    }
    return lanes;
}

/** The LIBRARY children by item id, of any type, the first of an id
    winning as in the project's own look-up: read once, so a project of
    thousands of clips is not a walk of the library per clip. */
using LibraryEntries = std::unordered_map<juce::String, juce::ValueTree>;

LibraryEntries libraryEntries (const ProjectState& project)
{
    LibraryEntries entries;
    // try_emplace leaves an existing entry alone, which is what makes the first of a repeated id
    // win. The map holds ValueTree handles that share the library's nodes, so no entry is
    // deep-copied. Without a LIBRARY node the loop has nothing to visit and the map stays empty.
    for (const auto& entry : project.getTree().getChildWithName (ProjectIds::LIBRARY))
        entries.try_emplace (readText (entry, ProjectIds::id), entry);
    return entries;
}

// An unknown id gives an invalid tree rather than an error; the clip then ends up without a file
// path and readTrackChild leaves it out.
juce::ValueTree libraryEntryOf (const LibraryEntries& entries, const juce::String& itemId)
{
    const auto found = entries.find (itemId);
    return found != entries.end() ? found->second : juce::ValueTree();
}

} // namespace

/** What every clip of a snapshot is read with. */
struct MixdownSnapshotReader::ClipReading
{
    // The same for every clip, since the document stores only whether a clip's stop is on.
    SnapshotStopSettings stops;
    LibraryEntries library;
};

namespace
{
using ClipReading = MixdownSnapshotReader::ClipReading;

// Reads plain properties from the node and the library entry, and asks the project by clip id for
// what it has to work out, such as timing and fades. It rejects nothing itself: readTrackChild
// decides whether the result is kept.
MixdownClipSnapshot readClip (const ProjectState& project, const juce::ValueTree& node, const ClipReading& reading)
{
    const auto& stops = reading.stops;
    MixdownClipSnapshot clip;
    clip.id = readText (node, ProjectIds::id);
    clip.libraryItemId = readText (node, ProjectIds::libraryItemId);
    const auto source = libraryEntryOf (reading.library, clip.libraryItemId);
    // The playback file wins over the item's own file, which is used only when no playback path is
    // stored.
    clip.filePath = readText (source, ProjectIds::playbackFilePath);
    if (clip.filePath.isEmpty())
        clip.filePath = readText (source, ProjectIds::filePath);
    clip.offsetMs = readDouble (node, ProjectIds::offsetMs, 0.0);
    clip.inMs = readDouble (node, ProjectIds::inMs, 0.0);
    clip.durationMs = readDouble (node, ProjectIds::durationMs, 0.0);

    const auto timing = project.getClipEffectiveTiming (clip.id);
    // Falls back to the stored length when the project gives no positive one. A clip of 8000 ms
    // with an effective length of 0 and a ratio of 0 is taken as 8000 ms at ratio 1.
    clip.effectiveDurationMs = timing.effectiveDurationMs > 0.0 ? timing.effectiveDurationMs : clip.durationMs;
    clip.tempoRatio = timing.effectiveTempoRatio > 0.0 ? timing.effectiveTempoRatio : 1.0;
    clip.envelopePoints = project.getClipEnvelopePoints (clip.id);
    clip.fades = project.getClipTransitionFades (clip.id);
    // A stop that is off is written as 0 seconds; its curve and speed are filled in all the same.
    clip.brakeSeconds = project.isClipBrakeEnabled (clip.id) ? stops.brakeSeconds : 0.0;
    clip.brakeCurve = stops.brakeCurve;
    clip.backspinSeconds = project.isClipBackspinEnabled (clip.id) ? stops.backspinSeconds : 0.0;
    clip.backspinSpeed = stops.backspinSpeed;
    clip.backspinCurve = stops.backspinCurve;
    clip.scratchPatternId = project.getClipScratchPatternId (clip.id);
    clip.warpEnabled = readFlag (node, ProjectIds::warpEnabled);
    // The default applies only when the property is absent, and matches the one syncClipWarp gives
    // the engine. A stored value is passed on unchecked.
    clip.warpMode = node.hasProperty (ProjectIds::warpMode) ? readText (node, ProjectIds::warpMode) : juce::String ("rhythmic");
    clip.semitones = readDouble (node, ProjectIds::semitones, 0.0);
    clip.cents = readDouble (node, ProjectIds::cents, 0.0);

    // 0 stands for a rate or channel count the library entry does not give.
    clip.sourceSampleRate = readInt (source, ProjectIds::sampleRate, 0);
    clip.sourceChannelCount = readInt (source, ProjectIds::channelCount, 0);
    return clip;
}

void logKeptClip (const MixdownClipSnapshot& clip)
{
    logMessage (logInfo, tag, "snapshot clip=" + clip.id + " offsetMs=" + juce::String (clip.offsetMs, 1)
                                  + " inMs=" + juce::String (clip.inMs, 1) + " durationMs=" + juce::String (clip.durationMs, 1)
                                  + " warpEnabled=" + yesNo (clip.warpEnabled) + " tempoRatio=" + juce::String (clip.tempoRatio, 4)
                                  + " effectiveDurationMs=" + juce::String (clip.effectiveDurationMs, 1)
                                  + " semitones=" + juce::String (clip.semitones, 2) + " cents=" + juce::String (clip.cents, 2)
                                  + " warpMode=" + clip.warpMode);
}

/** The track as a render hears it, without its clips; its `gain` is 0
    when it is silent, and its clips are not read then. */
MixdownTrackSnapshot readTrackSettings (const ProjectState& project, const juce::ValueTree& node)
{
    MixdownTrackSnapshot track;
    track.id = readText (node, ProjectIds::id);
    // Kept apart from the clamped gain because the log line below reports both.
    const auto rawGain = project.getEffectiveTrackGain (track.id);
    // A raw gain of 6.0 becomes 4.0, and a negative one becomes 0, which makes the track silent.
    track.gain = std::clamp (rawGain, 0.0f, loudestTrackGain);
    readTrackMix (project, track.id, track);
    track.beatRepeats = project.getBeatRepeats (track.id);
    track.pluginSlots = project.getPluginSlots (track.id);
    track.automation = readAutomation (project, track.id);

    // Written as a negation so that a gain that is not a number counts as silent too, in agreement
    // with the test in readUntil.
    const bool silent = ! (track.gain > 0.0f);
    logMessage (logInfo, tag, "snapshot track=" + track.id + " volume=" + juce::String (readDouble (node, ProjectIds::gain, 1.0), 4)
                                  + " muted=" + yesNo (project.isTrackMuted (track.id))
                                  + " soloed=" + yesNo (project.isTrackSoloed (track.id))
                                  + " effectiveGainRaw=" + juce::String (rawGain, 4)
                                  + " effectiveGainClamped=" + juce::String (track.gain, 4)
                                  + (silent ? juce::String (juce::CharPointer_UTF8 (" (silent \xe2\x80\x94 skipped)")) : juce::String()));
    return track;
}

/** One child of a track node into the track: a clip with a file and a length. */
void readTrackChild (const ProjectState& project, const juce::ValueTree& child, const ClipReading& reading,
                     MixdownTrackSnapshot& track)
{
    if (! child.hasType (ProjectIds::CLIP))
        return;
    auto clip = readClip (project, child, reading);
    // Judged by the stored length, not the effective one. The negated comparison also drops a
    // length that is not a number. Logging comes after this test, so the log lists kept clips
    // only.
    if (clip.filePath.isEmpty() || ! (clip.durationMs > 0.0))
        return;
    logKeptClip (clip);
    track.clips.push_back (std::move (clip));
}
} // namespace

// The library index is built in the initialiser list, before any clip is read, and costs one pass
// over the library whatever the deadline of later calls.
MixdownSnapshotReader::MixdownSnapshotReader (const ProjectState& projectToRead, const SnapshotStopSettings& stops)
    : project (projectToRead), reading (std::make_unique<ClipReading> (ClipReading { stops, libraryEntries (projectToRead) }))
{
    JUCE_ASSERT_MESSAGE_THREAD
    readMaster (project, snapshot);
    // Handles to the nodes are collected once so that readUntil can go on by index; top-level
    // nodes of other types, the library among them, are left out.
    for (const auto& node : project.getTree())
        if (node.hasType (ProjectIds::TRACK))
            trackNodes.push_back (node);
}

// Defined here because ClipReading is incomplete in the header, and unique_ptr needs the whole
// type to delete it.
MixdownSnapshotReader::~MixdownSnapshotReader() = default;

bool MixdownSnapshotReader::readUntil (double deadlineMs)
{
    JUCE_ASSERT_MESSAGE_THREAD
    bool first = true;
    // The first check of a call is never due, whichever loop makes it, so a call whose deadline
    // has already passed still does one step and then returns at the second check. Without that
    // free step, late calls would make no progress.
    const auto isDue = [&] { return ! std::exchange (first, false) && juce::Time::getMillisecondCounterHiRes() >= deadlineMs; };
    while (nextTrack < trackNodes.size())
    {
        const auto& node = trackNodes[nextTrack];
        // A value here means an earlier call stopped inside this track: its settings are in
        // already, and reading goes on at nextChild.
        if (! trackBeingRead)
        {
            if (isDue())
                return false;
            trackBeingRead = readTrackSettings (project, node);
            // A silent track's clips are not heard: not read either.
            nextChild = trackBeingRead->gain > 0.0f ? 0 : node.getNumChildren();
        }
        while (nextChild < node.getNumChildren())
        {
            if (isDue())
                return false;
            // nextChild moves on before the child is read, so a return at the next check resumes
            // at the following child. Children that are not clips use up a step as well.
            readTrackChild (project, node.getChild (nextChild++), *reading, *trackBeingRead);
        }
        // A silent track arrives here with no clips, since nextChild started at its end, and is
        // dropped like an empty one.
        if (! trackBeingRead->clips.empty())
            snapshot.tracks.push_back (std::move (*trackBeingRead));
        // Moving the track out leaves the optional engaged, so without this reset the next track
        // would be taken for one half read.
        trackBeingRead.reset();
        ++nextTrack;
    }
    return true;
}

MixdownSnapshot buildMixdownSnapshot (const ProjectState& project, const SnapshotStopSettings& stops)
{
    MixdownSnapshotReader reader (project, stops);
    // The clock never reaches infinity, so this single call reads every track and its result needs
    // no check.
    reader.readUntil (std::numeric_limits<double>::infinity());
    // getSnapshot returns a reference into the local reader; the move avoids copying all the
    // clips.
    return std::move (reader.getSnapshot());
}

} // namespace quorvalen
