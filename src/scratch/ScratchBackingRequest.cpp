/*
 * Turns the untyped payload of a backing request into a checked ScratchBackingRequest, or into
 * nothing. Each field has a reader that answers nullopt when the value is unusable, and the
 * request is built only once all of them have answered, so a caller never gets a half-filled one.
 */
#include "scratch/ScratchBackingRequest.h"

#include "scratch/ScratchRequestReaders.h"

#include <cmath>

namespace quorvalen
{
namespace
{
std::optional<juce::StringArray> readTrackIds (const juce::var& payload)
{
    const auto property = readScratchProperty (payload, "trackIds");
    if (! property || ! property->isArray())
        return std::nullopt;
    juce::StringArray ids;
    for (const auto& element : *property->getArray())
    {
        // One bad element refuses the whole list: ["a", ""] gives nothing, while [] gives an empty
        // list.
        if (! element.isString() || element.toString().isEmpty())
            return std::nullopt;
        ids.add (element.toString());
    }
    return ids;
}

std::optional<BackingStartAnchor> readStartAnchor (const juce::var& payload)
{
    const auto text = readScratchString (payload, "startAnchor");
    if (! text)
        return std::nullopt;
    if (*text == "arrangement")  // exact: letter case counts
        return BackingStartAnchor::arrangement;
    if (*text == "playhead")
        return BackingStartAnchor::playhead;
    return std::nullopt;
}

/** Truncated while still a double, so no number is too large to judge. */
std::optional<int> readDurationSec (const juce::var& payload)
{
    const auto number = readScratchNumber (payload, "durationSec");
    if (! number)
        return std::nullopt;
    // 60.9 becomes 60 and passes, 59.9 becomes 59 and is refused; -0.5 becomes -0.0, which equals
    // 0.0 and passes.
    const double whole = std::trunc (*number);
    if (whole == 0.0 || whole == 60.0 || whole == 120.0)
        return (int) whole;
    return std::nullopt;
}
} // namespace

std::optional<ScratchBackingRequest> parseScratchBackingRequest (const juce::var& payload)
{
    if (! checkScratchProtocolVersion (payload))
        return std::nullopt;
    const auto sessionId = readScratchString (payload, "sessionId");
    const auto trackIds = readTrackIds (payload);
    const auto anchor = readStartAnchor (payload);
    const auto durationSec = readDurationSec (payload);
    // Tests presence, not value: a duration of 0 or an empty track list passes.
    if (! sessionId || ! trackIds || ! anchor || ! durationSec)
        return std::nullopt;
    return ScratchBackingRequest { *sessionId, *trackIds, *anchor, *durationSec };
}

} // namespace quorvalen
