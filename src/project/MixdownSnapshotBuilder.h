#pragma once

#include "mixdown/MixdownSnapshot.h"

namespace quorvalen
{
class ProjectState;

/** The engine's stop settings a snapshot gives the clips that have a brake
    or a backspin on (the builder never reads the engine itself). */
struct SnapshotStopSettings
{
    double brakeSeconds = 0.0;
    double brakeCurve = 2.0;
    double backspinSeconds = 0.0;
    double backspinSpeed = 6.0;
    double backspinCurve = 3.0;
};

/** Copies what an offline render needs of the project: the master and send
    settings, and every audible track that keeps a clip with a file and a
    length (muted tracks, and unsoloed ones while another is soloed, are left
    out), with its mix, automation lanes of two points or more, beat repeats,
    plugin slots and clips. Logs each track and kept clip. Thread: message. */
MixdownSnapshot buildMixdownSnapshot (const ProjectState& project, const SnapshotStopSettings& stops);

} // namespace quorvalen
