#pragma once

#include <juce_events/juce_events.h>

namespace quorvalen
{
class AudioEngine;
class Replies;
class ProjectState;

/** The 60 Hz telemetry timer: playhead, preview position and levels. */
class PlayheadEmitter : private juce::Timer
{
public:
    PlayheadEmitter (AudioEngine& engine, Replies& replies, ProjectState& project);
    ~PlayheadEmitter() override;

    // Thread: message.
    void start (int rateHz);
    void stop();

private:
    void timerCallback() override;

    AudioEngine& engine;
    Replies& replies;
    ProjectState& project;
};

} // namespace quorvalen
