// "CLIP_ADD": a library item placed on a track as a new clip. The request's
// fields are read here; placeClipOnTrack (library/ClipPlacing.h) does the
// placing, shared with the take commit, in the undo step the dispatcher opened.
#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/Services.h"
#include "library/ClipPlacing.h"
#include "project/DocumentLimits.h"
#include "project/ProjectRoutes.h"

#include <algorithm>
#include <cmath>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "bridge";

/** Where and how much of the source the clip plays, and its colour, as the
    request gives them. Absent or non-numeric fields read as defaults without a
    warning; a number that is not finite (1e999 parses as infinity) counts as
    absent, since the document could not be saved with it; finite times are
    bounded as a load bounds them (DocumentLimits). Only the boolean
    false declines the clip's waveform. */
void readPlacement (const juce::var& payload, ClipOnTrack& clip)
{
    const auto finite = [&payload] (const char* field)
    {
        const auto value = readLenientNumber (payload, field).value_or (0.0);
        return std::isfinite (value) ? value : 0.0;
    };

    // Bounded as a load bounds the stored times: every sample count made
    // from them later (a stem's window, the engine's read) stays exact.
    clip.positionMs = std::clamp (finite ("positionMs"), 0.0, maxTimelineMs);
    clip.inMs = std::clamp (finite ("inMs"), -maxTimelineMs, maxTimelineMs);
    clip.durationMs = std::clamp (finite ("durationMs"), 0.0, maxTimelineMs);
    clip.colorIndex = readColourIndex (payload);
    clip.waveform = readLenientBool (payload, "requestWaveform").value_or (true) ? ClipWaveform::request : ClipWaveform::skip;
}
} // namespace

void handleClipAdd (const Request& request)
{
    const auto& payload = request.payload;

    // All three are read, so each missing one is named in the log.
    ClipOnTrack clip;
    clip.trackId = readRequiredNonEmptyString (payload, "trackId").value_or (juce::String());
    clip.clipId = readRequiredNonEmptyString (payload, "clipId").value_or (juce::String());
    clip.libraryItemId = readRequiredNonEmptyString (payload, "libraryItemId").value_or (juce::String());
    if (clip.trackId.isEmpty() || clip.clipId.isEmpty() || clip.libraryItemId.isEmpty())
        return logMessage (logWarn, logTag, "CLIP_ADD missing trackId / clipId / libraryItemId");

    readPlacement (payload, clip);
    placeClipOnTrack (request.services, request.replies, clip);
}

} // namespace quorvalen
