/*
 * Cuts a project down to what is needed to hear chosen tracks in a stretch of time. One method
 * builds a separate state: it copies the heard clips of the listed tracks, notes the library items
 * they play or derive from, and fills the copied library last, once those are known. The other
 * edits its own state in place, dropping unlisted tracks and stripping sound settings from the
 * rest. Both expect the message thread and hold off dirty tracking while they change a tree.
 */
#include "core/StringHash.h"
#include "project/ProjectIds.h"
#include "project/ProjectLibraryIndex.h"
#include "project/ProjectState.h"
#include "project/ProjectTreeUtils.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace quorvalen
{
using namespace project_tree;

namespace
{
/** Every TRACK property that colours the sound between the clips and the
    track's gain; absent, each reads as its effect's neutral setting. */
const juce::Identifier* const trackSoundProperties[] {
    &ProjectIds::pan,           &ProjectIds::sendReverb,      &ProjectIds::sendDelay,      &ProjectIds::toneBassDb,
    &ProjectIds::toneMidDb,     &ProjectIds::toneTrebleDb,    &ProjectIds::toneFilter,     &ProjectIds::levelerAmount,
    &ProjectIds::punchAmount,   &ProjectIds::saturationDrive, &ProjectIds::saturationMix,  &ProjectIds::bitCrusherRate,
    &ProjectIds::bitCrusherBits, &ProjectIds::bitCrusherBoost, &ProjectIds::bitCrusherMix, &ProjectIds::automation,
};

// The tree is passed by value, but a ValueTree is a handle, so this changes the document's own
// track. Clips, transitions and properties outside the list stay, and nothing goes through undo.
void makeTrackDry (juce::ValueTree track)
{
    for (const auto* property : trackSoundProperties)
        track.removeProperty (*property, nullptr);
    // Runs backwards so that a removal does not shift the children still to be visited.
    for (int i = track.getNumChildren(); --i >= 0;)
        if (const auto child = track.getChild (i); child.hasType (ProjectIds::PLUGIN) || child.hasType (ProjectIds::BEAT_REPEAT))
            track.removeChild (i, nullptr);
}
} // namespace

std::unique_ptr<ProjectState> ProjectState::makeReadingCopyOfWindow (const juce::StringArray& trackIds, double fromMs,
                                                                     double toMs) const
{
    JUCE_ASSERT_MESSAGE_THREAD
    const LibraryIndex library (getLibraryNode(), LibraryIndex::Mode::indexed);
    struct Span
    {
        double startMs, endMs;
        // Touching is not overlapping: a clip from 1000 to 2000 ms is not heard in a window from
        // 2000 to 3000 ms.
        bool overlaps (double from, double to) const { return startMs < to && endMs > from; }
    };
    const auto spanOf = [&] (const juce::ValueTree& clip)
    {
        const auto startMs = readDouble (clip, ProjectIds::offsetMs, 0.0);
        const auto lengthMs = computeClipEffectiveTimingIn (library, clip).effectiveDurationMs;
        // A clip without a known length is taken to run on for ever, so it is kept whenever it
        // starts before the window ends.
        return Span { startMs, lengthMs > 0.0 ? startMs + lengthMs : std::numeric_limits<double>::infinity() };
    };

    // The items the kept clips play, and those they derive from (their
    // tempo may be a source item's): the rest of a library of thousands of
    // files is not copied.
    std::unordered_set<juce::String, StringHash> itemIds;
    const auto noteItemOf = [&] (const juce::ValueTree& clip)
    {
        // Follows the chain of sources until it ends or reaches an id already noted. That id's own
        // chain is noted too, so stopping loses nothing, and a cycle cannot loop.
        for (auto itemId = readText (clip, ProjectIds::libraryItemId); itemId.isNotEmpty() && itemIds.insert (itemId).second;)
            itemId = readText (library.find (itemId), ProjectIds::sourceItemId);
    };

    /** The track's children, of its clips only those heard in the window. */
    const auto copyHeardChildren = [&] (const juce::ValueTree& from, juce::ValueTree& to)
    {
        // On a track with a transition, the window grows to the full spans of the clips heard in
        // it, so that their neighbours come along. For a window of 10000 to 12000 ms and a clip
        // from 8000 to 11000 ms, one from 7000 to 8500 ms is kept too. Spans are tested against
        // the original window, so the growth does not spread from clip to clip.
        auto keepFromMs = fromMs, keepToMs = toMs;
        if (from.getChildWithName (ProjectIds::TRANSITION).isValid())
            for (const auto& child : from)
                if (child.hasType (ProjectIds::CLIP))
                    if (const auto span = spanOf (child); span.overlaps (fromMs, toMs))
                    {
                        keepFromMs = std::min (keepFromMs, span.startMs);
                        keepToMs = std::max (keepToMs, span.endMs);
                    }
        for (const auto& child : from)
        {
            const bool isClip = child.hasType (ProjectIds::CLIP);
            if (isClip && ! spanOf (child).overlaps (keepFromMs, keepToMs))
                continue;
            if (isClip)
                noteItemOf (child);
            // Copied because a node can have only one parent; appending the original would not
            // leave the project untouched.
            to.appendChild (child.createCopy(), nullptr);
        }
    };

    const std::unordered_set<juce::String, StringHash> listed (trackIds.begin(), trackIds.end());
    juce::ValueTree root (tree.getType());
    root.copyPropertiesFrom (tree, nullptr);
    juce::ValueTree libraryCopy;
    for (const auto& child : tree)
    {
        if (child.hasType (ProjectIds::LIBRARY) && ! libraryCopy.isValid())
        {
            // Filled once the tracks have said which items they play.
            libraryCopy = juce::ValueTree (ProjectIds::LIBRARY);
            libraryCopy.copyPropertiesFrom (child, nullptr);
            // Attached while still empty to hold the library's place among the children. The
            // handle refers to this same node, so items added later appear in the root.
            root.appendChild (libraryCopy, nullptr);
            continue;
        }
        if (! child.hasType (ProjectIds::TRACK))
        {
            root.appendChild (child.createCopy(), nullptr);
            continue;
        }
        juce::ValueTree track (ProjectIds::TRACK);
        track.copyPropertiesFrom (child, nullptr);
        // An unlisted track is kept with its properties but without children, so the order and
        // number of tracks do not change.
        if (listed.count (readText (child, ProjectIds::id)) > 0)
            copyHeardChildren (child, track);
        root.appendChild (track, nullptr);
    }
    // In their order, every entry of a kept id: the first of an id still wins.
    for (const auto& item : getLibraryNode())
        if (itemIds.count (readText (item, ProjectIds::id)) > 0)
            libraryCopy.appendChild (item.createCopy(), nullptr);

    auto copy = std::make_unique<ProjectState>();
    // Declared after the copy, so it ends first, while the state it refers to is still alive.
    DirtySuspension suspension (*copy);
    copy->replaceTreeWith (root, true);
    return copy;
}

void ProjectState::keepTracksDry (const juce::StringArray& trackIds)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const DirtySuspension unjudged (*this);
    for (int i = tree.getNumChildren(); --i >= 0;)
    {
        const auto child = tree.getChild (i);
        if (! child.hasType (ProjectIds::TRACK))
            continue;
        if (trackIds.contains (readText (child, ProjectIds::id)))
            makeTrackDry (child);
        else
            tree.removeChild (i, nullptr);
    }
    // This property sits on the project, not on a track, so makeTrackDry does not reach it.
    tree.removeProperty (ProjectIds::mixGlueAmount, nullptr);
}

} // namespace quorvalen
