// A library item placed on a track as a new clip: the one path "CLIP_ADD" and
// a committed take share. It reaches every layer: the document, the engine's
// clip player, the decoded-audio cache, and the background work a new clip
// starts.
#include "library/ClipPlacing.h"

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
#include "project/ProjectState.h"

#include <juce_events/juce_events.h>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "bridge";
constexpr const char* unknownItemError = "Unknown library item";
constexpr const char* duplicateClipError = "duplicate clipId or unknown trackId";

void broadcastReply (Replies& replies, const ClipOnTrack& clip, const juce::String& error)
{
    const bool ok = error.isEmpty();
    auto* reply = new juce::DynamicObject();
    reply->setProperty ("trackId", clip.trackId);
    reply->setProperty ("clipId", clip.clipId);
    reply->setProperty ("libraryItemId", clip.libraryItemId);
    reply->setProperty ("ok", ok);
    if (! ok)
        reply->setProperty ("error", error);
    replies.broadcast (ok ? "CLIP_ADDED" : "CLIP_ADD_FAILED", juce::var (reply));
}

/** Opens the clip in the engine and records it in the document; empty when
    both did, else why not, with the engine as it was before. */
juce::String openAndRecordClip (Services& services, const ClipOnTrack& clip, const juce::String& playFile)
{
    auto& project = services.project;
    if (project.findClip (clip.clipId).isValid())
        return duplicateClipError;

    // A relative path names no file here (and juce::File refuses to hold one).
    if (! juce::File::isAbsolutePath (playFile))
        return "not an absolute path: " + clientText (playFile);

    juce::String error;
    const auto gain = project.getEffectiveTrackGain (clip.trackId);
    if (! services.clips.addClip (clip.trackId, clip.clipId, juce::File (playFile), clip.positionMs, clip.inMs,
                                  clip.durationMs, gain, &error))
        return error;

    const auto durationMs = clip.durationMs > 0.0 ? clip.durationMs : services.clips.getClipSourceLengthMs (clip.clipId);
    if (! project.addClip (clip.trackId, clip.clipId, clip.libraryItemId, clip.positionMs, durationMs, clip.inMs,
                           clip.colorIndex))
    {
        // The document held no clip of this id (checked above), so the engine
        // clip is the one just opened.
        services.clips.removeClip (clip.clipId);
        return duplicateClipError;
    }
    return {};
}

/** What a new clip needs once it is in place: its waveform, its item's tempo
    and, for a project's first clip, the project tempo. */
void startClipBackgroundWork (Services& services, Replies& replies, const ClipOnTrack& clip, const juce::String& itemPath,
                              const juce::String& playFile)
{
    auto& engine = services.engine;
    auto& project = services.project;

    if (clip.waveform == ClipWaveform::request)
        requestWaveformPeaks ({ PeaksWaiterKind::clip, clip.clipId }, juce::File (playFile), timelinePeaksPerSecond,
                              { engine.getFormatManager(), services.peaksCache, services.peaksRequests, replies,
                                services.pool });

    startTempoDetection (itemPath, { { project, engine, services.clips, replies, services.tempoJobs },
                                     services.pool,
                                     services.decodedCache,
                                     engine.getFormatManager() });

    const bool seeded = seedProjectBpmFromItem (clip.libraryItemId, project, replies);
    engine.setBpm (project.getBpm());
    // Beat-repeat regions are measured in beats: a new tempo moves their spans.
    if (seeded)
        syncBeatRepeatsToEngine (engine, project);
}
} // namespace

juce::String placeClipOnTrack (Services& services, Replies& replies, const ClipOnTrack& clip)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& project = services.project;
    const auto itemPath = project.getLibraryItemFilePath (clip.libraryItemId);
    if (itemPath.isEmpty())
    {
        logMessage (logWarn, logTag, "CLIP_ADD libraryItemId=" + clientText (clip.libraryItemId) + " has no filePath in library");
        broadcastReply (replies, clip, unknownItemError);
        return unknownItemError;
    }

    project.addTrack (clip.trackId, -1);

    const auto playFile = resolvePlaybackFile (itemPath, project, services.decodedCache);
    if (playFile == itemPath)
        prefetchDecodedAudio (itemPath, services.engine.getFormatManager(), project, services.pool, services.decodedCache);

    const auto error = openAndRecordClip (services, clip, playFile);
    broadcastReply (replies, clip, error);
    if (error.isEmpty())
        startClipBackgroundWork (services, replies, clip, itemPath, playFile);
    return error;
}

} // namespace quorvalen
