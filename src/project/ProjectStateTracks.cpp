// Tracks, their mix settings, automation lanes, beat-repeat regions and
// transitions, and the timeline markers.

#include "project/ProjectState.h"

#include "core/TimedPoints.h"

#include "project/ProjectIds.h"
#include "project/ProjectTreeUtils.h"

#include <algorithm>
#include <cmath>

namespace quorvalen
{
using namespace project_tree;

namespace
{
constexpr float mixTolerance = 1.0e-4f;
constexpr float dbTolerance = 0.001f;
constexpr double transitionEpsilonMs = 1.0e-6;
// The single-precision value of 0.01, the lowest crusher rate.
constexpr float minimumCrusherRate = 0.01f;

float readFloat (const juce::ValueTree& node, const juce::Identifier& key, float fallback)
{
    return static_cast<float> (readDouble (node, key, fallback));
}

float crusherRate (float value) noexcept
{
    return std::isfinite (value) ? juce::jlimit (minimumCrusherRate, 1.0f, value) : 1.0f;
}

int crusherBits (double value) noexcept
{
    if (! std::isfinite (value))
        return 16;
    return roundToIntSaturating (juce::jlimit (1.0, 16.0, value));
}

bool pointListsEqual (const juce::var& a, const juce::var& b)
{
    const auto* first = a.getArray();
    const auto* second = b.getArray();
    const int countA = first != nullptr ? first->size() : 0;
    const int countB = second != nullptr ? second->size() : 0;
    if (countA != countB)
        return false;

    for (int i = 0; i < countA; ++i)
    {
        const auto& p = first->getReference (i);
        const auto& q = second->getReference (i);
        if (std::abs (static_cast<double> (p[ProjectIds::timeMs]) - static_cast<double> (q[ProjectIds::timeMs])) > 0.001
            || std::abs (static_cast<double> (p[ProjectIds::value]) - static_cast<double> (q[ProjectIds::value])) > 1.0e-4)
            return false;
    }
    return true;
}

bool laneArraysEqual (const juce::Array<juce::var>& stored, const juce::Array<juce::var>& next)
{
    if (stored.size() != next.size())
        return false;

    for (const auto& lane : stored)
    {
        const auto laneId = lane[ProjectIds::paramId].toString();
        const auto match = std::find_if (next.begin(), next.end(), [&] (const juce::var& candidate)
                                         { return candidate[ProjectIds::paramId].toString() == laneId; });
        if (match == next.end() || ! pointListsEqual (lane[ProjectIds::points], (*match)[ProjectIds::points]))
            return false;
    }
    return true;
}

bool laneViewsEqual (const juce::Array<juce::var>& a, const juce::Array<juce::var>& b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i)
        if (a[i][ProjectIds::paramId].toString() != b[i][ProjectIds::paramId].toString()
            || std::abs (static_cast<double> (a[i][ProjectIds::heightPx]) - static_cast<double> (b[i][ProjectIds::heightPx])) > 1.0e-4)
            return false;
    return true;
}

juce::var makePoint (const juce::Identifier& valueKey, double timeMs, double value)
{
    auto* point = new juce::DynamicObject();
    point->setProperty (ProjectIds::timeMs, timeMs);
    point->setProperty (valueKey, value);
    return juce::var (point);
}

juce::var makeLane (const juce::String& paramId, const juce::Array<juce::var>& points)
{
    auto* lane = new juce::DynamicObject();
    lane->setProperty (ProjectIds::paramId, paramId);
    lane->setProperty (ProjectIds::points, points);
    return juce::var (lane);
}
} // namespace

//==============================================================================
float project_tree::trackPunchAmount (const juce::ValueTree& track)
{
    const auto amount = readFloat (track, ProjectIds::punchAmount, 0.0f);
    return (! std::isfinite (amount) || amount < 0.0f) ? 0.0f : std::min (amount, 1.0f);
}

float project_tree::trackSaturationDrive (const juce::ValueTree& track) { return clampUnit (readFloat (track, ProjectIds::saturationDrive, 0.0f), 0.0f); }
float project_tree::trackSaturationMix (const juce::ValueTree& track) { return clampUnit (readFloat (track, ProjectIds::saturationMix, 1.0f), 1.0f); }
float project_tree::trackBitCrusherRate (const juce::ValueTree& track) { return crusherRate (readFloat (track, ProjectIds::bitCrusherRate, 1.0f)); }
int project_tree::trackBitCrusherBits (const juce::ValueTree& track) { return crusherBits (readDouble (track, ProjectIds::bitCrusherBits, 16.0)); }
float project_tree::trackBitCrusherBoost (const juce::ValueTree& track) { return clampUnit (readFloat (track, ProjectIds::bitCrusherBoost, 0.0f), 0.0f); }
float project_tree::trackBitCrusherMix (const juce::ValueTree& track) { return clampUnit (readFloat (track, ProjectIds::bitCrusherMix, 0.0f), 0.0f); }

//==============================================================================
const juce::StringArray& automatableParameterIds()
{
    static const juce::StringArray ids { "filter", "pan", "toneBass", "toneMid", "toneTreble", "reverbSend",
                                         "delaySend", "leveler", "punch", "saturationDrive", "saturationMix",
                                         "bitCrusherRate", "bitCrusherBits", "bitCrusherBoost", "bitCrusherMix",
                                         "level" };
    return ids;
}

double normaliseAutomationValue (const juce::String& paramId, double value)
{
    if (paramId == "punch")
        return (! std::isfinite (value) || value < 0.0) ? 0.0 : std::min (value, 1.0);
    if (paramId == "saturationDrive" || paramId == "bitCrusherBoost" || paramId == "bitCrusherMix")
        return static_cast<float> (std::isfinite (value) ? juce::jlimit (0.0, 1.0, value) : 0.0);
    if (paramId == "saturationMix")
        return static_cast<float> (std::isfinite (value) ? juce::jlimit (0.0, 1.0, value) : 1.0);
    if (paramId == "bitCrusherRate")
        return crusherRate (static_cast<float> (value));
    if (paramId == "bitCrusherBits")
        return crusherBits (value);
    return value;
}

juce::Array<juce::var> normaliseAutomationLaneView (const juce::Array<juce::var>& entries,
                                                    const juce::Identifier& idKey, const juce::Identifier& heightKey)
{
    juce::Array<juce::var> result;
    juce::StringArray taken;
    for (const auto& entry : entries)
    {
        if (! isJsonObject (entry))
            continue;
        const auto laneId = entry[idKey].toString();
        const auto heightPx = static_cast<double> (entry.getProperty (heightKey, 0.0));
        if (! automatableParameterIds().contains (laneId) || ! std::isfinite (heightPx) || taken.contains (laneId))
            continue;

        taken.add (laneId);
        auto* lane = new juce::DynamicObject();
        lane->setProperty (idKey, laneId);
        lane->setProperty (heightKey, std::round (juce::jlimit (80.0, 220.0, heightPx)));
        result.add (juce::var (lane));
    }
    return result;
}

bool isBeatRepeatDivision (const juce::String& division)
{
    return division == "1/4" || division == "1/8" || division == "1/16";
}

//==============================================================================
bool ProjectState::addTrack (const juce::String& trackId, int colorIndex)
{
    if (trackId.isEmpty())
        return false;
    if (hasTrack (trackId))
        return true;

    juce::ValueTree track (ProjectIds::TRACK);
    track.setProperty (ProjectIds::id, trackId, nullptr);
    track.setProperty (ProjectIds::gain, 1.0, nullptr);
    if (colorIndex >= 0)
        track.setProperty (ProjectIds::colorIndex, colorIndex, nullptr);
    tree.appendChild (track, &undoManager);
    return true;
}

bool ProjectState::hasTrack (const juce::String& trackId) const { return findTrack (trackId).isValid(); }

juce::StringArray ProjectState::removeTrack (const juce::String& trackId)
{
    const auto track = findTrack (trackId);
    if (! track.isValid())
        return {};
    auto clipIds = getTrackClipIds (trackId);
    tree.removeChild (track, &undoManager);
    return clipIds;
}

bool ProjectState::reorderTrack (const juce::String& trackId, int newIndex)
{
    juce::Array<int> trackChildIndices;
    int current = -1;
    for (int i = 0; i < tree.getNumChildren(); ++i)
    {
        const auto child = tree.getChild (i);
        if (! child.hasType (ProjectIds::TRACK))
            continue;
        if (current < 0 && readText (child, ProjectIds::id) == trackId)
            current = i;
        trackChildIndices.add (i);
    }

    if (current < 0 || trackChildIndices.size() < 2)
        return false;

    const auto target = trackChildIndices[newIndex < 0 ? 0 : std::min (newIndex, trackChildIndices.size() - 1)];
    if (target == current)
        return false;
    tree.moveChild (current, target, &undoManager);
    return true;
}

int ProjectState::getTrackCount() const
{
    int count = 0;
    for (const auto& child : tree)
        if (child.hasType (ProjectIds::TRACK))
            ++count;
    return count;
}

juce::StringArray ProjectState::getTrackIds() const
{
    juce::StringArray ids;
    for (const auto& child : tree)
        if (child.hasType (ProjectIds::TRACK))
            ids.add (readText (child, ProjectIds::id));
    return ids;
}

juce::StringArray ProjectState::getTrackClipIds (const juce::String& trackId) const
{
    juce::StringArray ids;
    for (const auto& child : findTrack (trackId))
        if (child.hasType (ProjectIds::CLIP))
            ids.add (readText (child, ProjectIds::id));
    return ids;
}

bool ProjectState::isTrackMuted (const juce::String& trackId) const { return readFlag (findTrack (trackId), ProjectIds::muted); }
bool ProjectState::isTrackSoloed (const juce::String& trackId) const { return readFlag (findTrack (trackId), ProjectIds::soloed); }

bool ProjectState::setTrackMuted (const juce::String& trackId, bool muted)
{
    auto track = findTrack (trackId);
    if (! track.isValid())
        return false;
    setFlag (track, ProjectIds::muted, muted, &undoManager);
    return true;
}

bool ProjectState::setTrackSoloed (const juce::String& trackId, bool soloed)
{
    auto track = findTrack (trackId);
    if (! track.isValid())
        return false;
    setFlag (track, ProjectIds::soloed, soloed, &undoManager);
    return true;
}

float ProjectState::getEffectiveTrackGain (const juce::String& trackId) const
{
    const auto track = findTrack (trackId);
    if (! track.isValid() || readFlag (track, ProjectIds::muted))
        return 0.0f;

    for (const auto& child : tree)
        if (child.hasType (ProjectIds::TRACK) && readFlag (child, ProjectIds::soloed))
            return readFlag (track, ProjectIds::soloed) ? readFloat (track, ProjectIds::gain, 1.0f) : 0.0f;

    return readFloat (track, ProjectIds::gain, 1.0f);
}

bool ProjectState::setTrackGain (const juce::String& trackId, float gain)
{
    auto track = findTrack (trackId);
    if (! track.isValid())
        return false;
    track.setProperty (ProjectIds::gain, static_cast<double> (gain), &undoManager);
    return true;
}

bool ProjectState::setTrackHeight (const juce::String& trackId, double heightPx)
{
    auto track = findTrack (trackId);
    if (! track.isValid())
        return false;
    track.setProperty (ProjectIds::heightPx, juce::jlimit (80.0, 400.0, heightPx), &undoManager);
    return true;
}

bool ProjectState::setTrackName (const juce::String& trackId, const juce::String& name)
{
    auto track = findTrack (trackId);
    const auto trimmed = name.trim();
    if (! track.isValid() || trimmed.isEmpty())
        return false;
    track.setProperty (ProjectIds::name, trimmed, &undoManager);
    return true;
}

bool ProjectState::setTrackDbProperty (juce::ValueTree& node, const juce::Identifier& key, float value, juce::UndoManager* undo)
{
    return writeSparse (node, key, juce::jlimit (-15.0f, 15.0f, value), 0.0f, dbTolerance, undo);
}

bool ProjectState::setTrackUnitProperty (juce::ValueTree& node, const juce::Identifier& key, float value, juce::UndoManager* undo)
{
    return writeSparse (node, key, juce::jlimit (0.0f, 1.0f, value), 0.0f, mixTolerance, undo);
}

bool ProjectState::setTrackAmountProperty (juce::ValueTree& node, const juce::Identifier& key, float value,
                                           float tolerance, juce::UndoManager* undo)
{
    return writeSparse (node, key, juce::jlimit (0.0f, 1.0f, value), 0.0f, tolerance, undo);
}

bool ProjectState::setTrackPan (const juce::String& trackId, float pan)
{
    auto track = findTrack (trackId);
    if (! track.isValid())
        return false;
    const auto clamped = std::isfinite (pan) ? juce::jlimit (-1.0f, 1.0f, pan) : 0.0f;
    return writeSparse (track, ProjectIds::pan, clamped, 0.0f, mixTolerance, &undoManager);
}

bool ProjectState::setTrackSends (const juce::String& trackId, float reverbSend, float delaySend)
{
    auto track = findTrack (trackId);
    if (! track.isValid())
        return false;
    bool changed = setTrackUnitProperty (track, ProjectIds::sendReverb, reverbSend, &undoManager);
    changed |= setTrackUnitProperty (track, ProjectIds::sendDelay, delaySend, &undoManager);
    return changed;
}

bool ProjectState::setTrackTone (const juce::String& trackId, float bassDb, float midDb, float trebleDb, float filter)
{
    auto track = findTrack (trackId);
    if (! track.isValid())
        return false;
    bool changed = setTrackDbProperty (track, ProjectIds::toneBassDb, bassDb, &undoManager);
    changed |= setTrackDbProperty (track, ProjectIds::toneMidDb, midDb, &undoManager);
    changed |= setTrackDbProperty (track, ProjectIds::toneTrebleDb, trebleDb, &undoManager);
    const auto clampedFilter = std::isfinite (filter) ? juce::jlimit (-1.0f, 1.0f, filter) : 0.0f;
    changed |= writeSparse (track, ProjectIds::toneFilter, clampedFilter, 0.0f, mixTolerance, &undoManager);
    return changed;
}

bool ProjectState::setTrackLeveler (const juce::String& trackId, float amount)
{
    auto track = findTrack (trackId);
    return track.isValid() && setTrackAmountProperty (track, ProjectIds::levelerAmount, amount, mixTolerance, &undoManager);
}

bool ProjectState::setTrackPunch (const juce::String& trackId, float amount)
{
    auto track = findTrack (trackId);
    return track.isValid()
        && setTrackAmountProperty (track, ProjectIds::punchAmount, std::isfinite (amount) ? amount : 0.0f,
                                   mixTolerance, &undoManager);
}

bool ProjectState::setTrackSaturation (const juce::String& trackId, float drive, float mix)
{
    auto track = findTrack (trackId);
    if (! track.isValid())
        return false;
    bool changed = setTrackAmountProperty (track, ProjectIds::saturationDrive, clampUnit (drive, 0.0f), mixTolerance, &undoManager);
    changed |= writeSparse (track, ProjectIds::saturationMix, clampUnit (mix, 1.0f), 1.0f, mixTolerance, &undoManager);
    return changed;
}

bool ProjectState::setTrackBitCrusher (const juce::String& trackId, float rate, int bits, float boost, float mix)
{
    auto track = findTrack (trackId);
    if (! track.isValid())
        return false;

    bool changed = writeSparse (track, ProjectIds::bitCrusherRate, crusherRate (rate), 1.0f, mixTolerance, &undoManager);

    const auto newBits = crusherBits (bits);
    if (newBits == 16)
    {
        if (track.hasProperty (ProjectIds::bitCrusherBits))
        {
            track.removeProperty (ProjectIds::bitCrusherBits, &undoManager);
            changed = true;
        }
    }
    else if (! track.hasProperty (ProjectIds::bitCrusherBits)
             || crusherBits (readDouble (track, ProjectIds::bitCrusherBits, 16.0)) != newBits)
    {
        track.setProperty (ProjectIds::bitCrusherBits, newBits, &undoManager);
        changed = true;
    }

    changed |= setTrackAmountProperty (track, ProjectIds::bitCrusherBoost, clampUnit (boost, 0.0f), mixTolerance, &undoManager);
    changed |= setTrackAmountProperty (track, ProjectIds::bitCrusherMix, clampUnit (mix, 0.0f), mixTolerance, &undoManager);
    return changed;
}

float ProjectState::getTrackGain (const juce::String& trackId) const { return readFloat (findTrack (trackId), ProjectIds::gain, 1.0f); }

TrackEffectSettings ProjectState::getTrackEffectSettings (const juce::String& trackId) const
{
    const auto track = findTrack (trackId);
    TrackEffectSettings settings;
    settings.tone = { readFloat (track, ProjectIds::toneBassDb, 0.0f), readFloat (track, ProjectIds::toneMidDb, 0.0f),
                      readFloat (track, ProjectIds::toneTrebleDb, 0.0f), readFloat (track, ProjectIds::toneFilter, 0.0f) };
    settings.levelerAmount = readFloat (track, ProjectIds::levelerAmount, 0.0f);
    settings.punchAmount = trackPunchAmount (track);
    settings.saturation = { trackSaturationDrive (track), trackSaturationMix (track) };
    settings.bitCrusher = { trackBitCrusherRate (track), trackBitCrusherBits (track), trackBitCrusherBoost (track),
                            trackBitCrusherMix (track) };
    settings.sends = { readFloat (track, ProjectIds::sendReverb, 0.0f), readFloat (track, ProjectIds::sendDelay, 0.0f) };
    settings.pan = readFloat (track, ProjectIds::pan, 0.0f);
    return settings;
}

//==============================================================================
juce::Array<juce::var> ProjectState::getTrackAutomation (const juce::String& trackId) const
{
    if (const auto* lanes = findTrack (trackId).getProperty (ProjectIds::automation).getArray())
        return *lanes;
    return {};
}

juce::Array<juce::var> ProjectState::getAutomationLanePoints (const juce::String& trackId, const juce::String& paramId) const
{
    for (const auto& lane : getTrackAutomation (trackId))
        if (lane[ProjectIds::paramId].toString() == paramId)
        {
            if (const auto* points = lane[ProjectIds::points].getArray())
                return *points;
            return {};
        }
    return {};
}

bool ProjectState::setAutomationLane (const juce::String& trackId, const juce::String& paramId,
                                      const juce::Array<juce::var>& points)
{
    auto track = findTrack (trackId);
    if (paramId.isEmpty() || ! track.isValid())
        return false;

    // One unusable point refuses the whole edit.
    const auto read = readTimedPoints (points, ProjectIds::timeMs, ProjectIds::value, 0.0);
    if (read.droppedCount > 0)
        return false;

    juce::Array<juce::var> cleaned;
    for (const auto& point : read.points)
        cleaned.add (makePoint (ProjectIds::value, point.timeMs, normaliseAutomationValue (paramId, point.value)));

    for (int i = 1; i < cleaned.size(); ++i)
        if (static_cast<double> (cleaned[i][ProjectIds::timeMs]) - static_cast<double> (cleaned[i - 1][ProjectIds::timeMs]) < 0.001)
            return false;

    const auto stored = getTrackAutomation (trackId);
    juce::Array<juce::var> lanes;
    for (const auto& lane : stored)
        if (lane[ProjectIds::paramId].toString() != paramId)
            lanes.add (lane);
    if (cleaned.size() >= 2)
        lanes.add (makeLane (paramId, cleaned));

    if (laneArraysEqual (stored, lanes))
        return false;

    if (! lanes.isEmpty())
    {
        track.setProperty (ProjectIds::automation, lanes, &undoManager);
        return true;
    }
    if (! track.hasProperty (ProjectIds::automation))
        return false;
    track.removeProperty (ProjectIds::automation, &undoManager);
    return true;
}

int ProjectState::rescaleAutomationTimes (double oldBpm, double newBpm,
                                          std::function<void (const juce::String&, const juce::String&,
                                                              const juce::Array<juce::var>&)> onLaneChanged)
{
    if (! (oldBpm > 0.0) || ! (newBpm > 0.0) || oldBpm == newBpm)
        return 0;

    int count = 0;
    for (auto track : tree)
    {
        if (! track.hasType (ProjectIds::TRACK))
            continue;
        const auto* stored = track.getProperty (ProjectIds::automation).getArray();
        if (stored == nullptr)
            continue;

        juce::Array<juce::var> rebuilt;
        juce::StringArray changedLanes;
        for (const auto& lane : *stored)
        {
            const auto laneId = lane[ProjectIds::paramId].toString();
            juce::Array<juce::var> points;
            bool moved = false;
            if (const auto* oldPoints = lane[ProjectIds::points].getArray())
                for (const auto& point : *oldPoints)
                {
                    const auto time = static_cast<double> (point.getProperty (ProjectIds::timeMs, 0.0));
                    const auto newTime = std::max (0.0, time * oldBpm / newBpm);
                    moved = moved || std::abs (newTime - time) > 1.0e-6;
                    points.add (makePoint (ProjectIds::value, newTime,
                                           static_cast<double> (point.getProperty (ProjectIds::value, 0.0))));
                }
            rebuilt.add (makeLane (laneId, points));
            if (moved && laneId.isNotEmpty())
                changedLanes.add (laneId);
        }

        if (changedLanes.isEmpty())
            continue;

        track.setProperty (ProjectIds::automation, rebuilt, &undoManager);
        const auto trackId = readText (track, ProjectIds::id);
        for (const auto& laneId : changedLanes)
        {
            ++count;
            if (onLaneChanged)
                onLaneChanged (trackId, laneId, getAutomationLanePoints (trackId, laneId));
        }
    }

    if (count > 0)
        markDirty();
    return count;
}

juce::Array<juce::var> ProjectState::getAutomationLaneView (const juce::String& trackId) const
{
    if (const auto* entries = findTrack (trackId).getProperty (ProjectIds::automationLaneView).getArray())
        return normaliseAutomationLaneView (*entries, ProjectIds::paramId, ProjectIds::heightPx);
    return {};
}

bool ProjectState::setTrackAutomationLaneView (const juce::String& trackId, const juce::Array<juce::var>& lanes)
{
    auto track = findTrack (trackId);
    if (! track.isValid())
        return false;

    const auto normalised = normaliseAutomationLaneView (lanes, ProjectIds::paramId, ProjectIds::heightPx);
    if (normalised.size() < lanes.size())
        return false;

    juce::Array<juce::var> stored;
    if (const auto* storedLanes = track.getProperty (ProjectIds::automationLaneView).getArray())
        stored = *storedLanes;
    if (laneViewsEqual (normalised, stored))
        return false;

    if (! normalised.isEmpty())
    {
        track.setProperty (ProjectIds::automationLaneView, normalised, &undoManager);
        return true;
    }
    if (! track.hasProperty (ProjectIds::automationLaneView))
        return false;
    track.removeProperty (ProjectIds::automationLaneView, &undoManager);
    return true;
}

//==============================================================================
bool ProjectState::addBeatRepeat (const juce::String& trackId, const juce::String& regionId,
                                  double startBeat, double lengthBeats, const juce::String& division)
{
    auto track = findTrack (trackId);
    if (! track.isValid() || regionId.isEmpty() || ! std::isfinite (startBeat) || startBeat < 0.0
        || ! std::isfinite (lengthBeats) || ! isBeatRepeatDivision (division))
        return false;

    const auto length = juce::jlimit (0.25, 16.0, lengthBeats);
    for (const auto& child : track)
    {
        if (! child.hasType (ProjectIds::BEAT_REPEAT))
            continue;
        if (readText (child, ProjectIds::id) == regionId)
            return false;
        const auto otherStart = readDouble (child, ProjectIds::startBeat, -1.0);
        const auto otherLength = readDouble (child, ProjectIds::lengthBeats, 0.0);
        if (! std::isfinite (otherStart) || ! std::isfinite (otherLength) || otherStart < 0.0 || otherLength <= 0.0)
            continue;
        if (startBeat < otherStart + otherLength && startBeat + length > otherStart)
            return false;
    }

    juce::ValueTree region (ProjectIds::BEAT_REPEAT);
    region.setProperty (ProjectIds::id, regionId, &undoManager);
    region.setProperty (ProjectIds::startBeat, startBeat, &undoManager);
    region.setProperty (ProjectIds::lengthBeats, length, &undoManager);
    region.setProperty (ProjectIds::division, division, &undoManager);
    track.appendChild (region, &undoManager);
    return true;
}

std::vector<BeatRepeatRegion> ProjectState::getBeatRepeats (const juce::String& trackId) const
{
    std::vector<BeatRepeatRegion> taken;
    for (const auto& child : findTrack (trackId))
    {
        if (! child.hasType (ProjectIds::BEAT_REPEAT))
            continue;
        BeatRepeatRegion region { readText (child, ProjectIds::id), readDouble (child, ProjectIds::startBeat, -1.0),
                                  readDouble (child, ProjectIds::lengthBeats, 0.0),
                                  child.getProperty (ProjectIds::division, "1/8").toString() };
        if (region.id.isNotEmpty() && std::isfinite (region.startBeat) && region.startBeat >= 0.0
            && std::isfinite (region.lengthBeats) && region.lengthBeats >= 0.25 && region.lengthBeats <= 16.0
            && isBeatRepeatDivision (region.division))
            taken.push_back (std::move (region));
    }

    std::stable_sort (taken.begin(), taken.end(), [] (const auto& a, const auto& b) { return a.startBeat < b.startBeat; });

    std::vector<BeatRepeatRegion> result;
    double end = -1.0;
    for (auto& region : taken)
    {
        if (region.startBeat < end)
            continue;
        end = region.startBeat + region.lengthBeats;
        result.push_back (std::move (region));
    }
    return result;
}

bool ProjectState::removeBeatRepeat (const juce::String& trackId, const juce::String& regionId)
{
    auto track = findTrack (trackId);
    if (! track.isValid() || regionId.isEmpty())
        return false;
    const auto region = findChildWithId (track, ProjectIds::BEAT_REPEAT, regionId);
    if (! region.isValid())
        return false;
    track.removeChild (region, &undoManager);
    return true;
}

//==============================================================================
juce::String ProjectState::parseTransitionRecipe (const juce::var& recipe)
{
    const auto& kindValue = isJsonObject (recipe) ? recipe[ProjectIds::kind] : juce::var();
    if (kindValue.isString() && kindValue.toString() == ProjectIds::transitionKindLinear)
        return ProjectIds::transitionKindLinear;
    return ProjectIds::transitionKindSmooth;
}

bool ProjectState::validateTransition (const juce::ValueTree& track, const juce::String& leftClipId,
                                       const juce::String& rightClipId, double& startMs, double& endMs) const
{
    if (! track.isValid() || leftClipId.isEmpty() || rightClipId.isEmpty() || leftClipId == rightClipId)
        return false;

    const auto left = findChildWithId (track, ProjectIds::CLIP, leftClipId);
    const auto right = findChildWithId (track, ProjectIds::CLIP, rightClipId);
    if (! left.isValid() || ! right.isValid())
        return false;

    const auto leftLength = computeClipEffectiveTiming (left).effectiveDurationMs;
    const auto rightLength = computeClipEffectiveTiming (right).effectiveDurationMs;
    if (! (leftLength > 0.0) || ! (rightLength > 0.0))
        return false;

    const auto leftStart = readDouble (left, ProjectIds::offsetMs, 0.0);
    const auto leftEnd = leftStart + leftLength;
    const auto rightStart = readDouble (right, ProjectIds::offsetMs, 0.0);
    const auto rightEnd = rightStart + rightLength;

    if (! (rightStart > leftStart + transitionEpsilonMs) || ! (leftEnd > rightStart + transitionEpsilonMs)
        || ! (leftEnd <= rightEnd + transitionEpsilonMs))
        return false;

    for (const auto& other : track)
    {
        if (! other.hasType (ProjectIds::CLIP) || other == left || other == right)
            continue;
        const auto otherLength = computeClipEffectiveTiming (other).effectiveDurationMs;
        if (! (otherLength > 0.0))
            continue;
        const auto otherStart = readDouble (other, ProjectIds::offsetMs, 0.0);
        if (leftEnd > otherStart + transitionEpsilonMs && otherStart + otherLength - transitionEpsilonMs > rightStart)
            return false;
    }

    startMs = rightStart;
    endMs = leftEnd;
    return true;
}

bool ProjectState::addTransition (const juce::String& trackId, const juce::String& transitionId,
                                  const juce::String& leftClipId, const juce::String& rightClipId, const juce::var& recipe)
{
    auto track = findTrack (trackId);
    if (transitionId.isEmpty() || ! track.isValid())
        return false;

    for (const auto& child : track)
        if (child.hasType (ProjectIds::TRANSITION)
            && (readText (child, ProjectIds::id) == transitionId || readText (child, ProjectIds::leftClipId) == leftClipId
                || readText (child, ProjectIds::rightClipId) == rightClipId))
            return false;

    double startMs = 0.0, endMs = 0.0;
    if (! validateTransition (track, leftClipId, rightClipId, startMs, endMs))
        return false;

    juce::ValueTree transition (ProjectIds::TRANSITION);
    transition.setProperty (ProjectIds::id, transitionId, nullptr);
    transition.setProperty (ProjectIds::leftClipId, leftClipId, nullptr);
    transition.setProperty (ProjectIds::rightClipId, rightClipId, nullptr);
    transition.setProperty (ProjectIds::kind, parseTransitionRecipe (recipe), nullptr);
    track.appendChild (transition, &undoManager);
    return true;
}

bool ProjectState::removeTransition (const juce::String& trackId, const juce::String& transitionId)
{
    auto track = findTrack (trackId);
    const auto transition = findChildWithId (track, ProjectIds::TRANSITION, transitionId);
    if (! transition.isValid())
        return false;
    track.removeChild (transition, &undoManager);
    return true;
}

bool ProjectState::setTransitionRecipe (const juce::String& trackId, const juce::String& transitionId, const juce::var& recipe)
{
    auto transition = findChildWithId (findTrack (trackId), ProjectIds::TRANSITION, transitionId);
    if (! transition.isValid())
        return false;
    const auto kind = parseTransitionRecipe (recipe);
    if (readText (transition, ProjectIds::kind) == kind)
        return false;
    transition.setProperty (ProjectIds::kind, kind, &undoManager);
    return true;
}

bool ProjectState::pruneInvalidTransitions (bool undoable)
{
    bool removed = false;
    for (auto track : tree)
    {
        if (! track.hasType (ProjectIds::TRACK))
            continue;
        for (int i = track.getNumChildren(); --i >= 0;)
        {
            const auto child = track.getChild (i);
            double startMs = 0.0, endMs = 0.0;
            if (child.hasType (ProjectIds::TRANSITION)
                && ! validateTransition (track, readText (child, ProjectIds::leftClipId),
                                         readText (child, ProjectIds::rightClipId), startMs, endMs))
            {
                track.removeChild (i, undoable ? &undoManager : nullptr);
                removed = true;
            }
        }
    }
    return removed;
}

int ProjectState::countTransitions() const
{
    int count = 0;
    for (const auto& track : tree)
        if (track.hasType (ProjectIds::TRACK))
            for (const auto& child : track)
                if (child.hasType (ProjectIds::TRANSITION))
                    ++count;
    return count;
}

bool ProjectState::hasTransitions() const
{
    for (const auto& track : tree)
        if (track.hasType (ProjectIds::TRACK))
            for (const auto& child : track)
                if (child.hasType (ProjectIds::TRANSITION))
                    return true;
    return false;
}

ClipTransitionFades ProjectState::getClipTransitionFades (const juce::String& clipId) const
{
    ClipTransitionFades fades;
    const auto clip = findClip (clipId);
    if (! clip.isValid())
        return fades;

    const auto track = clip.getParent();
    for (const auto& child : track)
    {
        if (! child.hasType (ProjectIds::TRANSITION))
            continue;
        const auto leftId = readText (child, ProjectIds::leftClipId);
        const auto rightId = readText (child, ProjectIds::rightClipId);
        double startMs = 0.0, endMs = 0.0;
        if ((leftId != clipId && rightId != clipId) || ! validateTransition (track, leftId, rightId, startMs, endMs))
            continue;

        const bool linear = readText (child, ProjectIds::kind) == ProjectIds::transitionKindLinear;
        if (rightId == clipId)
            fades = { true, startMs, endMs, linear, fades.hasFadeOut, fades.fadeOutStartMs, fades.fadeOutEndMs, fades.fadeOutLinear };
        if (leftId == clipId)
        {
            fades.hasFadeOut = true;
            fades.fadeOutStartMs = startMs;
            fades.fadeOutEndMs = endMs;
            fades.fadeOutLinear = linear;
        }
    }
    return fades;
}

juce::var ProjectState::buildTransitionsPayload (const juce::ValueTree& track) const
{
    juce::Array<juce::var> transitions;
    for (const auto& child : track)
    {
        if (! child.hasType (ProjectIds::TRANSITION))
            continue;
        auto* recipe = new juce::DynamicObject();
        const auto kind = readText (child, ProjectIds::kind);
        recipe->setProperty (ProjectIds::kind, kind.isEmpty() ? ProjectIds::transitionKindSmooth : kind);

        auto* entry = new juce::DynamicObject();
        entry->setProperty (ProjectIds::id, readText (child, ProjectIds::id));
        entry->setProperty (ProjectIds::leftClipId, readText (child, ProjectIds::leftClipId));
        entry->setProperty (ProjectIds::rightClipId, readText (child, ProjectIds::rightClipId));
        entry->setProperty (ProjectIds::recipe, juce::var (recipe));
        transitions.add (juce::var (entry));
    }
    return transitions;
}

//==============================================================================
bool ProjectState::addMarker (const juce::String& markerId, double positionMs)
{
    if (markerId.isEmpty() || ! (positionMs >= 0.0))
        return false;

    auto markers = tree.getChildWithName (ProjectIds::MARKERS);
    if (! markers.isValid())
    {
        markers = juce::ValueTree (ProjectIds::MARKERS);
        tree.appendChild (markers, nullptr);
    }

    for (auto marker : markers)
    {
        if (! marker.hasType (ProjectIds::MARKER))
            continue;
        const bool sameId = readText (marker, ProjectIds::id) == markerId;
        if (! sameId && std::abs (readDouble (marker, ProjectIds::positionMs, 0.0) - positionMs) < 0.5)
            return true;
        if (sameId)
        {
            marker.setProperty (ProjectIds::positionMs, positionMs, &undoManager);
            return true;
        }
    }

    juce::ValueTree marker (ProjectIds::MARKER);
    marker.setProperty (ProjectIds::id, markerId, nullptr);
    marker.setProperty (ProjectIds::positionMs, positionMs, nullptr);
    markers.appendChild (marker, &undoManager);
    return true;
}

bool ProjectState::moveMarker (const juce::String& markerId, double positionMs)
{
    if (markerId.isEmpty() || ! (positionMs >= 0.0))
        return false;

    for (auto marker : tree.getChildWithName (ProjectIds::MARKERS))
    {
        if (! marker.hasType (ProjectIds::MARKER))
            continue;
        const bool sameId = readText (marker, ProjectIds::id) == markerId;
        const auto stored = readDouble (marker, ProjectIds::positionMs, 0.0);
        if (! sameId && std::abs (stored - positionMs) < 0.5)
            return false;
        if (sameId)
        {
            if (std::abs (stored - positionMs) >= 0.01)
                marker.setProperty (ProjectIds::positionMs, positionMs, &undoManager);
            return true;
        }
    }
    return false;
}

bool ProjectState::removeMarker (const juce::String& markerId)
{
    if (markerId.isEmpty())
        return false;

    auto markers = tree.getChildWithName (ProjectIds::MARKERS);
    for (int i = markers.getNumChildren(); --i >= 0;)
    {
        const auto marker = markers.getChild (i);
        if (marker.hasType (ProjectIds::MARKER) && readText (marker, ProjectIds::id) == markerId)
        {
            markers.removeChild (i, &undoManager);
            return true;
        }
    }
    return false;
}

int ProjectState::getMarkerCount() const
{
    return tree.getChildWithName (ProjectIds::MARKERS).getNumChildren();
}

bool ProjectState::hasMarkerNear (double positionMs, double toleranceMs) const
{
    for (const auto& marker : tree.getChildWithName (ProjectIds::MARKERS))
        if (marker.hasType (ProjectIds::MARKER)
            && std::abs (readDouble (marker, ProjectIds::positionMs, 0.0) - positionMs) <= toleranceMs)
            return true;
    return false;
}

int ProjectState::rescaleMarkerPositions (double oldBpm, double newBpm)
{
    if (! (oldBpm > 0.0) || ! (newBpm > 0.0) || oldBpm == newBpm)
        return 0;

    int count = 0;
    for (auto marker : tree.getChildWithName (ProjectIds::MARKERS))
    {
        const auto position = readDouble (marker, ProjectIds::positionMs, 0.0);
        if (marker.hasType (ProjectIds::MARKER) && position > 0.0)
        {
            marker.setProperty (ProjectIds::positionMs, position * oldBpm / newBpm, &undoManager);
            ++count;
        }
    }
    if (count > 0)
        markDirty();
    return count;
}

juce::var ProjectState::buildMarkersPayload() const
{
    juce::Array<juce::var> markers;
    for (const auto& group : tree)
    {
        if (! group.hasType (ProjectIds::MARKERS))
            continue;
        for (const auto& marker : group)
        {
            if (! marker.hasType (ProjectIds::MARKER))
                continue;
            auto* entry = new juce::DynamicObject();
            entry->setProperty (ProjectIds::id, readText (marker, ProjectIds::id));
            entry->setProperty (ProjectIds::positionMs, readDouble (marker, ProjectIds::positionMs, 0.0));
            markers.add (juce::var (entry));
        }
    }
    return markers;
}

} // namespace quorvalen
