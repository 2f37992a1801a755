#pragma once

#include <juce_core/juce_core.h>
#include <string>

namespace quorvalen
{

/** How written JSON is laid out: frames and trace lines on one line
    ({"a": 1, "b": [2, 3]}), project files indented by two spaces with CR LF
    line ends. */
enum class JsonLayout
{
    oneLine,
    indented,
};

/** Writes a var as JSON in the layout JUCE's writer gives, with only the
    escapes JSON defines: every character outside printable ASCII as a
    lowercase "\uXXXX" (pairs above U+FFFF), ill-formed UTF-8 and lone
    surrogates as "\uFFFD". Integers are written as integers; a finite double
    in the fewest digits that read back to the same value, with ".0" after
    an integral one so it reads back as a double; non-finite doubles,
    undefined and anything JSON cannot hold as null. Properties keep their
    order. Thread: any. */
void appendJson (std::string& out, const juce::var& value, JsonLayout layout);

std::string toJson (const juce::var& value, JsonLayout layout);

} // namespace quorvalen
