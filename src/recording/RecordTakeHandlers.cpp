// "RECORD_RECORDING_COMMIT": the take in review kept as a library item
// marked as a recording, in music mode with its tempo and beat grid, and
// with the destination "timeline" placed as a clip where it was recorded.
#include "recording/RecordRoutes.h"

#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/Replies.h"
#include "core/Services.h"
#include "library/ManualTempo.h"
#include "project/EditHistory.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectRoutes.h"
#include "project/ProjectState.h"
#include "recording/RecordSessionMessages.h"
#include "recording/RecordingSessionController.h"

namespace quorvalen
{
namespace
{
constexpr const char* tag = "recording";

void broadcastSaveFailed (Replies& replies, const juce::String& itemId, const juce::String& error)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("itemId", itemId);
    payload->setProperty ("ok", false);
    payload->setProperty ("error", error);
    replies.broadcast ("SAMPLE_SAVED", juce::var (payload));
}

juce::var sampleSavedPayload (const juce::String& itemId, const juce::String& name, const RecordedTake& take)
{
    const juce::File file (take.filePath);
    auto* p = new juce::DynamicObject();
    p->setProperty ("itemId", itemId);
    p->setProperty ("ok", true);
    p->setProperty ("filePath", take.filePath);
    p->setProperty ("fileName", file.getFileName());
    p->setProperty ("name", name);
    p->setProperty ("durationMs", take.durationMs);
    p->setProperty ("sampleRate", take.sampleRate);
    p->setProperty ("channelCount", take.channelCount);
    p->setProperty ("cachePath", take.cachePath);
    p->setProperty ("peakCount", take.peakCount);
    p->setProperty ("laneCount", take.laneCount);
    p->setProperty ("peaksPerSecond", take.peaksPerSecond);
    p->setProperty ("audioType", take.musical ? "music" : "simple");
    if (take.musical)
    {
        p->setProperty ("bpm", take.bpm);
        p->setProperty ("beatAnchorSec", take.beatAnchorSec);
        if (take.musicalBeats)
            p->setProperty ("musicalBeats", *take.musicalBeats);
    }
    p->setProperty ("recordingOrigin", true);
    return juce::var (p);
}

void addTakeToLibrary (const Request& request, const juce::String& itemId, const juce::String& name, const RecordedTake& take)
{
    auto& project = request.services.project;
    const juce::File file (take.filePath);
    project.upsertLibraryItem (itemId, take.filePath, file.getFileName(), take.durationMs, (int) take.sampleRate,
                               take.channelCount, take.filePath, {}, "sample", name, {}, {}, -1.0, -1.0, -1, {});
    project.setLibraryItemAudioType (itemId, take.musical ? "music" : "simple");
    project.setLibraryItemRecordingOrigin (itemId, false);
    if (take.musical)
    {
        auto& services = request.services;
        applyManualTempo ({ project, services.engine, services.clips, request.replies, services.tempoJobs }, itemId, take.bpm,
                          take.beatAnchorSec, false);
        if (take.musicalBeats)
            project.setLibraryItemMusicalBeats (itemId, *take.musicalBeats);
    }
}

/** The requested track when it exists, else the selected track while it is
    still empty, else a new one. */
juce::String trackForTake (ProjectState& project, const juce::String& requestedTrackId)
{
    if (requestedTrackId.isNotEmpty() && project.hasTrack (requestedTrackId))
        return requestedTrackId;
    const auto selected = project.getViewSelectedTrack();
    if (selected.isNotEmpty() && project.hasTrack (selected) && project.getTrackClipIds (selected).isEmpty())
        return selected;
    const auto trackId = juce::Uuid().toDashedString();
    project.addTrack (trackId, -1);
    return trackId;
}

void placeTakeOnTimeline (const Request& request, const juce::String& itemId, const juce::String& clipId,
                          const juce::String& trackId, const RecordedTake& take)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("trackId", trackId);
    payload->setProperty ("clipId", clipId);
    payload->setProperty ("libraryItemId", itemId);
    payload->setProperty ("positionMs", std::max (0.0, take.anchorMs - take.preRollMs));
    payload->setProperty ("durationMs", take.durationMs);
    const juce::String type ("CLIP_ADD");
    const juce::var clipAdd (payload);
    handleClipAdd (Request { type, clipAdd, request.services, request.replies });
}
} // namespace

void handleRecordRecordingCommit (const Request& request)
{
    const auto itemId = readRequiredNonEmptyString (request.payload, "itemId");
    const auto recordingId = readRequiredNonEmptyString (request.payload, "recordingId");
    if (! itemId || ! recordingId)
        return;

    auto& recorder = request.services.recorder;
    const auto& inReview = recorder.getReviewedTake();
    if (! inReview || inReview->recordingId != *recordingId)
        return broadcastSaveFailed (request.replies, *itemId, "That recording is no longer available");
    if (! juce::File (inReview->filePath).existsAsFile())
    {
        recorder.releaseReviewedTake();
        return broadcastSaveFailed (request.replies, *itemId, "The recording file has gone");
    }

    const auto take = *inReview;
    const auto requestedName = readOptionalString (request.payload, "name").value_or (juce::String());
    const auto name = requestedName.isNotEmpty() ? requestedName : take.suggestedName;
    const auto destination = readOptionalString (request.payload, "destination").value_or (juce::String());
    const bool toTimeline = destination == "timeline";
    if (readConvertedBool (request.payload, "splitChannels") && take.channelCount == 2)
        return broadcastSaveFailed (request.replies, *itemId, "The recording could not be split into separate channels");

    // The form not committed goes.
    if (take.alternate)
        juce::File (take.alternate->filePath).deleteFile();

    auto& project = request.services.project;
    // One step of its own, whatever came before: undo takes the whole commit back.
    resetEditCoalescing();
    project.beginUndoTransaction ("Add recording");
    addTakeToLibrary (request, *itemId, name, take);
    request.replies.broadcast ("SAMPLE_SAVED", sampleSavedPayload (*itemId, name, take));
    if (toTimeline)
    {
        const auto clipId = readOptionalString (request.payload, "clipId").value_or (juce::Uuid().toDashedString());
        const auto trackId = trackForTake (project, readOptionalString (request.payload, "trackId").value_or (juce::String()));
        placeTakeOnTimeline (request, *itemId, clipId, trackId, take);
    }

    request.replies.broadcast ("PROJECT_STATE", buildProjectStatePayload (request.services.currentProjectPath, project,
                                                                          ProjectStateKind::update));
    broadcastEditUndoState (project, request.replies);
    logMessage (logInfo, tag, "recording committed item=" + *itemId + " destination=" + (toTimeline ? "timeline" : "library"));
    recorder.releaseReviewedTake();  // its file belongs to the library now
    recorder.returnToIdle (recorder.currentSessionId());
    broadcastRecordSessionState (request.replies, recorder);
}

} // namespace quorvalen
