#pragma once

#include "core/Routes.h"
#include "recording/TakeFinaliseJob.h"

namespace quorvalen
{

// Record sessions and latency calibration.
RouteFamily recordRoutes();

/** "RECORD_RECORDING_COMMIT" {itemId, recordingId, name?, destination?, clipId?, trackId?, …}:
    the take in review kept in the library (and, to the timeline, as a clip). */
void handleRecordRecordingCommit (const Request& request);

/** "RECORD_RECORDING_SET_STEREO" {recordingId?, enabled}: a mono take in
    review switched to its 2-channel copy (made once) or back. */
void handleRecordRecordingSetStereo (const Request& request);

} // namespace quorvalen
