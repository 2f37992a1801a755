#pragma once

#include "core/Routes.h"

namespace quorvalen
{

// Record sessions and latency calibration.
RouteFamily recordRoutes();

/** "RECORD_RECORDING_COMMIT" {itemId, recordingId, name?, destination?, clipId?, trackId?, …}:
    the take in review kept in the library (and, to the timeline, as a clip). */
void handleRecordRecordingCommit (const Request& request);

} // namespace quorvalen
