#pragma once

#include <juce_core/juce_core.h>
#include <functional>

namespace quorvalen
{
class Replies;

/** Runs one request's dispatch. An exception from it is logged, reported to
    every client as "ENGINE_ERROR" {message, context} and goes no further: one
    failing request never ends the backend. Edits made before the throw stay.
    Thread: message. */
void runRequestGuarded (Replies& replies, const juce::String& type, const std::function<void()>& dispatch);

} // namespace quorvalen
