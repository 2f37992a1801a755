#pragma once

#include "scratch/ScratchBackingJob.h"

namespace quorvalen
{
struct ScratchBackingRequest;
struct Services;

/** What a "SCRATCH_BACKING_PREPARE" needs of the document, prepared a slice
    at a time (startScratchBackingRender drives it).

    Within this call, as the request finds them: the window's start (0, or
    the transport's position for the playhead anchor), the render rate (the
    device's, so the backing plays unresampled; the project's without a
    device) and a reading copy of the document in which the requested tracks
    keep only the clips that sound from the start on (up to its end when
    durationSec is set: ProjectState::makeReadingCopyOfWindow), so what a
    backing costs follows what it plays.

    Then, a track or a clip per step, the copy's mixdown snapshot says which
    tracks sound (audible, with clips); of those the
    requested ones are kept (in document order, each once), and the copy
    keeps only them, dry (ProjectState::keepTracksDry). The window lasts
    durationSec, or with 0 up to the last clip of the kept tracks (0 when
    the start is past it); the line "backing prepare session=… tracks=…
    startMs=… durationMs=…" says so. Then the arrangement
    (OfflineArrangementBuild), its clips braking and spinning back with the
    engine's start-up stops, whatever the live settings are now (the
    arrangement's clip player is its own). Its files' headers are read on
    the pool alone: a slice that reaches a file the pool has not read ends
    early, however long the pool takes. Thread: message. */
ScratchBackingPreparation prepareScratchBacking (Services& services, const ScratchBackingRequest& request);

} // namespace quorvalen
