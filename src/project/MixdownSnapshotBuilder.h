#pragma once

#include "mixdown/MixdownSnapshot.h"

#include <juce_data_structures/juce_data_structures.h>

#include <memory>
#include <optional>
#include <vector>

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

/** buildMixdownSnapshot a step at a time, so that a project of thousands of
    clips is read over several passes of the message loop: the master at
    once, then the tracks in document order, a track's own settings or one
    of its clips per step (a track of ten thousand clips is no one step).
    The project must stay as it is meanwhile (a reading copy,
    ProjectState::makeReadingCopy) and outlive the reader. Thread: message. */
class MixdownSnapshotReader
{
public:
    MixdownSnapshotReader (const ProjectState& project, const SnapshotStopSettings& stops);
    ~MixdownSnapshotReader();

    /** Reads until the deadline (Time::getMillisecondCounterHiRes), at least
        one step; true once every track is read. */
    bool readUntil (double deadlineMs);
    /** The snapshot as far as it is read; whole once readUntil returned true. */
    MixdownSnapshot& getSnapshot() noexcept { return snapshot; }

    struct ClipReading;

private:
    const ProjectState& project;
    std::unique_ptr<ClipReading> reading;
    std::vector<juce::ValueTree> trackNodes;
    size_t nextTrack = 0;
    std::optional<MixdownTrackSnapshot> trackBeingRead;  // of trackNodes[nextTrack], its clips up to nextChild
    int nextChild = 0;
    MixdownSnapshot snapshot;

    JUCE_DECLARE_NON_COPYABLE (MixdownSnapshotReader)
};

} // namespace quorvalen
