#pragma once

namespace quorvalen
{
class ArrangementGraph;
class AudioEngine;
class ProjectState;

/** Hands every track's beat-repeat regions (only those the document's rules
    accept) and the project tempo to the engine, and drops the engine's
    regions of tracks the document no longer has. Thread: message. */
void syncBeatRepeatsToEngine (AudioEngine& engine, const ProjectState& project);
void syncBeatRepeatsToEngine (ArrangementGraph& graph, const ProjectState& project);

} // namespace quorvalen
