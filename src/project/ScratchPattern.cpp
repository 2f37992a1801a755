// The stored form of a scratch pattern: the one gate every pattern passes,
// whether it comes from the frontend, a project file or an imported project.

#include "project/ScratchPattern.h"

#include "core/PayloadReaders.h"

#include "project/ProjectState.h"
#include "project/ProjectTreeUtils.h"

#include <cmath>

namespace quorvalen
{
namespace
{
/** A number of whole microseconds in [0, maxScratchTimeUs]. */
std::optional<juce::int64> readWholeTime (const juce::var& value, const char* key)
{
    // The range tests come before the cast, so the conversion to int64 is defined for huge input.
    // The floor comparison accepts 1500 and refuses 1500.5; a NaN also fails there, because it
    // never equals itself.
    const auto number = readScratchNumber (value, key);
    if (! number || *number < 0.0 || *number > static_cast<double> (maxScratchTimeUs) || *number != std::floor (*number))
        return std::nullopt;
    return static_cast<juce::int64> (*number);
}

/** A finite number in [minimum, maximum]. */
std::optional<double> readBoundedNumber (const juce::var& value, const char* key, double minimum, double maximum)
{
    const auto number = readScratchNumber (value, key);
    if (! number || *number < minimum || *number > maximum)
        return std::nullopt;
    return number;
}

// One unreadable field voids the point. There is no default for "touched": a point without it is
// refused, and with it the lane and the whole pattern.
std::optional<PlatterSample> readPlatterSample (const juce::var& point)
{
    const auto timeUs = readWholeTime (point, "timeUs");
    const auto turns = readBoundedNumber (point, "turns", -maxScratchTurns, maxScratchTurns);
    const auto touched = readLenientBool (point, "touched");
    if (! timeUs || ! turns || ! touched)
        return std::nullopt;
    return PlatterSample { *timeUs, *turns, *touched };
}

std::optional<CrossfaderSample> readCrossfaderSample (const juce::var& point)
{
    const auto timeUs = readWholeTime (point, "timeUs");
    const auto value = readBoundedNumber (point, "value", 0.0, 1.0);
    if (! timeUs || ! value)
        return std::nullopt;
    return CrossfaderSample { *timeUs, *value };
}

/** A lane of 1 to maxScratchLanePoints points, strictly increasing in time,
    from 0 to durationUs (a single point at 0 when the duration is 0). */
template <typename Sample, typename ReadSample>
bool readLane (const juce::var& pattern, const char* key, juce::int64 durationUs, std::vector<Sample>& lane,
               ReadSample readSample)
{
    const auto property = readScratchProperty (pattern, key);
    // getArray gives null for a value that is no array. The size limit is tested before anything
    // is reserved, so an oversized array costs no memory in the lane.
    const auto* points = property ? property->getArray() : nullptr;
    if (points == nullptr || points->isEmpty() || points->size() > maxScratchLanePoints)
        return false;

    lane.reserve (static_cast<size_t> (points->size()));
    for (const auto& point : *points)
    {
        const auto sample = readSample (point);
        // With a duration of 1000, times 0, 400, 400 fail at the third point (not later than the
        // one before) and 0, 1200 fail at the second (past the end). The empty test keeps back()
        // from being called for the first point. A refused lane may be left partly filled; the
        // caller then drops the whole pattern.
        if (! sample || sample->timeUs > durationUs || (! lane.empty() && sample->timeUs <= lane.back().timeUs))
            return false;
        lane.push_back (*sample);
    }

    if (lane.front().timeUs != 0)
        return false;
    // With a duration of 1000 a lane that ends at 900 is refused: its last point has to sit
    // exactly on the end. With a duration of 0 only one point at 0 can have passed the loop.
    return durationUs > 0 ? lane.back().timeUs == durationUs : lane.size() == 1;
}

/** True when the key is absent (no provenance) or holds a valid provenance object. */
bool readProvenance (const juce::var& pattern, std::optional<ScratchProvenance>& provenance)
{
    const auto property = readScratchProperty (pattern, "provenance");
    if (! property)
        return true;

    const auto clipId = readScratchString (*property, "sourceClipId");
    if (! clipId)
        return false;

    ScratchProvenance read { *clipId, std::nullopt };
    // The key is looked up first to tell an absent item id, which is fine, from one that is there
    // but unreadable, which refuses the pattern.
    if (readScratchProperty (*property, "sourceLibraryItemId"))
    {
        read.sourceLibraryItemId = readScratchString (*property, "sourceLibraryItemId");
        if (! read.sourceLibraryItemId)
            return false;
    }
    // Assigned only once both ids have been read, so a failure leaves the caller's provenance as
    // it was.
    provenance = std::move (read);
    return true;
}

} // namespace

//==============================================================================
std::optional<ScratchPattern> parseScratchPattern (const juce::var& value)
{
    const auto id = readScratchString (value, "id");
    const auto name = readScratchString (value, "name");
    const auto durationUs = readWholeTime (value, "durationUs");
    const auto cropStartUs = readWholeTime (value, "cropStartUs");
    const auto cropEndUs = readWholeTime (value, "cropEndUs");
    const auto sourceOffsetTurns = readBoundedNumber (value, "sourceOffsetTurns", -maxScratchTurns, maxScratchTurns);
    const auto ownerDeck = readScratchDeck (value, "ownerDeck");
    const auto curve = readScratchString (value, "crossfaderCurve");
    const auto version = readScratchNumber (value, "version");

    // An empty optional compares unequal to a value, so a missing curve or version is refused by
    // the same comparison as a wrong one.
    if (! id || ! name || ! durationUs || ! cropStartUs || ! cropEndUs || ! sourceOffsetTurns || ! ownerDeck
        || curve != scratchCrossfaderCurve || version != static_cast<double> (scratchPatternVersion))
        return std::nullopt;
    // Together with readWholeTime's lower bound this gives 0 <= start <= end <= duration. For a
    // duration of 1000, a crop of 200 to 200 passes and 200 to 1100 does not.
    if (*cropStartUs > *cropEndUs || *cropEndUs > *durationUs)
        return std::nullopt;

    ScratchPattern pattern;
    pattern.id = *id;
    pattern.name = *name;
    pattern.durationUs = *durationUs;
    pattern.cropStartUs = *cropStartUs;
    pattern.cropEndUs = *cropEndUs;
    pattern.sourceOffsetTurns = *sourceOffsetTurns;
    pattern.ownerDeck = *ownerDeck;

    // The lanes are read last because readLane measures them against the duration, which has to be
    // valid by then. The first failure ends the chain.
    if (! readLane (value, "platter", pattern.durationUs, pattern.platter, readPlatterSample)
        || ! readLane (value, "crossfader", pattern.durationUs, pattern.crossfader, readCrossfaderSample)
        || ! readProvenance (value, pattern.provenance))
        return std::nullopt;

    return pattern;
}

std::optional<ScratchPattern> readStoredScratchPattern (const juce::var& stored)
{
    if (! stored.isString())
        return parseScratchPattern (stored);

    // `text` has to outlive the view built on its bytes. Only one layer of text is unwrapped: what
    // it parses to goes straight to parseScratchPattern, so both stored forms meet the same rules.
    const auto text = stored.toString();
    juce::var parsed;
    if (project_tree::parseJsonBounded (std::string_view (text.toRawUTF8(), text.getNumBytesAsUTF8()), parsed).failed())
        return std::nullopt;
    return parseScratchPattern (parsed);
}

std::optional<juce::String> scratchPatternStoreRefusal (const ProjectState& project, const ScratchPattern& pattern)
{
    if (scratchPatternBytes (pattern) > maxScratchPatternBytes)
        return "pattern larger than " + juce::String ((juce::int64) maxScratchPatternBytes) + " bytes";
    // Only a new id counts against the limit. In a full project a pattern whose id is already
    // stored may still be replaced.
    if (! project.hasScratchPattern (pattern.id) && project.countScratchPatterns() >= maxScratchPatterns)
        return "the project holds " + juce::String (maxScratchPatterns) + " patterns already";
    return std::nullopt;
}

} // namespace quorvalen
