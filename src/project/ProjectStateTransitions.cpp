// Transitions: crossfades between two overlapping clips of one track, kept
// only while the overlap they were made for still exists.

#include "project/ProjectState.h"

#include "core/JsonWriter.h"

#include <algorithm>

#include "project/ProjectIds.h"
#include "project/ProjectTreeUtils.h"

namespace quorvalen
{
using namespace project_tree;

namespace
{
// Stores crossfades as TRANSITION children of a track and decides when they still hold. A
// transition keeps only two clip ids and a kind; its time window is worked out from the clips each
// time, so moving a clip can make it invalid. validateTransition is the one rule behind adding,
// pruning and reading fades. Around an edit, a TransitionWatch collects the tracks that were
// touched, which can then be handed to pruneInvalidTransitionsOf. The note methods feed the active
// watch and keep the cached transition count in step with the tree.
constexpr double transitionEpsilonMs = 1.0e-6;

int transitionChildCount (const juce::ValueTree& track)
{
    int count = 0;
    for (const auto& child : track)
        if (child.hasType (ProjectIds::TRANSITION))
            ++count;
    return count;
}

/** The child of the root that holds `node` (or is it); invalid for the root
    itself and for a node outside the document. */
juce::ValueTree topLevelNodeOf (const juce::ValueTree& root, juce::ValueTree node)
{
    while (node.isValid())
    {
        // A clip leads to its track, whose parent is the root, so the track is returned. Starting
        // at the root gives an invalid parent at once, which ends the loop.
        auto parent = node.getParent();
        if (parent == root)
            return node;
        node = parent;
    }
    return {};
}

/** Removes the track's transitions that no longer validate, last first. */
template <typename Validate>
bool pruneTrack (juce::ValueTree& track, juce::UndoManager* undo, Validate&& validate)
{
    bool removed = false;
    // Counting down keeps the indices still to be visited valid: removing child 3 shifts only the
    // children after it.
    for (int i = track.getNumChildren(); --i >= 0;)
    {
        const auto child = track.getChild (i);
        if (child.hasType (ProjectIds::TRANSITION) && ! validate (child))
        {
            track.removeChild (i, undo);
            removed = true;
        }
    }
    return removed;
}
} // namespace

// Only an object whose kind is exactly the linear text gives linear. A missing recipe, another
// type or an unknown kind gives smooth, so a recipe is never refused.
juce::String ProjectState::parseTransitionRecipe (const juce::var& recipe)
{
    // The conditional yields a temporary var, and binding it to a const reference keeps it alive
    // to the end of the function.
    const auto& kindValue = isJsonObject (recipe) ? recipe[ProjectIds::kind] : juce::var();
    if (kindValue.isString() && kindValue.toString() == ProjectIds::transitionKindLinear)
        return ProjectIds::transitionKindLinear;
    return ProjectIds::transitionKindSmooth;
}

// Finds the window in which both clips sound: from the start of the right clip to the end of the
// left one. Left 0 to 1000 ms and right 800 to 2000 ms give 800 to 1000. startMs and endMs are
// written only on success, so callers must not use them after false.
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
    // Written as a negated comparison so that a NaN length fails as well as zero or a negative
    // one.
    if (! (leftLength > 0.0) || ! (rightLength > 0.0))
        return false;

    const auto leftStart = readDouble (left, ProjectIds::offsetMs, 0.0);
    const auto leftEnd = leftStart + leftLength;
    const auto rightStart = readDouble (right, ProjectIds::offsetMs, 0.0);
    const auto rightEnd = rightStart + rightLength;

    // The right clip must start after the left one, overlap it, and not end before it. Left 0 to
    // 1000 with right 200 to 900 fails, as the right clip lies inside the left. The small margin
    // keeps rounding errors from deciding clips that merely touch.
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
        // A third clip inside the window rules the transition out. For the window 800 to 1000, one
        // at 950 to 1500 is refused, while one starting at 1000 only touches the end and is
        // allowed.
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

    // A clip can be the left side of one transition and the right side of another, but not the
    // same side twice. An existing entry blocks the new one even if it would no longer validate
    // itself.
    for (const auto& child : track)
        if (child.hasType (ProjectIds::TRANSITION)
            && (readText (child, ProjectIds::id) == transitionId || readText (child, ProjectIds::leftClipId) == leftClipId
                || readText (child, ProjectIds::rightClipId) == rightClipId))
            return false;

    double startMs = 0.0, endMs = 0.0;
    // The window is needed only for the check and is not stored, so it cannot go stale when the
    // clips move.
    if (! validateTransition (track, leftClipId, rightClipId, startMs, endMs))
        return false;

    // Filled outside the tree without undo, so the append is the only recorded step.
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
    // An unchanged kind returns false and leaves no undo step, so false does not prove that the
    // transition is missing.
    if (readText (transition, ProjectIds::kind) == kind)
        return false;
    transition.setProperty (ProjectIds::kind, kind, &undoManager);
    return true;
}

bool ProjectState::pruneInvalidTransitions (UndoRecording recording)
{
    std::vector<juce::ValueTree> tracks;
    for (const auto& child : tree)
        if (child.hasType (ProjectIds::TRACK))
            tracks.push_back (child);
    return pruneInvalidTransitionsOf (tracks, recording);
}

bool ProjectState::pruneInvalidTransitionsOf (const std::vector<juce::ValueTree>& tracks, UndoRecording recording)
{
    // A null undo manager makes the removals permanent as far as undo is concerned; choose it only
    // when they should not appear in the history.
    auto* undo = recording == UndoRecording::record ? &undoManager : nullptr;
    bool removed = false;
    // Copies the handle, not the track: the copy refers to the same node, so removals act on the
    // project.
    for (auto track : tracks)
    {
        // A track noted during an edit may have been removed since, and it is then left alone with
        // its transitions.
        if (! track.hasType (ProjectIds::TRACK) || track.getParent() != tree)
            continue;
        // pruneTrack stands before || removed on purpose: the other way round, the first removal
        // would keep later tracks from being pruned.
        removed = pruneTrack (track, undo,
                              [this, &track] (const juce::ValueTree& transition)
                              {
                                  double startMs = 0.0, endMs = 0.0;
                                  return validateTransition (track, readText (transition, ProjectIds::leftClipId),
                                                             readText (transition, ProjectIds::rightClipId), startMs, endMs);
                              })
               || removed;
    }
    return removed;
}

// Counts the transitions present, valid or not. The first call walks the tree; after that the note
// methods adjust the kept number.
int ProjectState::countTransitions() const
{
    if (! transitionCount)
    {
        int count = 0;
        for (const auto& track : tree)
            if (track.hasType (ProjectIds::TRACK))
                count += transitionChildCount (track);
        transitionCount = count;
    }
    return *transitionCount;
}

bool ProjectState::hasTransitions() const
{
    return countTransitions() > 0;
}

// Tells by how much the count changes when child joins or leaves parent: 1 for a transition in a
// track of this project, a track's own number for a whole track, otherwise 0. A transition put
// into a track outside the tree counts later, when that track is added.
int ProjectState::transitionsEnteringWith (const juce::ValueTree& parent, const juce::ValueTree& child) const
{
    if (child.hasType (ProjectIds::TRANSITION) && parent.hasType (ProjectIds::TRACK) && parent.getParent() == tree)
        return 1;
    if (parent == tree && child.hasType (ProjectIds::TRACK))
        return transitionChildCount (child);
    return 0;
}

void ProjectState::noteTransitionsAdded (const juce::ValueTree& parent, const juce::ValueTree& child)
{
    // With no count kept there is nothing to adjust; the next countTransitions walks the tree.
    // Once kept, it is not recounted here, so this must run exactly once per added child.
    if (transitionCount)
        *transitionCount += transitionsEnteringWith (parent, child);
    // A track that comes brings its own clips and transitions.
    noteTransitionScope (parent == tree && child.hasType (ProjectIds::TRACK) ? child : parent);
}

void ProjectState::noteTransitionsRemoved (const juce::ValueTree& parent, const juce::ValueTree& child)
{
    if (transitionCount)
        *transitionCount -= transitionsEnteringWith (parent, child);
    // A track that goes takes its transitions along and leaves the others be.
    if (! (parent == tree && child.hasType (ProjectIds::TRACK)))
        noteTransitionScope (parent);
}

void ProjectState::noteTransitionScope (const juce::ValueTree& changedNode)
{
    // Without a watch nobody needs the changes, and once the whole project is marked, single
    // tracks add nothing.
    if (transitionChanges == nullptr || transitionChanges->wholeProject)
        return;

    const auto top = topLevelNodeOf (tree, changedNode);
    if (top.hasType (ProjectIds::TRACK))
    {
        auto& tracks = transitionChanges->tracks;
        // ValueTree equality compares the node and not its contents, so a track edited many times
        // is listed once.
        if (std::find (tracks.begin(), tracks.end(), top) == tracks.end())
            tracks.push_back (top);
        return;
    }
    // Markers time no clip; the root (the project's tempo) and the library
    // (an item's tempo) may time them all.
    if (! top.hasType (ProjectIds::MARKERS))
        transitionChanges->wholeProject = true;
}

// Watches may be nested. The one active before is remembered first, then replaced, so they must
// end in the reverse order of their start. The project keeps a pointer to this object's changes,
// so the watch must stay in place until it ends.
ProjectState::TransitionWatch::TransitionWatch (ProjectState& projectToWatch)
    : project (projectToWatch), outer (projectToWatch.transitionChanges)
{
    // Besides giving the number to compare with later, this fills the cached count, so the note
    // methods keep it current during the watch.
    changes.countBefore = project.countTransitions();
    project.transitionChanges = &changes;
}

// A watch nobody took from still has to restore the outer one and pass its changes on; otherwise
// the project would keep a pointer to a destroyed object.
ProjectState::TransitionWatch::~TransitionWatch()
{
    if (open)
        take();
}

TransitionChanges ProjectState::TransitionWatch::take()
{
    // Only the first call hands over the changes. A second one returns an empty result and leaves
    // the project's active watch untouched.
    if (! std::exchange (open, false))
        return {};
    project.transitionChanges = outer;
    // While this watch was active the outer one heard nothing, so its list is completed here
    // without duplicates. countBefore is not passed on, as the outer watch took its own when it
    // began.
    if (outer != nullptr)
    {
        outer->wholeProject = outer->wholeProject || changes.wholeProject;
        for (const auto& track : changes.tracks)
            if (std::find (outer->tracks.begin(), outer->tracks.end(), track) == outer->tracks.end())
                outer->tracks.push_back (track);
    }
    return std::move (changes);
}

// A clip fades in as the right side of a transition and out as the left side, and can have both.
// With a at 0 to 1000, b at 800 to 2000 and c at 1900 to 3000, b fades in over 800 to 1000 and out
// over 1900 to 2000.
ClipTransitionFades ProjectState::getClipTransitionFades (const juce::String& clipId) const
{
    ClipTransitionFades fades;
    const auto clip = findClip (clipId);
    if (! clip.isValid())
        return fades;

    // Most tracks have none: looking for one compares types only, where the
    // walk below reads every clip of the track.
    const auto track = clip.getParent();
    if (! track.getChildWithName (ProjectIds::TRANSITION).isValid())
        return fades;
    for (const auto& child : track)
    {
        if (! child.hasType (ProjectIds::TRANSITION))
            continue;
        const auto leftId = readText (child, ProjectIds::leftClipId);
        const auto rightId = readText (child, ProjectIds::rightClipId);
        double startMs = 0.0, endMs = 0.0;
        // Validated again on each read, so a transition whose overlap is gone gives no fade even
        // before it is pruned.
        if ((leftId != clipId && rightId != clipId) || ! validateTransition (track, leftId, rightId, startMs, endMs))
            continue;

        const bool linear = readText (child, ProjectIds::kind) == ProjectIds::transitionKindLinear;
        // Filled by position, fade-in fields first. The fade-out fields are carried over, since
        // the other transition may have come earlier in the loop.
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

// Writes the stored transitions without validating them, so pruning has to come first if the
// payload should hold only valid ones.
void ProjectState::writeTransitionsPayload (JsonStream& json, const juce::ValueTree& track) const
{
    json.beginArray();
    for (const auto& child : track)
    {
        if (! child.hasType (ProjectIds::TRANSITION))
            continue;
        json.beginObject();
        json.property (ProjectIds::id, readText (child, ProjectIds::id));
        json.property (ProjectIds::leftClipId, readText (child, ProjectIds::leftClipId));
        json.property (ProjectIds::rightClipId, readText (child, ProjectIds::rightClipId));
        const auto kind = readText (child, ProjectIds::kind);
        json.key (ProjectIds::recipe).beginObject();
        // An empty kind is written as smooth, which agrees with getClipTransitionFades, where
        // anything but linear is not linear.
        json.property (ProjectIds::kind, kind.isEmpty() ? ProjectIds::transitionKindSmooth : kind);
        json.endObject();
        json.endObject();
    }
    json.endArray();
}

} // namespace quorvalen
