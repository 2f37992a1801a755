#pragma once

#include "engine/scratch/PatternReplaySnapshot.h"
#include "engine/scratch/ScratchLanes.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace quorvalen
{

/** The clip (and library item) a pattern was performed on. */
struct ScratchProvenance
{
    juce::String sourceClipId;
    std::optional<juce::String> sourceLibraryItemId;
};

/** A recorded scratch performance as the project stores it. Every reader of
    a stored or received pattern goes through parseScratchPattern. */
struct ScratchPattern
{
    juce::String id;
    juce::String name;
    juce::int64 durationUs = 0;
    juce::int64 cropStartUs = 0;
    juce::int64 cropEndUs = 0;
    double sourceOffsetTurns = 0.0;
    int ownerDeck = 1;
    std::vector<PlatterSample> platter;
    std::vector<CrossfaderSample> crossfader;
    std::optional<ScratchProvenance> provenance;
};

/** Bounds of the stored form. */
constexpr int maxScratchLanePoints = 100000;
constexpr double maxScratchTurns = 1000000.0;
/** Times are whole microseconds that a double still holds exactly. */
constexpr juce::int64 maxScratchTimeUs = 9007199254740991;  // 2^53 - 1
/** The crossfader law every stored pattern names: the performing deck's gain
    is 1 - value on deck 1 and value on deck 2. */
inline const juce::String scratchCrossfaderCurve { "linear-v1" };

/** The pattern a JSON value holds, or nothing unless every rule of the stored
    form holds (nothing is rounded, sorted or repaired). Logs nothing. */
std::optional<ScratchPattern> parseScratchPattern (const juce::var& value);

/** The pattern's crop window ready to replay. */
std::shared_ptr<const PatternReplaySnapshot> makePatternReplaySnapshot (const ScratchPattern& pattern);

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
