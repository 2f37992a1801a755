#pragma once

#include <juce_core/juce_core.h>
#include <optional>

namespace quorvalen
{

/*  Every handler reads its payload fields through these, so malformed input is
    refused the same way everywhere: the reader logs WARN under "bridge" and
    returns nothing, and the handler returns without a reply.

    A field is absent when the payload is not an object or lacks the property;
    a property holding JSON null is present (and of the wrong kind).
    Required readers warn on absence; optional readers return nothing silently
    on absence and warn only when the field is present with the wrong kind.
    Numbers are accepted as 32-bit, 64-bit or floating point and returned as
    double. None of them throws.

    Thread: any (pure apart from the log line; handlers call them on the message thread). */

/** A string, the empty string included. */
std::optional<juce::String> readRequiredString (const juce::var& payload, const char* field);

/** A non-empty string, untrimmed: the reader of ids. A missing or non-string
    field and an empty one log different warnings, never both. */
std::optional<juce::String> readRequiredNonEmptyString (const juce::var& payload, const char* field);

/** Any JSON number, as double. */
std::optional<double> readRequiredNumber (const juce::var& payload, const char* field);

/** An array of non-empty strings; duplicates (case-sensitive) keep their first
    position. One empty or non-string item refuses the whole array. An empty
    array gives an empty list. */
std::optional<juce::StringArray> readRequiredStringArray (const juce::var& payload, const char* field);

std::optional<juce::String> readOptionalString (const juce::var& payload, const char* field);

/** Only JSON true and false; 1 and "true" are refused. */
std::optional<bool> readOptionalBool (const juce::var& payload, const char* field);

std::optional<double> readOptionalNumber (const juce::var& payload, const char* field);

/** Settings requests take what is usable and let the rest fall back to a
    default without a word: these give the value when the field holds the
    right JSON type, and nothing (never a warning) otherwise. */
std::optional<juce::String> readLenientString (const juce::var& payload, const char* field);
std::optional<bool> readLenientBool (const juce::var& payload, const char* field);
std::optional<double> readLenientNumber (const juce::var& payload, const char* field);
/** Only an integer JSON value (2.0 and "2" are not), clamped to [minimum, maximum]. */
std::optional<int> readLenientInteger (const juce::var& payload, const char* field, int minimum, int maximum);

/** Remote-control switches and numbers that take any JSON value and convert
    it the way juce::var does, never warning: absent or null is false or 0;
    the text "true", "yes" (any case) or one starting with a non-zero integer
    is true, as is any object or array; text is read as the number it starts
    with (none: 0). A number that comes out as no finite value is 0. */
bool readConvertedBool (const juce::var& payload, const char* field);
double readConvertedNumber (const juce::var& payload, const char* field);

/** An optional string that must be one of a fixed set of names, returned as
    read; any other string warns "is not a known <kind>" and counts as absent. */
std::optional<juce::String> readOptionalName (const juce::var& payload, const char* field,
                                              bool (*isKnown) (const juce::String&), const char* kind);

/** "colorIndex" of a track or clip request: only an integer JSON value is a
    colour; anything else (a fraction, a string, absence) or a negative one is
    -1, no colour. Never warns. */
int readColourIndex (const juce::var& payload);

/** A payload field as text for "recv" log lines: empty when absent, 1 or 0 for
    a boolean, cut like any client text. */
juce::String payloadFieldText (const juce::var& payload, const char* field);

/** The value truncated toward zero like a cast, but clamped to
    [minimum, maximum] in floating point first: casting an out-of-range double,
    an infinity or NaN to int is undefined behaviour, and client numbers can be
    any of these. NaN gives the minimum, so a value that is no number at all
    lands on one fixed end. Requires minimum <= maximum. Thread: any. */
int clampToInt (double value, int minimum, int maximum) noexcept;

} // namespace quorvalen
