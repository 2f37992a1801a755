#pragma once

#include "engine/scratch/ScratchLanes.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <optional>
#include <vector>

namespace quorvalen
{
struct PatternReplaySnapshot;

/** The clip (and library item) a pattern was performed on. */
struct ScratchProvenance
{
    juce::String sourceClipId;
    std::optional<juce::String> sourceLibraryItemId;
};

/** A recorded scratch performance. Plain data here, with its JSON form, so the
    recorder and the session can build and announce it below the project; the
    one gate every stored or received pattern passes (parseScratchPattern) is
    the project's. */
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
/** The largest pattern a project keeps, in bytes of its JSON text, and how
    many it keeps: every pattern goes to every client in each project state,
    so together they stay a few megabytes whatever their lanes' point limit
    allows (a lane at that limit alone is several megabytes). A recording
    is thinned until it fits. */
constexpr size_t maxScratchPatternBytes = 256 * 1024;
constexpr int maxScratchPatterns = 64;
/** Times are whole microseconds that a double still holds exactly. */
constexpr juce::int64 maxScratchTimeUs = 9007199254740991;  // 2^53 - 1

/** The version and the crossfader law every stored pattern names: the
    performing deck's gain is 1 - value on deck 1 and value on deck 2. */
constexpr int scratchPatternVersion = 1;
inline const juce::String scratchCrossfaderCurve { "linear-v1" };

/** The stored JSON form of a pattern, keys in their fixed order; the project
    reads it back through parseScratchPattern. Thread: any. */
juce::var writeScratchPattern (const ScratchPattern& pattern);

/** Bytes of the pattern's JSON text (writeScratchPattern's form, compact). Thread: any. */
size_t scratchPatternBytes (const ScratchPattern& pattern);

/** Thread: any (allocates). The pattern's crop window made ready to replay. */
std::shared_ptr<const PatternReplaySnapshot> makePatternReplaySnapshot (const ScratchPattern& pattern);

} // namespace quorvalen
