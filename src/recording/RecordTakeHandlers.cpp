// "RECORD_RECORDING_COMMIT": the take in review kept as a library item
// marked as a recording, in music mode with its tempo and beat grid, and
// with the destination "timeline" placed as a clip where it was recorded.
#include "recording/RecordRoutes.h"

#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/Replies.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "library/ClipPlacing.h"
#include "library/ManualTempo.h"
#include "library/NewFilePeaks.h"
#include "project/JobCompletion.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectState.h"
#include "recording/RecordSessionMessages.h"
#include "recording/RecordingSessionController.h"
#include "recording/TakeChannels.h"

namespace quorvalen
{
namespace
{
constexpr const char* tag = "recording";
constexpr const char* commitUndoLabel = "Add recording";

/** One library item (and maybe one clip) a commit makes. */
struct CommitItem
{
    juce::String itemId, clipId, name;
    TakeVersion form;
    bool secondChannel = false;  // the right side of a split: its clip goes to a track of its own
};

juce::File siblingOf (const juce::File& file, const juce::String& suffix)
{
    return file.getSiblingFile (file.getFileNameWithoutExtension() + suffix + ".wav");
}

TakeVersion formOf (const juce::File& file, int channelCount, const TakePeaksSummary& peaks)
{
    return { file.getFullPathName(), channelCount, peaks.cachePath, peaks.peakCount, peaks.laneCount, peaks.peaksPerSecond };
}

/** The two channel items of a stereo take: each side as a mono file, or
    (splitAsStereo) copied onto both sides of a 2-channel file. Leaves no file
    behind when any step fails. */
bool splitRecordedTake (std::vector<CommitItem>& items, const RecordedTake& take, const juce::String& name,
                        const Request& request)
{
    auto& formats = request.services.engine.getFormatManager();
    const bool asStereo = readConvertedBool (request.payload, "splitAsStereo");
    const juce::File file (take.form.filePath);
    juce::Array<juce::File> created;
    const auto giveUp = [&] (const char* warning)
    {
        logMessage (logWarn, tag, warning);
        for (const auto& made : created)
            made.deleteFile();
        items.clear();
        return false;
    };

    auto left = siblingOf (file, asStereo ? " (left mono)" : " (left)");
    auto right = siblingOf (file, asStereo ? " (right mono)" : " (right)");
    created.add (left);
    created.add (right);
    if (! splitStereoFile (file, left, right, formats))
        return giveUp ("could not split the take into separate channels");
    if (asStereo)
    {
        const auto leftBoth = siblingOf (file, " (left)"), rightBoth = siblingOf (file, " (right)");
        created.add (leftBoth);
        created.add (rightBoth);
        if (! duplicateTakeToStereo (left, leftBoth, formats) || ! duplicateTakeToStereo (right, rightBoth, formats))
            return giveUp ("could not put the split channels back across both sides");
        left.deleteFile();
        right.deleteFile();
        left = leftBoth;
        right = rightBoth;
    }

    const auto& p = request.payload;
    const juce::String itemIds[] = { readRequiredNonEmptyString (p, "itemId").value_or (juce::String()),
                                     readOptionalString (p, "secondItemId").value_or (juce::Uuid().toDashedString()) };
    const juce::String clipIds[] = { readOptionalString (p, "clipId").value_or (juce::Uuid().toDashedString()),
                                     readOptionalString (p, "secondClipId").value_or (juce::Uuid().toDashedString()) };
    const juce::File sides[] = { left, right };
    const auto makePeaks = newFilePeaksMaker (request.services);
    for (int i = 0; i < 2; ++i)
    {
        const auto peaks = makePeaks (sides[i]);
        if (! peaks)
            return giveUp ("a split channel has no waveform; keeping the take whole");
        items.push_back ({ itemIds[i], clipIds[i], name + (i == 0 ? " (Left)" : " (Right)"),
                           formOf (sides[i], asStereo ? 2 : 1, *peaks), i == 1 });
    }
    return true;
}

void broadcastSaveFailed (Replies& replies, const juce::String& itemId, const juce::String& error)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("itemId", itemId);
    payload->setProperty ("ok", false);
    payload->setProperty ("error", error);
    replies.broadcast ("SAMPLE_SAVED", juce::var (payload));
}

juce::var sampleSavedPayload (const CommitItem& item, const RecordedTake& take)
{
    const juce::File file (item.form.filePath);
    auto* p = new juce::DynamicObject();
    p->setProperty ("itemId", item.itemId);
    p->setProperty ("ok", true);
    p->setProperty ("filePath", item.form.filePath);
    p->setProperty ("fileName", file.getFileName());
    p->setProperty ("name", item.name);
    p->setProperty ("durationMs", take.durationMs);
    p->setProperty ("sampleRate", take.sampleRate);
    p->setProperty ("channelCount", item.form.channelCount);
    p->setProperty ("cachePath", item.form.cachePath);
    p->setProperty ("peakCount", item.form.peakCount);
    p->setProperty ("laneCount", item.form.laneCount);
    p->setProperty ("peaksPerSecond", item.form.peaksPerSecond);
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

void addTakeToLibrary (const Request& request, const CommitItem& item, const RecordedTake& take)
{
    auto& project = request.services.project;
    const auto& itemId = item.itemId;
    const juce::File file (item.form.filePath);
    LibraryItemRecord record;
    record.itemId = itemId;
    record.filePath = item.form.filePath;
    record.fileName = file.getFileName();
    record.durationMs = take.durationMs;
    record.sampleRateHz = (int) take.sampleRate;
    record.channelCount = item.form.channelCount;
    record.playbackFilePath = item.form.filePath;
    record.kind = "sample";
    record.displayName = item.name;
    project.upsertLibraryItem (record);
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
juce::String trackForTake (ProjectState& project, const juce::String& requestedTrackId, bool mayUseSelected)
{
    if (requestedTrackId.isNotEmpty() && project.hasTrack (requestedTrackId))
        return requestedTrackId;
    const auto selected = project.getViewSelectedTrack();
    if (mayUseSelected && selected.isNotEmpty() && project.hasTrack (selected) && project.getTrackClipIds (selected).isEmpty())
        return selected;
    const auto trackId = juce::Uuid().toDashedString();
    project.addTrack (trackId, -1);
    return trackId;
}

/** The take's clip where it was recorded, through the path "CLIP_ADD" takes. */
void placeTakeOnTimeline (const Request& request, const CommitItem& item, const juce::String& trackId,
                          const RecordedTake& take)
{
    ClipOnTrack clip;
    clip.trackId = trackId;
    clip.clipId = item.clipId;
    clip.libraryItemId = item.itemId;
    clip.positionMs = std::max (0.0, take.anchorMs - take.preRollMs);
    clip.durationMs = take.durationMs;
    placeClipOnTrack (request.services, request.replies, clip);
}

/** Every item of the commit into the library and, to the timeline, onto a
    track; then the whole project for the frontend. Thread: message. */
bool addCommittedItems (const Request& request, const std::vector<CommitItem>& items, const RecordedTake& take,
                        bool toTimeline)
{
    auto& project = request.services.project;
    auto requestedTrackId = readOptionalString (request.payload, "trackId").value_or (juce::String());
    for (const auto& item : items)
    {
        addTakeToLibrary (request, item, take);
        request.replies.broadcast ("SAMPLE_SAVED", sampleSavedPayload (item, take));
        if (! toTimeline)
            continue;
        const auto trackId = trackForTake (project, item.secondChannel ? juce::String() : requestedTrackId, ! item.secondChannel);
        requestedTrackId.clear();  // a later item never reuses the requested track
        placeTakeOnTimeline (request, item, trackId, take);
    }

    request.replies.broadcast ("PROJECT_STATE", buildProjectStatePayload (request.services.currentProjectPath, project,
                                                                          ProjectStateKind::update));
    return true;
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
    if (! juce::File (inReview->form.filePath).existsAsFile())
    {
        recorder.releaseReviewedTake();
        return broadcastSaveFailed (request.replies, *itemId, "The recording file has gone");
    }

    const auto take = *inReview;
    const auto requestedName = readOptionalString (request.payload, "name").value_or (juce::String());
    const auto name = requestedName.isNotEmpty() ? requestedName : take.suggestedName;
    const auto destination = readOptionalString (request.payload, "destination").value_or (juce::String());
    const bool toTimeline = destination == "timeline";
    const bool split = readConvertedBool (request.payload, "splitChannels") && take.form.channelCount == 2;

    std::vector<CommitItem> items;
    if (split && ! splitRecordedTake (items, take, name, request))
        return broadcastSaveFailed (request.replies, *itemId, "The recording could not be split into separate channels");
    if (! split)
        items.push_back ({ *itemId, readOptionalString (request.payload, "clipId").value_or (juce::Uuid().toDashedString()), name,
                           take.form, false });

    // The form not committed goes; split files replace the take's own.
    if (take.alternate)
        juce::File (take.alternate->filePath).deleteFile();
    if (split)
        juce::File (take.form.filePath).deleteFile();

    // One step of its own (or the open group's): undo takes the whole commit back.
    completeJobEdit (request.services.project, request.replies, commitUndoLabel,
                     [&] { return addCommittedItems (request, items, take, toTimeline); });
    logMessage (logInfo, tag, "recording committed item=" + *itemId + " destination=" + (toTimeline ? "timeline" : "library")
                                  + (split ? " split=2" : ""));
    recorder.releaseReviewedTake();  // its file belongs to the library now
    recorder.returnToIdle (recorder.currentSessionId());
    broadcastRecordSessionState (request.replies, recorder);
}

void handleRecordRecordingSetStereo (const Request& request)
{
    const auto recordingId = readOptionalString (request.payload, "recordingId").value_or (juce::String());
    const bool enabled = readConvertedBool (request.payload, "enabled");
    auto& recorder = request.services.recorder;
    const auto& inReview = recorder.getReviewedTake();
    if (! inReview || (recordingId.isNotEmpty() && recordingId != inReview->recordingId))
        return;
    if (enabled == inReview->stereoDuplicated || (enabled && inReview->form.channelCount != 1))
        return;

    auto take = *inReview;
    if (take.alternate)
    {
        std::swap (take.form, *take.alternate);
    }
    else
    {
        const juce::File mono (take.form.filePath);
        const auto stereo = siblingOf (mono, " (stereo)");
        if (! duplicateTakeToStereo (mono, stereo, request.services.engine.getFormatManager()))
            return logMessage (logWarn, tag, "could not duplicate the take to stereo");
        const auto peaks = newFilePeaksMaker (request.services) (stereo);
        if (! peaks)
        {
            stereo.deleteFile();
            return logMessage (logWarn, tag, "stereo duplicate has no waveform; keeping the mono take");
        }
        take.alternate = take.form;
        take.form = formOf (stereo, 2, *peaks);
    }
    take.stereoDuplicated = enabled;
    logMessage (logInfo, tag, juce::String ("take now ") + (take.stereoDuplicated ? "stereo" : "mono") + " for " + take.recordingId);
    recorder.replaceReviewedTake (take);
    request.replies.broadcast ("RECORD_RECORDING_READY", buildRecordingReadyPayload (take));
}

} // namespace quorvalen
