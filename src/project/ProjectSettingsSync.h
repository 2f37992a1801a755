#pragma once

#include "engine/GlidingParameter.h"

namespace quorvalen
{
class ArrangementGraph;
class AudioEngine;
class ProjectState;

/*  The project-wide settings the engine plays with, pushed from the document.
    Thread: message, all of it. */

/** The stored reverb size, decay, tone and mix. */
void pushReverbToEngine (AudioEngine& engine, const ProjectState& project,
                         ParameterChange change = ParameterChange::glide);
void pushReverbToEngine (ArrangementGraph& graph, const ProjectState& project, ParameterChange change);

/** The stored delay feedback, tone and mix, and the time of the stored note
    value at the project tempo: the delay follows every tempo change. */
void pushDelayToEngine (AudioEngine& engine, const ProjectState& project,
                        ParameterChange change = ParameterChange::glide);
void pushDelayToEngine (ArrangementGraph& graph, const ProjectState& project, ParameterChange change);

} // namespace quorvalen
