#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{
class ProjectState;
struct Services;

/*  What the project lifecycle requests do to the engine besides a rebuild
    (ProjectEngineSync): take the open project out, cue the loaded one, read
    the playhead a save stores. Thread: message, all of it. */

/** What the engine holds of the open project, noted before it is replaced. */
struct OpenProjectInEngine
{
    juce::StringArray clipIds;
    juce::StringArray trackIds;
};

OpenProjectInEngine noteOpenProjectInEngine (const ProjectState& project);

/** Takes the project that was open out of the engine: a rebuild in progress
    ends where it is, the transport stops,
    its clips go, and so does everything the engine keeps per track (effect
    settings, plugin chain, automation, beat repeats), so that a track id the
    next project uses again never plays the old project's settings. */
void unloadProjectFromEngine (Services& services, const OpenProjectInEngine& before);

/** The transport's position, in ms. */
double enginePositionMs (const Services& services);

/** Moves the transport to `ms`, its effects reset (a different piece of the
    arrangement starts there). */
void seekEngineTo (Services& services, double ms);

} // namespace quorvalen
