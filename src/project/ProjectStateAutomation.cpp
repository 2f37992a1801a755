// Automation lanes of a track: the automatable parameters, their value
// ranges, the stored points and the lane view.

#include "project/ProjectState.h"

#include "core/TimedPoints.h"
#include "engine/TrackEffectParameters.h"
#include "project/ProjectIds.h"
#include "project/ProjectTreeUtils.h"

#include <algorithm>
#include <cmath>

namespace quorvalen
{
using namespace project_tree;

namespace
{
/** The level gain bound in dB (about +12.04 dB). */
double maxTrackLevelDb()
{
    // Derived from the gain bound so that the two cannot drift apart: a gain of 4 gives 20 *
    // log10(4), about 12.04 dB.
    return 20.0 * std::log10 (static_cast<double> (maxTrackLevelGain));
}

// Points are compared by position, so both lists must be in the same order. Small differences in
// time or value count as equal, which keeps rounding from looking like an edit.
bool pointListsEqual (const juce::var& a, const juce::var& b)
{
    const auto* first = a.getArray();
    const auto* second = b.getArray();
    // A missing or non-array value counts as an empty list. With equal counts above zero both
    // pointers are set, so the loop can use them without another check.
    const int countA = first != nullptr ? first->size() : 0;
    const int countB = second != nullptr ? second->size() : 0;
    if (countA != countB)
        return false;

    for (int i = 0; i < countA; ++i)
    {
        const auto& p = first->getReference (i);
        const auto& q = second->getReference (i);
        if (std::abs (static_cast<double> (p[ProjectIds::timeMs]) - static_cast<double> (q[ProjectIds::timeMs])) > pointTimeToleranceMs
            || std::abs (static_cast<double> (p[ProjectIds::value]) - static_cast<double> (q[ProjectIds::value])) > storedValueTolerance)
            return false;
    }
    return true;
}

// Lanes are matched by parameter id and not by position, because writeAutomationLane moves the
// edited lane to the end. With [pan, level] stored, writing pan again unchanged gives [level,
// pan], and this still reports them equal.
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

// Here the order matters, unlike in laneArraysEqual: the same lanes in a different order are a
// change to the view.
bool laneViewsEqual (const juce::Array<juce::var>& a, const juce::Array<juce::var>& b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i)
        if (a[i][ProjectIds::paramId].toString() != b[i][ProjectIds::paramId].toString()
            || std::abs (static_cast<double> (a[i][ProjectIds::heightPx]) - static_cast<double> (b[i][ProjectIds::heightPx])) > storedValueTolerance)
            return false;
    return true;
}

/** A field that is absent, or present as a JSON number. */
bool isAbsentOrNumber (const juce::var& point, const juce::Identifier& key)
{
    // A point that is not an object passes this test, which looks at field types alone; whether
    // the point is usable is left to readTimedPoints.
    const auto* object = point.getDynamicObject();
    if (object == nullptr || ! object->hasProperty (key))
        return true;
    const auto& value = object->getProperty (key);
    return value.isInt() || value.isInt64() || value.isDouble();
}

// The var takes shared ownership of the new object, so nothing has to delete it. Building a fresh
// object also matters because copies of a var share their object, and changing one in place would
// change the stored points too.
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

// The list is built once, on first use, and returned by reference. Lane views accept just these
// ids, and the comparison is case-sensitive.
const juce::StringArray& automatableParameterIds()
{
    static const juce::StringArray ids { "filter", "pan", "toneBass", "toneMid", "toneTreble", "reverbSend",
                                         "delaySend", "leveler", "punch", "saturationDrive", "saturationMix",
                                         "bitCrusherRate", "bitCrusherBits", "bitCrusherBoost", "bitCrusherMix",
                                         "level" };
    return ids;
}

// Brings a lane value into the range of its parameter. A value that is not finite gets a fallback
// that depends on the parameter: 0 for the sends but 1 for saturationMix, for instance.
double normaliseAutomationValue (const juce::String& paramId, double value)
{
    if (paramId == "punch")
        return (! std::isfinite (value) || value < 0.0) ? 0.0 : std::min (value, 1.0);
    // The limit is applied before narrowing to float, and the result widens back to double. An
    // input of 0.1 therefore comes out as about 0.1000000015, which is why stored values are
    // compared with a tolerance.
    if (paramId == "saturationDrive" || paramId == "bitCrusherBoost" || paramId == "bitCrusherMix")
        return static_cast<float> (std::isfinite (value) ? juce::jlimit (0.0, 1.0, value) : 0.0);
    if (paramId == "saturationMix")
        return static_cast<float> (std::isfinite (value) ? juce::jlimit (0.0, 1.0, value) : 1.0);
    // Clamped while still double: -1e300 narrowed first would turn into -inf,
    // which reads as "no number" (1) rather than as the lowest rate.
    if (paramId == "bitCrusherRate")
        return std::isfinite (value) ? static_cast<float> (juce::jlimit (static_cast<double> (bitCrusherMinRate), 1.0, value)) : 1.0f;
    // The value is handed over as it came, so crusherBits also has to deal with values that are
    // not finite.
    if (paramId == "bitCrusherBits")
        return crusherBits (value);
    // The sends and the level are stored in the ranges their static setters
    // keep, so a lane never holds what the track's own setting could not: a
    // send above 1 or a level above the +12 dB gain bound.
    if (paramId == "reverbSend" || paramId == "delaySend")
        return static_cast<float> (std::isfinite (value) ? juce::jlimit (0.0, 1.0, value) : 0.0);
    if (paramId == "level")
        return std::isfinite (value) ? juce::jlimit (static_cast<double> (trackLevelFloorDb), maxTrackLevelDb(), value)
                                     : static_cast<double> (trackLevelFloorDb);
    // Ids without a branch above, such as pan and toneBass, get their value back unchanged.
    return value;
}

// Keeps the order of the entries and the first usable one for each parameter. The keys are
// parameters so that a caller may use other field names than the stored ones.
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
        // A missing height reads as 0 and is then raised to the minimum, so the entry is kept.
        const auto heightPx = static_cast<double> (entry.getProperty (heightKey, 0.0));
        if (! automatableParameterIds().contains (laneId) || ! std::isfinite (heightPx) || taken.contains (laneId))
            continue;

        // The id is claimed after the checks, so an entry rejected for its height does not block a
        // later good entry for the same parameter.
        taken.add (laneId);
        auto* lane = new juce::DynamicObject();
        lane->setProperty (idKey, laneId);
        lane->setProperty (heightKey, std::round (juce::jlimit (minAutomationLaneHeightPx, maxAutomationLaneHeightPx, heightPx)));
        result.add (juce::var (lane));
    }
    return result;
}

//==============================================================================
juce::Array<juce::var> ProjectState::getTrackAutomation (const juce::String& trackId) const
{
    return getTrackAutomation (findTrack (trackId));
}

// The returned array is a copy, but its lane objects are still shared with the tree. Treat them as
// read-only, since changing one would alter the project without an undo step.
juce::Array<juce::var> ProjectState::getTrackAutomation (const juce::ValueTree& track)
{
    if (const auto* lanes = track.getProperty (ProjectIds::automation).getArray())
        return *lanes;
    return {};
}

juce::Array<juce::var> ProjectState::getAutomationLanePoints (const juce::String& trackId, const juce::String& paramId) const
{
    return lanePointsOf (findTrack (trackId), paramId);
}

juce::Array<juce::var> ProjectState::lanePointsOf (const juce::ValueTree& track, const juce::String& paramId)
{
    if (const auto* lanes = track.getProperty (ProjectIds::automation).getArray())
        for (const auto& lane : *lanes)
            if (lane[ProjectIds::paramId].toString() == paramId)
            {
                // The first lane with this id decides. If its points are not an array, the result
                // is empty and later lanes are not searched.
                if (const auto* points = lane[ProjectIds::points].getArray())
                    return *points;
                return {};
            }
    return {};
}

bool ProjectState::setAutomationLane (const juce::String& trackId, const juce::String& paramId,
                                      const juce::Array<juce::var>& points)
{
    return writeAutomationLane (findTrack (trackId), paramId, points);
}

// Replaces one parameter's lane and keeps the others. False means either that the edit was refused
// or that it changed nothing; true means the tree was written. The track is passed by value, but a
// ValueTree is a handle, so the write reaches the shared node.
bool ProjectState::writeAutomationLane (juce::ValueTree track, const juce::String& paramId,
                                        const juce::Array<juce::var>& points)
{
    if (paramId.isEmpty() || ! track.isValid())
        return false;

    // One unusable point refuses the whole edit; a time or value given as
    // text or a boolean is no number, not 0.
    for (const auto& point : points)
        if (! isAbsentOrNumber (point, ProjectIds::timeMs) || ! isAbsentOrNumber (point, ProjectIds::value))
            return false;

    const auto read = readTimedPoints (points, ProjectIds::timeMs, ProjectIds::value, 0.0);
    if (read.droppedCount > 0)
        return false;

    juce::Array<juce::var> cleaned;
    // Values are normalised before the comparison with the stored lanes, so sending an
    // out-of-range value again after it was limited does not count as a new edit.
    for (const auto& point : read.points)
        cleaned.add (makePoint (ProjectIds::value, point.timeMs, normaliseAutomationValue (paramId, point.value)));

    if (! sortPointsByTime (cleaned))
        return false;

    juce::Array<juce::var> stored;
    if (const auto* storedLanes = track.getProperty (ProjectIds::automation).getArray())
        stored = *storedLanes;
    juce::Array<juce::var> lanes;
    for (const auto& lane : stored)
        if (lane[ProjectIds::paramId].toString() != paramId)
            lanes.add (lane);
    // A lane needs at least two points. Passing none or one removes the lane, because the old one
    // was left out of the list just above.
    if (cleaned.size() >= 2)
        lanes.add (makeLane (paramId, cleaned));

    // Stops here so that an edit without effect adds no undo step.
    if (laneArraysEqual (stored, lanes))
        return false;

    if (! lanes.isEmpty())
    {
        track.setProperty (ProjectIds::automation, lanes, &undoManager);
        return true;
    }
    if (! track.hasProperty (ProjectIds::automation))
        return false;
    // The property is removed rather than left as an empty array, so the track payload has no
    // automation key.
    track.removeProperty (ProjectIds::automation, &undoManager);
    return true;
}

// Keeps points on the same beat when the tempo changes. A point at 500 ms is on beat 1 at 120 bpm;
// going to 60 bpm gives 500 * 120 / 60 = 1000 ms, again beat 1. Returns the number of lanes that
// moved, over all tracks.
int ProjectState::rescaleAutomationTimes (double oldBpm, double newBpm,
                                          std::function<void (const juce::String&, const juce::String&,
                                                              const juce::Array<juce::var>&)> onLaneChanged)
{
    // Written as negated comparisons so that a NaN tempo is turned away as well.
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

        // The lanes are rebuilt from new objects. Editing the stored ones in place would also
        // alter the old value that undo has to restore.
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
                    // A lane whose points are all at time 0 does not move under any tempo, so it
                    // is neither counted nor reported.
                    moved = moved || std::abs (newTime - time) > 1.0e-6;
                    points.add (makePoint (ProjectIds::value, newTime,
                                           static_cast<double> (point.getProperty (ProjectIds::value, 0.0))));
                }
            // Unmoved lanes are added too, because the whole array is replaced below and they
            // would otherwise be lost.
            rebuilt.add (makeLane (laneId, points));
            if (moved && laneId.isNotEmpty())
                changedLanes.add (laneId);
        }

        if (changedLanes.isEmpty())
            continue;

        // Must come before the callbacks, which read the points back from the tree and would
        // otherwise receive the old times.
        track.setProperty (ProjectIds::automation, rebuilt, &undoManager);
        const auto trackId = readText (track, ProjectIds::id);
        for (const auto& laneId : changedLanes)
        {
            ++count;
            if (onLaneChanged)
                onLaneChanged (trackId, laneId, getAutomationLanePoints (trackId, laneId));
        }
    }

    // Marks the project once, after all tracks, and not at all when nothing moved.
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

    // Entries that would be dropped, such as an unknown or repeated parameter, make the result
    // shorter and refuse the whole view. A height out of range is merely limited, so it does not
    // refuse it.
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

} // namespace quorvalen
