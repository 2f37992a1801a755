#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace quorvalen
{

/** One point of a pattern's platter lane: the platter's position in turns
    from the start of the prepared buffer (one turn is 1.8 s) and whether a
    hand was on it. */
struct PlatterSample
{
    juce::int64 timeUs = 0;
    double turns = 0.0;
    bool touched = false;
};

/** One point of a pattern's crossfader lane (0..1, direction applied). */
struct CrossfaderSample
{
    juce::int64 timeUs = 0;
    double value = 0.0;
};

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

/** The pattern a JSON value holds, or nothing unless every rule of the stored
    form holds (nothing is rounded, sorted or repaired). Logs nothing. */
std::optional<ScratchPattern> parseScratchPattern (const juce::var& value);

/** The stored JSON form of a pattern, keys in their fixed order. */
juce::var writeScratchPattern (const ScratchPattern& pattern);

} // namespace quorvalen
