// The WAVEFORM family: peaks for a timeline clip and for the clip editor.
// Both read the item's decoded copy when there is one and queue its decode
// when there is none, so the peaks of a compressed source soon come from the
// same samples playback reads. Answers come later, from the peaks job.
#include "library/LibraryRoutes.h"

#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "library/DecodePrefetch.h"
#include "library/PeaksRequests.h"
#include "library/PlaybackFile.h"
#include "project/ProjectState.h"

namespace quorvalen
{
namespace
{
// A clip on the timeline is drawn at this rate; the editor zooms in further.
constexpr int minEditorPeaksPerSecond = timelinePeaksPerSecond;
constexpr int maxEditorPeaksPerSecond = 20000;

/** The decoded copy of the item's file when there is one; without one the
    file itself is read, and its copy is queued for the next request. */
juce::File fileToReadFor (const juce::String& itemPath, Services& services)
{
    const auto playbackPath = resolvePlaybackFile (itemPath, services.project, services.decodedCache);
    if (playbackPath == itemPath)
        prefetchDecodedAudio (itemPath, services.engine.getFormatManager(), services.project, services.pool,
                              services.decodedCache);
    return juce::File (playbackPath);
}

void requestPeaks (const Request& request, const PeaksWaiter& waiter, const juce::String& itemPath, int peaksPerSecond)
{
    auto& services = request.services;
    const auto file = fileToReadFor (itemPath, services);
    requestWaveformPeaks (waiter, file, peaksPerSecond,
                          { services.engine.getFormatManager(), services.peaksCache, services.peaksRequests,
                            request.replies, services.pool });
}

void handleWaveformRequest (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto& clipId = request.id;
    auto& project = request.services.project;
    if (project.getClipTrackId (clipId).isEmpty())
    {
        logMessage (logWarn, "bridge", "WAVEFORM_REQUEST for unknown clipId " + clientText (clipId));
        return;
    }

    const auto itemPath = project.getClipFilePath (clipId);
    if (itemPath.isEmpty())
        return;

    requestPeaks (request, { PeaksWaiterKind::clip, clipId }, itemPath, timelinePeaksPerSecond);
}

void handleClipEditorPeaksRequest (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto& itemId = request.id;
    // Absent reads as 0 and lands on the minimum with every other rate below it.
    const auto requested = readOptionalNumber (request.payload, "peaksPerSecond").value_or (0.0);
    const auto peaksPerSecond = clampToInt (requested, minEditorPeaksPerSecond, maxEditorPeaksPerSecond);

    const auto itemPath = request.services.project.getLibraryItemFilePath (itemId);
    if (itemPath.isEmpty())
        return;  // an unknown item or one without a file: nothing to draw

    requestPeaks (request, { PeaksWaiterKind::editor, itemId }, itemPath, peaksPerSecond);
}

constexpr Route routes[] = {
    Route { "WAVEFORM_REQUEST", handleWaveformRequest }
        .withId ("clipId").logging (logDebug, "recv WAVEFORM_REQUEST clipId={clipId}"),
    Route { "CLIP_EDITOR_PEAKS_REQUEST", handleClipEditorPeaksRequest }
        .withId ("libraryItemId").logging (logDebug, "recv CLIP_EDITOR_PEAKS_REQUEST libId={libraryItemId} ppS={peaksPerSecond}"),
};
} // namespace

RouteFamily waveformRoutes()
{
    return makeRouteFamily ("WAVEFORM", routes);
}

} // namespace quorvalen
