/*
 * Turns juce::var payloads into typed scratch requests, giving std::nullopt for whatever is
 * missing or out of range. parseScratchControl() checks the protocol version and session id, maps
 * the action name to its enum value, then reads only the keys that action needs. The small readers
 * at the base add stricter rules to the lenient payload readers, and the parsers are built from
 * them. Nothing here keeps state between calls.
 */
#include "scratch/ScratchRequestReaders.h"

#include "core/PayloadReaders.h"
#include "scratch/ScratchPatternRecord.h"

#include <cmath>

namespace quorvalen
{
namespace
{
/** The control's action names, in wire order. */
constexpr const char* actionNames[] = { "play",     "pause",        "recordArm", "recordDisarm", "recordStart",
                                        "recordStop", "seek",       "platterMove", "platterTouch", "crossfader",
                                        "backingGain", "scratchGain", "backingLoop" };
// A name's position in the array is cast straight to ScratchAction, so "seek" at index 6 becomes
// the action with value 6. This catches a differing count but not a differing order: a new action
// needs its name at the matching place.
static_assert (std::size (actionNames) == static_cast<size_t> (ScratchAction::backingLoop) + 1);

/** A finite number in [minimum, maximum]. */
std::optional<double> readNumberWithin (const juce::var& payload, const char* key, double minimum, double maximum)
{
    const auto number = readScratchNumber (payload, key);
    // Both limits are allowed. A number outside them is refused rather than clamped, which makes
    // the whole control fail.
    return number && *number >= minimum && *number <= maximum ? number : std::nullopt;
}

std::optional<bool> readScratchBool (const juce::var& payload, const char* key)
{
    return readLenientBool (payload, key);
}

/** Reads the keys of the control's action into it; false when one fails. */
bool readActionKeys (const juce::var& payload, ScratchControl& control)
{
    // control.action must be set before this call, since it alone decides which keys are read.
    // Other keys in the payload are ignored.
    switch (static_cast<ScratchAction> (control.action))
    {
        case ScratchAction::play:
        case ScratchAction::pause:
        case ScratchAction::recordArm:
        case ScratchAction::recordDisarm:
        case ScratchAction::recordStart:
        case ScratchAction::recordStop:
            return true;

        case ScratchAction::seek:
        {
            // Whole and within the range a double holds exactly, so the
            // conversion below is exact and never out of range.
            const auto position = readNumberWithin (payload, "positionUs", 0.0, static_cast<double> (maxScratchTimeUs));
            // 1500.0 passes and 1500.5 fails; a fraction is not rounded.
            if (! position || *position != std::floor (*position))
                return false;
            control.positionUs = static_cast<juce::int64> (*position);
            return true;
        }

        case ScratchAction::platterMove:
        {
            control.deck = readScratchDeck (payload, "deck");
            // The sign carries the direction, so the range is symmetric around 0.
            const auto delta = readNumberWithin (payload, "deltaTurns", -ScratchSessionController::maxPlatterSpeed,
                                                 ScratchSessionController::maxPlatterSpeed);
            if (! control.deck || ! delta)
                return false;
            control.deltaTurns = *delta;
            // Optional: a missing, non-finite or negative time leaves the control's default and
            // does not refuse the move.
            if (const auto timeMs = readScratchNumber (payload, "clientTimeMs"); timeMs && *timeMs >= 0.0)
                control.clientTimeMs = *timeMs;
            return true;
        }

        case ScratchAction::platterTouch:
        {
            control.deck = readScratchDeck (payload, "deck");
            const auto touched = readScratchBool (payload, "touched");
            if (! control.deck || ! touched)
                return false;
            control.touched = *touched;
            return true;
        }

        case ScratchAction::crossfader:
        case ScratchAction::backingGain:
        case ScratchAction::scratchGain:
        {
            // Both gain actions write to the same gain field, so a consumer must look at the
            // action to know which gain is meant. The crossfader has a field of its own.
            const auto value = readNumberWithin (payload, "value", 0.0, 1.0);
            if (! value)
                return false;
            (control.action == static_cast<int> (ScratchAction::crossfader) ? control.crossfader : control.gain) = *value;
            return true;
        }

        case ScratchAction::backingLoop:
        {
            const auto enabled = readScratchBool (payload, "enabled");
            if (! enabled)
                return false;
            control.enabled = *enabled;
            return true;
        }
    }
    // Reached only by a value that matches no case. Leaving out a default label lets compilers
    // warn about an action not handled above.
    return false;
}
} // namespace

std::optional<juce::var> readScratchProperty (const juce::var& value, const char* key)
{
    // A value that is not an object gives std::nullopt, just like a missing key. A key that is
    // present with a null value is still returned, as a void var, so callers can tell the two
    // apart.
    if (auto* object = value.getDynamicObject())
        if (const auto* property = object->getProperties().getVarPointer (juce::Identifier (key)))
            return *property;
    return std::nullopt;
}

std::optional<juce::String> readScratchString (const juce::var& value, const char* key)
{
    auto text = readLenientString (value, key);
    // An empty string counts as missing, so callers never have to test for it separately.
    return text && text->isNotEmpty() ? text : std::nullopt;
}

std::optional<double> readScratchNumber (const juce::var& value, const char* key)
{
    const auto number = readLenientNumber (value, key);
    // NaN and infinity are refused here, so range checks and integer casts built on this reader
    // only meet finite values.
    return number && std::isfinite (*number) ? number : std::nullopt;
}

std::optional<int> readScratchDeck (const juce::var& value, const char* key)
{
    const auto number = readScratchNumber (value, key);
    // Compared as a double before the cast, so 1.5 is refused instead of being cut to deck 1.
    if (number && (*number == 1.0 || *number == 2.0))
        return static_cast<int> (*number);
    return std::nullopt;
}

//==============================================================================
bool checkScratchProtocolVersion (const juce::var& payload)
{
    const auto version = readScratchNumber (payload, "protocolVersion");
    // The match must be exact: a missing version fails just like an older or newer one.
    return version && *version == static_cast<double> (scratchProtocolVersion);
}

std::optional<juce::String> readScratchSessionId (const juce::var& payload)
{
    // The version comes first, so the session id of a payload in another protocol version is never
    // read.
    if (! checkScratchProtocolVersion (payload))
        return std::nullopt;
    return readScratchString (payload, "sessionId");
}

std::optional<ScratchSessionOpenRequest> parseScratchSessionOpen (const juce::var& payload)
{
    if (! checkScratchProtocolVersion (payload))
        return std::nullopt;
    ScratchSessionOpenRequest request { readScratchString (payload, "clipId").value_or (juce::String()),
                                        readScratchString (payload, "libraryItemId").value_or (juce::String()) };
    // Exactly one of the two ids must be given. The emptiness flags are equal when both are
    // present or both are missing, and either case is refused; a clip id alone compares false with
    // true and passes.
    if (request.clipId.isEmpty() == request.libraryItemId.isEmpty())
        return std::nullopt;
    return request;
}

std::optional<ScratchAction> scratchControlActionFromName (const juce::String& name)
{
    // The comparison is case-sensitive, so "Play" is not an action.
    for (size_t i = 0; i < std::size (actionNames); ++i)
        if (name == actionNames[i])
            return static_cast<ScratchAction> (i);
    return std::nullopt;
}

std::optional<ScratchControl> parseScratchControl (const juce::var& payload)
{
    const auto sessionId = readScratchSessionId (payload);
    const auto actionName = readScratchString (payload, "action");
    // Without a name there is no lookup, so a missing action and an unknown one end in the same
    // refusal below.
    const auto action = actionName ? scratchControlActionFromName (*actionName) : std::nullopt;
    if (! sessionId || ! action)
        return std::nullopt;

    ScratchControl control;
    control.sessionId = *sessionId;
    // Has to come before readActionKeys(), which switches on it.
    control.action = static_cast<int> (*action);
    // A failed read may leave the control partly filled, but it is a local and is dropped here, so
    // callers get a complete control or none.
    if (! readActionKeys (payload, control))
        return std::nullopt;
    return control;
}

} // namespace quorvalen
