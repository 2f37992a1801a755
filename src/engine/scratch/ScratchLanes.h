#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** One platter turn covers this much of the prepared audio. */
constexpr double secondsPerTurn = 1.8;

constexpr double turnsToSeconds (double turns) noexcept { return turns * secondsPerTurn; }
constexpr double secondsToTurns (double seconds) noexcept { return seconds / secondsPerTurn; }

/** One point of a platter lane: the platter's position in turns from the
    start of the prepared buffer and whether a hand was on it. The scratch
    source's gesture ring, the recorder and a stored pattern all use it. */
struct PlatterSample
{
    juce::int64 timeUs = 0;
    double turns = 0.0;
    bool touched = false;
};

/** One point of a crossfader lane (0..1, direction applied). */
struct CrossfaderSample
{
    juce::int64 timeUs = 0;
    double value = 0.0;
};

} // namespace quorvalen
