// "CLIP_ADD": a library item placed on a track as a new clip. The one request
// that reaches every layer: the track is made when missing, the item's file is
// chosen for playback (its decoded copy when there is one), the clip is opened
// in the engine and recorded in the document through the request's undo step,
// the frontend hears the answer, and the work a new clip needs starts in the
// background (waveform peaks, tempo detection, a first project tempo).
//
// A clip id the document holds already is refused before the engine is
// touched: opening a clip under an id the engine plays would replace that
// clip, and the refusal must leave it playing its own source.
#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/Replies.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "engine/clips/ClipPlayer.h"
#include "library/DecodePrefetch.h"
#include "library/PeaksRequests.h"
#include "library/PlaybackFile.h"
#include "library/TempoApply.h"
#include "library/TempoDetectionJobs.h"
#include "project/BeatRepeatSync.h"
#include "project/ProjectRoutes.h"
#include "project/ProjectState.h"

#include <cmath>
#include <limits>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "bridge";
constexpr const char* unknownItemError = "Unknown library item";
constexpr const char* duplicateClipError = "duplicate clipId or unknown trackId";

/** Where and how much of the source the clip plays, and its colour, as the
    request gives them. Absent or non-numeric fields read as defaults without a
    warning; a number that is not finite (1e999 parses as infinity) counts as
    absent, since the document could not be saved with it. */
struct ClipPlacement
{
    double positionMs = 0.0;  // never negative
    double inMs = 0.0;        // may be negative: the region starts before the file
    double durationMs = 0.0;  // 0: the whole source
    int colorIndex = -1;      // -1: no colour

    static ClipPlacement read (const juce::var& payload)
    {
        const auto finite = [&payload] (const char* field)
        {
            const auto value = readLenientNumber (payload, field).value_or (0.0);
            return std::isfinite (value) ? value : 0.0;
        };

        ClipPlacement placement;
        placement.positionMs = std::max (finite ("positionMs"), 0.0);
        placement.inMs = finite ("inMs");
        placement.durationMs = std::max (finite ("durationMs"), 0.0);
        placement.colorIndex = readColourIndex (payload);
        return placement;
    }
};

/** Only the boolean false declines the clip's waveform. */
bool wantsWaveform (const juce::var& payload)
{
    return readLenientBool (payload, "requestWaveform").value_or (true);
}

void broadcastReply (Replies& replies, const juce::String& trackId, const juce::String& clipId,
                     const juce::String& libraryItemId, const juce::String& error)
{
    const bool ok = error.isEmpty();
    auto* reply = new juce::DynamicObject();
    reply->setProperty ("trackId", trackId);
    reply->setProperty ("clipId", clipId);
    reply->setProperty ("libraryItemId", libraryItemId);
    reply->setProperty ("ok", ok);
    if (! ok)
        reply->setProperty ("error", error);
    replies.broadcast (ok ? "CLIP_ADDED" : "CLIP_ADD_FAILED", juce::var (reply));
}

/** Opens the clip in the engine and records it in the document; empty when
    both did, else why not, with the engine as it was before. */
juce::String placeClip (Services& services, const juce::String& trackId, const juce::String& clipId,
                        const juce::String& libraryItemId, const juce::String& playFile, ClipPlacement placement)
{
    auto& project = services.project;
    if (project.findClip (clipId).isValid())
        return duplicateClipError;

    // A relative path names no file here (and juce::File refuses to hold one).
    if (! juce::File::isAbsolutePath (playFile))
        return "not an absolute path: " + clientText (playFile);

    juce::String error;
    const auto gain = project.getEffectiveTrackGain (trackId);
    if (! services.clips.addClip (trackId, clipId, juce::File (playFile), placement.positionMs, placement.inMs,
                                  placement.durationMs, gain, &error))
        return error;

    if (! (placement.durationMs > 0.0))
        placement.durationMs = services.clips.getClipSourceLengthMs (clipId);

    if (! project.addClip (trackId, clipId, libraryItemId, placement.positionMs, placement.durationMs, placement.inMs,
                           placement.colorIndex))
    {
        // The document held no clip of this id (checked above), so the engine
        // clip is the one just opened.
        services.clips.removeClip (clipId);
        return duplicateClipError;
    }
    return {};
}

/** What a new clip needs once it is in place: its waveform, its item's tempo
    and, for a project's first clip, the project tempo. */
void startClipBackgroundWork (const Request& request, const juce::String& clipId, const juce::String& libraryItemId,
                              const juce::String& itemPath, const juce::String& playFile)
{
    auto& services = request.services;
    auto& engine = services.engine;
    auto& project = services.project;

    if (wantsWaveform (request.payload))
        requestWaveformPeaks ({ PeaksWaiterKind::clip, clipId }, juce::File (playFile), timelinePeaksPerSecond,
                              { engine.getFormatManager(), services.peaksCache, services.peaksRequests, request.replies,
                                services.pool });

    startTempoDetection (itemPath, { { project, engine, services.clips, request.replies, services.tempoJobs },
                                     services.pool,
                                     services.decodedCache,
                                     engine.getFormatManager() });

    const bool seeded = seedProjectBpmFromItem (libraryItemId, project, request.replies);
    engine.setBpm (project.getBpm());
    // Beat-repeat regions are measured in beats: a new tempo moves their spans.
    if (seeded)
        syncBeatRepeatsToEngine (engine, project);
}
} // namespace

void handleClipAdd (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto& payload = request.payload;

    // All three are read, so each missing one is named in the log.
    const auto trackId = readRequiredNonEmptyString (payload, "trackId").value_or (juce::String());
    const auto clipId = readRequiredNonEmptyString (payload, "clipId").value_or (juce::String());
    const auto libraryItemId = readRequiredNonEmptyString (payload, "libraryItemId").value_or (juce::String());
    if (trackId.isEmpty() || clipId.isEmpty() || libraryItemId.isEmpty())
        return logMessage (logWarn, logTag, "CLIP_ADD missing trackId / clipId / libraryItemId");

    auto& services = request.services;
    auto& project = services.project;
    const auto itemPath = project.getLibraryItemFilePath (libraryItemId);
    if (itemPath.isEmpty())
    {
        logMessage (logWarn, logTag, "CLIP_ADD libraryItemId=" + clientText (libraryItemId) + " has no filePath in library");
        return broadcastReply (request.replies, trackId, clipId, libraryItemId, unknownItemError);
    }

    const auto placement = ClipPlacement::read (payload);
    project.addTrack (trackId, -1);

    const auto playFile = resolvePlaybackFile (itemPath, project, services.decodedCache);
    if (playFile == itemPath)
        prefetchDecodedAudio (itemPath, services.engine.getFormatManager(), project, services.pool, services.decodedCache);

    const auto error = placeClip (services, trackId, clipId, libraryItemId, playFile, placement);
    broadcastReply (request.replies, trackId, clipId, libraryItemId, error);
    if (error.isEmpty())
        startClipBackgroundWork (request, clipId, libraryItemId, itemPath, playFile);
}

} // namespace quorvalen
