#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{
class ClipPlayer;
class ProjectState;
class Replies;
struct TransitionChanges;

/** Pushes every clip's transition fades to the clip player, so a clip that
    lost its transition gets its fades cleared. Thread: message. */
void applyTransitionFadesToClips (ClipPlayer& clips, ProjectState& project);

/** After every TRANSITION request, also a rejected one: prunes transitions that
    no longer fit (inside the request's undo step), re-applies the fades and
    answers with the whole project state. Thread: message. */
void finishTransitionEdit (ClipPlayer& clips, ProjectState& project, Replies& replies,
                           const juce::String& projectPath);

/** After a request that can move, shorten, remove or re-time a clip: keeps the
    transitions valid and the clip player's fades in step; the project state is
    broadcast only when transitions disappeared. `changes` is what a
    ProjectState::TransitionWatch saw of the request: only the tracks it
    changed are pruned and have their fades pushed again (all of them when it
    changed what times every clip), so the cost follows the request, not the
    size of the project. Thread: message. */
void finishTransitionAffectingEdit (ClipPlayer& clips, ProjectState& project, Replies& replies,
                                    const juce::String& projectPath, const TransitionChanges& changes);

} // namespace quorvalen
