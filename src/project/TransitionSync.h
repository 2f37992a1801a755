#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{
class AudioEngine;
class ProjectState;
class Replies;

/** Pushes every clip's transition fades to the engine, so a clip that lost its
    transition gets its fades cleared. Thread: message. */
void applyTransitionFadesToEngine (AudioEngine& engine, ProjectState& project);

/** After every TRANSITION request, also a rejected one: prunes transitions that
    no longer fit (inside the request's undo step), re-applies the fades and
    answers with the whole project state. Thread: message. */
void finishTransitionEdit (AudioEngine& engine, ProjectState& project, Replies& replies,
                           const juce::String& projectPath);

/** After a request that can move, shorten, remove or re-time a clip: keeps the
    transitions valid and the engine's fades in step; the project state is
    broadcast only when transitions disappeared. Thread: message. */
void finishTransitionAffectingEdit (AudioEngine& engine, ProjectState& project, Replies& replies,
                                    const juce::String& projectPath, int countBefore);

} // namespace quorvalen
