#pragma once

#include "scratch/ScratchBackingJob.h"

namespace quorvalen
{
struct ScratchBackingRequest;
struct Services;

/** Reads the document once, into a reading copy: its mixdown snapshot says
    which tracks sound (audible, with clips); of those
    the requested ones are kept (in document order, each once), and the copy
    keeps only them, dry (ProjectState::keepTracksDry), for an arrangement
    written at the device's rate (the project's without a device), so the
    backing plays unresampled. Its clips brake and spin back with the
    engine's start-up stops, whatever the live settings are now (the
    arrangement's clip player is its own). The window starts at 0, or at
    the transport's position for the playhead anchor; it lasts durationSec,
    or with 0 up to the last clip of the kept tracks (0 when the start is
    past it).
    Thread: message. */
ScratchBackingInput prepareScratchBacking (Services& services, const ScratchBackingRequest& request);

} // namespace quorvalen
