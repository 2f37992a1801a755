/*
 * Reads single fields out of a JSON payload, with a family of readers for each degree of
 * strictness. Required readers warn and return nothing when the field is absent or of the wrong
 * type; optional ones accept absence silently and warn only about the type; lenient ones return
 * nothing without a word; converted ones always give a value. These families look fields up
 * through findField, so a JSON null counts as present but of the wrong type. The readers only
 * report: acting on an empty result is left to the caller.
 */
#include "core/PayloadReaders.h"

#include "core/Logger.h"

#include <cmath>
#include <limits>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "bridge";

/** The property, or null when absent. A property holding JSON null is a void
    var that is present, which is why this is not payload[field]. */
const juce::var* findField (const juce::var& payload, const char* field)
{
    // A payload that is not an object gives null, just like an absent field. The pointer leads
    // into the payload's own properties, so it holds only while they are unchanged.
    if (auto* object = payload.getDynamicObject())
        return object->getProperties().getVarPointer (juce::Identifier (field));

    return nullptr;
}

bool isNumber (const juce::var& value)
{
    // isInt and isInt64 are false for booleans, so true never passes as 1.
    return value.isInt() || value.isInt64() || value.isDouble();
}

void warn (const juce::String& message)
{
    logMessage (logWarn, logTag, message);
}

void warnRequired (const char* field, const char* problem)
{
    warn ("field '" + juce::String (field) + "' " + problem + "; envelope ignored");
}

void warnOptional (const char* field, const juce::String& problem)
{
    warn ("optional field '" + juce::String (field) + "' " + problem + "; ignored");
}
} // namespace

std::optional<juce::String> readRequiredString (const juce::var& payload, const char* field)
{
    const auto* value = findField (payload, field);

    if (value == nullptr || ! value->isString())
    {
        warnRequired (field, "missing or non-string");
        return std::nullopt;
    }

    return value->toString();
}

std::optional<juce::String> readRequiredNonEmptyString (const juce::var& payload, const char* field)
{
    auto text = readRequiredString (payload, field);

    // An absent or non-string field was already warned about by readRequiredString, so only the
    // empty text is reported here and each failure logs one line.
    if (text && text->isEmpty())
    {
        warnRequired (field, "is empty");
        return std::nullopt;
    }

    return text;
}

std::optional<double> readRequiredNumber (const juce::var& payload, const char* field)
{
    const auto* value = findField (payload, field);

    if (value == nullptr || ! isNumber (*value))
    {
        warnRequired (field, "missing or non-numeric");
        return std::nullopt;
    }

    return static_cast<double> (*value);
}

std::optional<juce::StringArray> readRequiredStringArray (const juce::var& payload, const char* field)
{
    const auto* value = findField (payload, field);
    const auto* items = value != nullptr ? value->getArray() : nullptr;

    if (items == nullptr)
    {
        warnRequired (field, "missing or non-array");
        return std::nullopt;
    }

    // An empty array passes and gives an empty list, which callers can tell from the nothing
    // returned on failure.
    juce::StringArray result;

    for (const auto& item : *items)
    {
        // One bad item rejects the whole list; no shortened list is returned.
        if (! item.isString() || item.toString().isEmpty())
        {
            warnRequired (field, "contains an empty or non-string item");
            return std::nullopt;
        }

        // Repeats are dropped and the first place is kept, with case taken into account: "a", "b",
        // "a", "A" gives "a", "b", "A".
        result.addIfNotAlreadyThere (item.toString(), false);
    }

    return result;
}

std::optional<juce::String> readOptionalString (const juce::var& payload, const char* field)
{
    const auto* value = findField (payload, field);

    if (value == nullptr)
        return std::nullopt;

    // JSON null arrives here rather than at the silent return above, so it is logged as a
    // non-string.
    if (! value->isString())
    {
        warnOptional (field, "present but non-string");
        return std::nullopt;
    }

    return value->toString();
}

std::optional<bool> readOptionalBool (const juce::var& payload, const char* field)
{
    const auto* value = findField (payload, field);

    if (value == nullptr)
        return std::nullopt;

    if (! value->isBool())
    {
        warnOptional (field, "present but non-boolean");
        return std::nullopt;
    }

    return static_cast<bool> (*value);
}

std::optional<double> readOptionalNumber (const juce::var& payload, const char* field)
{
    const auto* value = findField (payload, field);

    if (value == nullptr)
        return std::nullopt;

    if (! isNumber (*value))
    {
        warnOptional (field, "present but non-numeric");
        return std::nullopt;
    }

    return static_cast<double> (*value);
}

std::optional<juce::String> readLenientString (const juce::var& payload, const char* field)
{
    const auto* value = findField (payload, field);
    return value != nullptr && value->isString() ? std::optional<juce::String> (value->toString()) : std::nullopt;
}

std::optional<bool> readLenientBool (const juce::var& payload, const char* field)
{
    const auto* value = findField (payload, field);
    return value != nullptr && value->isBool() ? std::optional<bool> (static_cast<bool> (*value)) : std::nullopt;
}

std::optional<double> readLenientNumber (const juce::var& payload, const char* field)
{
    const auto* value = findField (payload, field);
    return value != nullptr && isNumber (*value) ? std::optional<double> (static_cast<double> (*value)) : std::nullopt;
}

bool readConvertedBool (const juce::var& payload, const char* field)
{
    const auto* value = findField (payload, field);
    // Any type is converted by juce::var's own rules: a number other than 0 is true, null is
    // false. An absent field is false too.
    return value != nullptr && static_cast<bool> (*value);
}

double readConvertedNumber (const juce::var& payload, const char* field)
{
    const auto* value = findField (payload, field);
    // Text converts through juce::String, which reads "nan" and "1e999" too.
    const auto number = value != nullptr ? static_cast<double> (*value) : 0.0;
    // Infinity and NaN become 0, so callers can calculate with the result without checking it.
    return std::isfinite (number) ? number : 0.0;
}

std::optional<int> readLenientInteger (const juce::var& payload, const char* field, int minimum, int maximum)
{
    const auto* value = findField (payload, field);
    // Only values stored as integers pass: 3.0 held as a double is refused, not rounded.
    if (value == nullptr || ! (value->isInt() || value->isInt64()))
        return std::nullopt;
    // Out-of-range integers are clamped, not refused: 5000000000 with a maximum of 100 gives 100.
    // Going through double loses no digit that matters, since each int is exact as a double.
    return clampToInt (static_cast<double> (*value), minimum, maximum);
}

std::optional<juce::String> readOptionalName (const juce::var& payload, const char* field,
                                              bool (*isKnown) (const juce::String&), const char* kind)
{
    auto text = readOptionalString (payload, field);

    // The check runs only on text that was read, so an absent field stays silent and a non-string
    // one has had its warning.
    if (text && ! isKnown (*text))
    {
        warnOptional (field, juce::String ("is not a known ") + kind + " ('" + clientText (*text) + "')");
        return std::nullopt;
    }

    return text;
}

int readColourIndex (const juce::var& payload)
{
    // -1 is the answer for an absent or non-integer field, and also the lower bound, so -7 gives
    // -1 as well. Callers therefore never see another negative index.
    return readLenientInteger (payload, "colorIndex", -1, std::numeric_limits<int>::max()).value_or (-1);
}

juce::String payloadFieldText (const juce::var& payload, const char* field)
{
    // Absent and null fields both end as empty text here, unlike in the readers above that tell
    // them apart.
    const auto value = payload.getProperty (field, juce::var());
    if (value.isBool())
        return static_cast<bool> (value) ? "1" : "0";
    return value.isVoid() || value.isUndefined() ? juce::String() : clientText (value.toString());
}

// Brings a double into an int range whose bounds are both allowed, dropping the fraction towards
// zero: within 0 to 10, 2.9 gives 2, 12.5 gives 10, and NaN gives 0. The minimum must not exceed
// the maximum.
int clampToInt (double value, int minimum, int maximum) noexcept
{
    jassert (minimum <= maximum);

    // Written so that NaN fails the first comparison; both bounds are exact as
    // doubles, and inside them the cast is defined.
    if (! (value > static_cast<double> (minimum)))
        return minimum;

    if (value >= static_cast<double> (maximum))
        return maximum;

    return static_cast<int> (value);
}

} // namespace quorvalen
