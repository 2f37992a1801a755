#pragma once

#include <juce_events/juce_events.h>

namespace quorvalen
{
class AudioEngine;
class BridgeServer;
class ProjectState;

/** The 60 Hz telemetry timer: playhead, preview position and levels. */
class PlayheadEmitter : private juce::Timer
{
public:
    PlayheadEmitter (AudioEngine& engine, BridgeServer& bridge, ProjectState& project);
    ~PlayheadEmitter() override;

    // Thread: message.
    void start (int rateHz);
    void stop();

private:
    void timerCallback() override;

    AudioEngine& engine;
    BridgeServer& bridge;
    ProjectState& project;
};

} // namespace quorvalen
