#pragma once

#include <juce_core/juce_core.h>
#include <string>
#include <string_view>

namespace quorvalen
{

/** JSON text that any parser reads. JUCE's writer escapes U+0007 as "\a",
    which JSON does not have (a frame or a project file holding one is
    refused by strict readers, the frontend's among them), and writes a
    surrogate code point a string holds as a lone "\uD800" escape, which
    strict readers refuse as well; every other control character it writes
    as "\u00XX". Thread: any. */

/** True when the text holds "\a" or an escaped surrogate without its
    other half. */
bool hasNonStandardJsonEscape (std::string_view json) noexcept;

/** The text with every "\a" escape written as "\u0007" and every lone
    surrogate escape as "\uFFFD"; an escaped backslash followed by an "a"
    is left alone. */
std::string withStandardJsonEscapes (std::string_view json);

/** juce::JSON::toString, then the escapes made standard. */
juce::String toStandardJson (const juce::var& value, bool allOnOneLine, int maximumDecimalPlaces);

} // namespace quorvalen
