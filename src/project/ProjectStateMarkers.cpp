// Timeline markers.

#include "project/ProjectState.h"

#include "core/JsonWriter.h"

#include "project/ProjectIds.h"
#include "project/ProjectMarkerIndex.h"
#include "project/ProjectTreeUtils.h"

#include <cmath>

namespace quorvalen
{
using namespace project_tree;

namespace
{
// An infinite position would be stored as inf and sent as null.
bool isUsableMarkerPosition (double positionMs)
{
    return std::isfinite (positionMs) && positionMs >= 0.0;
}
} // namespace

// The result says whether the input was usable, not whether a marker was written: an add ignored
// because another marker is too close also returns true. An empty id or a negative, infinite or
// NaN position returns false before the tree is touched.
bool ProjectState::addMarker (const juce::String& markerId, double positionMs)
{
    if (markerId.isEmpty() || ! isUsableMarkerPosition (positionMs))
        return false;

    auto markers = tree.getChildWithName (ProjectIds::MARKERS);
    if (! markers.isValid())
    {
        // The group is attached without the undo manager, so undoing the add takes out the marker
        // and leaves an empty group behind.
        markers = juce::ValueTree (ProjectIds::MARKERS);
        tree.appendChild (markers, nullptr);
    }

    // Whichever comes first in document order decides: a marker of another id
    // too close ignores the add, a marker with the id is moved.
    const auto found = markerIndex->find (markerId, positionMs);
    if (found.blocked)
        return true;
    if (auto marker = found.sameId; marker.isValid())
    {
        marker.setProperty (ProjectIds::positionMs, positionMs, &undoManager);
        return true;
    }

    // Both properties are set before the marker joins the tree, so the append is the one undoable
    // step and a listener on the tree never sees a marker without its id or position.
    juce::ValueTree marker (ProjectIds::MARKER);
    marker.setProperty (ProjectIds::id, markerId, nullptr);
    marker.setProperty (ProjectIds::positionMs, positionMs, nullptr);
    markers.appendChild (marker, &undoManager);
    return true;
}

bool ProjectState::moveMarker (const juce::String& markerId, double positionMs)
{
    if (markerId.isEmpty() || ! isUsableMarkerPosition (positionMs))
        return false;

    // As for an add: a marker of another id too close before the one with the id refuses.
    const auto found = markerIndex->find (markerId, positionMs);
    auto marker = found.sameId;
    if (found.blocked || ! marker.isValid())
        return false;

    // A move shorter than minMarkerMoveMs writes nothing, and so adds no undo step, yet still
    // counts as success.
    if (std::abs (readDouble (marker, ProjectIds::positionMs, 0.0) - positionMs) >= minMarkerMoveMs)
        marker.setProperty (ProjectIds::positionMs, positionMs, &undoManager);
    return true;
}

// One call removes one marker, so ids that occur twice need a second call.
bool ProjectState::removeMarker (const juce::String& markerId)
{
    if (markerId.isEmpty())
        return false;

    // The last marker with the id, in document order.
    const auto marker = markerIndex->findLast (markerId);
    if (! marker.isValid())
        return false;

    tree.getChildWithName (ProjectIds::MARKERS).removeChild (marker, &undoManager);
    return true;
}

int ProjectState::clearMarkers()
{
    // Last to first, so each removal leaves the indices still to visit alone.
    auto markers = tree.getChildWithName (ProjectIds::MARKERS);
    // Without a MARKERS group the tree is invalid and has no children, so the loop is skipped and
    // the result is 0. The removals join whichever undo transaction is current, as none is begun
    // here.
    int count = 0;
    for (int i = markers.getNumChildren(); --i >= 0;)
        if (markers.getChild (i).hasType (ProjectIds::MARKER))
        {
            markers.removeChild (i, &undoManager);
            ++count;
        }
    return count;
}

int ProjectState::getMarkerCount() const
{
    return tree.getChildWithName (ProjectIds::MARKERS).getNumChildren();
}

// The tolerance is inclusive: with 10 ms, a marker at 1010 matches a position of 1000.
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
    // Written as negated comparisons so that a NaN tempo is refused too.
    if (! (oldBpm > 0.0) || ! (newBpm > 0.0) || oldBpm == newBpm)
        return 0;

    int count = 0;
    for (auto marker : tree.getChildWithName (ProjectIds::MARKERS))
    {
        const auto position = readDouble (marker, ProjectIds::positionMs, 0.0);
        if (marker.hasType (ProjectIds::MARKER) && position > 0.0)
        {
            // Keeps each marker on its beat: 2000 ms at 120 BPM is beat 4, and 2000 * 120 / 100
            // gives 2400 ms, still beat 4 at 100 BPM. Markers at zero need no change and are not
            // counted.
            marker.setProperty (ProjectIds::positionMs, position * oldBpm / newBpm, &undoManager);
            ++count;
        }
    }
    if (count > 0)
        markDirty();
    return count;
}

// Markers of every MARKERS group go into one flat array in document order, and a tree without
// markers gives an empty array.
void ProjectState::writeMarkersPayload (JsonStream& json) const
{
    json.beginArray();
    for (const auto& group : tree)
    {
        if (! group.hasType (ProjectIds::MARKERS))
            continue;
        for (const auto& marker : group)
        {
            if (! marker.hasType (ProjectIds::MARKER))
                continue;
            json.beginObject();
            json.property (ProjectIds::id, readText (marker, ProjectIds::id));
            json.property (ProjectIds::positionMs, readDouble (marker, ProjectIds::positionMs, 0.0));
            json.endObject();
        }
    }
    json.endArray();
}

} // namespace quorvalen
