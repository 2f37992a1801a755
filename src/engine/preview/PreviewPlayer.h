#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** Owns the preview: one audio file auditioned outside the arrangement, with
    its own transport, loop and metronome. Its source will register with the
    output mixer beside the master clock, so it plays through the master volume
    and the limiter but not through the bus graph; until that source exists it
    registers nothing.

    Thread: message. */
class PreviewPlayer
{
public:
    PreviewPlayer();
    ~PreviewPlayer();

    JUCE_DECLARE_NON_COPYABLE (PreviewPlayer)
};

} // namespace quorvalen
