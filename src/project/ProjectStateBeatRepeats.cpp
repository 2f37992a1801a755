// Beat-repeat regions of a track, in beats, never overlapping.

#include "project/ProjectState.h"

#include "project/ProjectIds.h"
#include "project/ProjectTreeUtils.h"

#include <algorithm>
#include <cmath>

namespace quorvalen
{
using namespace project_tree;

// Exact text match. Both adding and reading use this test, so a new division has to be added here
// to be accepted and to show up again.
bool isBeatRepeatDivision (const juce::String& division)
{
    return division == "1/4" || division == "1/8" || division == "1/16";
}

//==============================================================================
bool ProjectState::addBeatRepeat (const juce::String& trackId, const juce::String& regionId,
                                  double startBeat, double lengthBeats, const juce::String& division)
{
    // All checks run before the tree is touched, so a refused region leaves no trace and no undo
    // step.
    auto track = findTrack (trackId);
    if (! track.isValid() || regionId.isEmpty() || ! std::isfinite (startBeat) || startBeat < 0.0
        || ! std::isfinite (lengthBeats) || ! isBeatRepeatDivision (division))
        return false;

    // A finite length out of range is limited, not refused. The overlap test below uses the
    // limited length, which is the one that gets stored.
    const auto length = juce::jlimit (minBeatRepeatLengthBeats, maxBeatRepeatLengthBeats, lengthBeats);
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
        // Regions may touch but not overlap. Against a stored region from beat 4 to 6, a start at
        // 6 passes because 6 < 6 is false, while a start at 5 is refused.
        if (startBeat < otherStart + otherLength && startBeat + length > otherStart)
            return false;
    }

    // The region is filled in before it is attached, so listeners on the track see it complete.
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
    return getBeatRepeats (findTrack (trackId));
}

std::vector<BeatRepeatRegion> ProjectState::getBeatRepeats (const juce::ValueTree& track)
{
    std::vector<BeatRepeatRegion> taken;
    for (const auto& child : track)
    {
        if (! child.hasType (ProjectIds::BEAT_REPEAT))
            continue;
        // The defaults for a missing start or length fail the checks below, so such a region is
        // skipped. A missing division is accepted as "1/8".
        BeatRepeatRegion region { readText (child, ProjectIds::id), readDouble (child, ProjectIds::startBeat, -1.0),
                                  readDouble (child, ProjectIds::lengthBeats, 0.0),
                                  child.getProperty (ProjectIds::division, "1/8").toString() };
        if (region.id.isNotEmpty() && std::isfinite (region.startBeat) && region.startBeat >= 0.0
            && std::isfinite (region.lengthBeats) && region.lengthBeats >= minBeatRepeatLengthBeats
            && region.lengthBeats <= maxBeatRepeatLengthBeats
            && isBeatRepeatDivision (region.division))
            taken.push_back (std::move (region));
    }

    // The overlap pass below needs start order. Being stable, the sort lets the region that comes
    // first in the tree win when two start together.
    std::stable_sort (taken.begin(), taken.end(), [] (const auto& a, const auto& b) { return a.startBeat < b.startBeat; });

    std::vector<BeatRepeatRegion> result;
    double end = -1.0;
    for (auto& region : taken)
    {
        // Drops a region that starts inside the last one kept. With regions 0 to 4, 2 to 6 and 4
        // to 8, the second goes and the third stays, because a dropped region does not move the
        // end.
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
    // The search is limited to beat repeats, so another kind of child with the same id is not
    // removed.
    const auto region = findChildWithId (track, ProjectIds::BEAT_REPEAT, regionId);
    if (! region.isValid())
        return false;
    track.removeChild (region, &undoManager);
    return true;
}

} // namespace quorvalen
