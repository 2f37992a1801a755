#pragma once

#include <string>
#include <string_view>

namespace quorvalen
{

/** Escapes JSON does not define, as JUCE's writer made them: U+0007 as "\a",
    and a surrogate code point a string held as a lone "\uD800" escape.
    Strict readers (the frontend's, RapidJSON) refuse both; project files
    written before they were mended may hold them. Thread: any. */

/** True when the text holds "\a" or an escaped surrogate without its
    other half. */
bool hasNonStandardJsonEscape (std::string_view json) noexcept;

/** The text with every "\a" escape written as "\u0007" and every lone
    surrogate escape as "\uFFFD"; an escaped backslash followed by an "a"
    is left alone. */
std::string withStandardJsonEscapes (std::string_view json);

} // namespace quorvalen
