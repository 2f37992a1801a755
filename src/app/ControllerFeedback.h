#pragma once

#include "engine/PlayheadEmitter.h"

namespace quorvalen
{
class MidiInputMonitor;
class ProjectState;
class ScratchSessionController;

/** Follows the telemetry clock's ticks with the controllers' play light, cue
    and hot-cue lights and channel meters: the emitter is the only reader of
    the peaks, so the controllers take theirs from its ticks. While a scratch
    session is open the play light shows the session (playing or recording),
    not the transport. Listens from construction to destruction. Thread: message. */
class ControllerFeedback final : private PlayheadEmitter::Listener
{
public:
    /** A marker this close to the reported playhead lights the cue light. */
    static constexpr double cueToleranceMs = 1.0;

    /** All must outlive the feedback. */
    ControllerFeedback (PlayheadEmitter& emitter, const ProjectState& project, const ScratchSessionController& scratch,
                        MidiInputMonitor& monitor);
    ~ControllerFeedback() override;

private:
    void playheadTicked (const PlayheadEmitter::Tick& tick) override;
    bool playLightOn (const PlayheadEmitter::Tick& tick) const;

    PlayheadEmitter& emitter;
    const ProjectState& project;
    const ScratchSessionController& scratch;
    MidiInputMonitor& monitor;

    JUCE_DECLARE_NON_COPYABLE (ControllerFeedback)
};

} // namespace quorvalen
