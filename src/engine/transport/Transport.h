#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** Owns the arrangement's transport: play, pause, stop, seek, scrub and the
    timeline loop, which it will drive by writing the master clock's position,
    gate and scrub requests. The clock itself renders inside the engine's
    output chain, so the transport adds no source of its own.

    Thread: message. */
class Transport
{
public:
    Transport();
    ~Transport();

    JUCE_DECLARE_NON_COPYABLE (Transport)
};

} // namespace quorvalen
