#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** A beat-repeat region of a track, as the project stores it and the engine
    schedules it; intervals are half open in beats, beat 0 at timeline 0. */
struct BeatRepeatRegion
{
    juce::String id;
    double startBeat = 0.0;
    double lengthBeats = 4.0;
    juce::String division { "1/8" };
};

} // namespace quorvalen
