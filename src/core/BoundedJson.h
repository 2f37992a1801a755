#pragma once

#include <juce_core/juce_core.h>
#include <string_view>

namespace quorvalen
{

/** Parses JSON from outside the process (frames, project files) into a var.
    The reader keeps its own stack on the heap, so no input can exhaust the
    thread's stack; text nested deeper than `maximumNesting` is refused with
    "Nesting deeper than N levels" (the var destructor recurses once per
    level, so the limit also bounds tearing the result down).

    The document must be one object or array (blank text gives a void var and
    success); numbers become int, int64 or double as JUCE's own reader made
    them; strings are valid UTF-8 afterwards: an invalid byte sequence or an
    escaped lone surrogate becomes U+FFFD, and JUCE's "\a" reads as U+0007.
    U+0000 becomes U+FFFD too, since a juce::String would end there.
    An empty property name is refused; a repeated one keeps its first place
    and takes its last value. Time and memory grow about in proportion to
    the text, however many names an object has.
    Thread: any. */
juce::Result parseJsonBounded (std::string_view utf8, juce::var& result, int maximumNesting);

juce::Result parseJsonBounded (const juce::String& text, juce::var& result, int maximumNesting);

} // namespace quorvalen
