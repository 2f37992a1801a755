#pragma once

#include "engine/scratch/PatternReplaySnapshot.h"
#include "scratch/ScratchPatternRecord.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace quorvalen
{

/** The crossfader law every stored pattern names: the performing deck's gain
    is 1 - value on deck 1 and value on deck 2. */
inline const juce::String scratchCrossfaderCurve { "linear-v1" };

/** The pattern a JSON value holds, or nothing unless every rule of the stored
    form holds (nothing is rounded, sorted or repaired). Logs nothing. */
std::optional<ScratchPattern> parseScratchPattern (const juce::var& value);

/** The stored JSON form of a pattern, keys in their fixed order. */
juce::var writeScratchPattern (const ScratchPattern& pattern);

/** The pattern a SCRATCH_PATTERN node's scratchPatternData holds: the object
    itself, or the same object as JSON text (older files stored the text). */
std::optional<ScratchPattern> readStoredScratchPattern (const juce::var& stored);

/*  Readers of pattern and scratch request properties. Silent: they return
    nothing rather than log. A value that is not an object has no property. */

/** The property, whatever it holds (JSON null included), when the value is an object that has it. */
std::optional<juce::var> readScratchProperty (const juce::var& value, const char* key);
/** A string property that is not empty. */
std::optional<juce::String> readScratchString (const juce::var& value, const char* key);
/** A finite number (32-bit, 64-bit or floating point; never a boolean or a string), as double. */
std::optional<double> readScratchNumber (const juce::var& value, const char* key);
/** 1 or 2, when the property is a number exactly equal to one of them. */
std::optional<int> readScratchDeck (const juce::var& value, const char* key);

} // namespace quorvalen
