#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{
class ClipPlayer;
class ProjectState;
class Replies;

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
    broadcast only when transitions disappeared. Thread: message. */
void finishTransitionAffectingEdit (ClipPlayer& clips, ProjectState& project, Replies& replies,
                                    const juce::String& projectPath, int countBefore);

} // namespace quorvalen
