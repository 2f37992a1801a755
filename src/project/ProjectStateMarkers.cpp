// Timeline markers.

#include "project/ProjectState.h"

#include "project/ProjectIds.h"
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

bool ProjectState::addMarker (const juce::String& markerId, double positionMs)
{
    if (markerId.isEmpty() || ! isUsableMarkerPosition (positionMs))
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
        if (! sameId && std::abs (readDouble (marker, ProjectIds::positionMs, 0.0) - positionMs) < minMarkerSpacingMs)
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
    if (markerId.isEmpty() || ! isUsableMarkerPosition (positionMs))
        return false;

    for (auto marker : tree.getChildWithName (ProjectIds::MARKERS))
    {
        if (! marker.hasType (ProjectIds::MARKER))
            continue;
        const bool sameId = readText (marker, ProjectIds::id) == markerId;
        const auto stored = readDouble (marker, ProjectIds::positionMs, 0.0);
        if (! sameId && std::abs (stored - positionMs) < minMarkerSpacingMs)
            return false;
        if (sameId)
        {
            if (std::abs (stored - positionMs) >= minMarkerMoveMs)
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
