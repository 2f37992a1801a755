#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** Parses JSON from outside the process (frames, project files). JUCE's parser
    and the var destructor recurse once per nesting level, so text nested deeper
    than `maximumNesting` is refused before it is parsed: a small hostile
    document must not be able to exhaust the stack. */
juce::Result parseJsonBounded (const juce::String& text, juce::var& result, int maximumNesting);

} // namespace quorvalen
