// "RECORD_RECORDING_COMMIT": the take in review kept as a library item
// marked as a recording, in music mode with its tempo and beat grid, and
// with the destination "timeline" placed as a clip where it was recorded.
// "RECORD_RECORDING_SET_STEREO": a mono take switched to its 2-channel copy.
// The copies (a split, a stereo copy) run on the pool while the take is
// held; the answers follow once they are done, in the order asked.
#include "recording/RecordRoutes.h"

#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/PoolJob.h"
#include "core/Replies.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "library/ClipPlacing.h"
#include "library/ManualTempo.h"
#include "library/NewFilePeaks.h"
#include "project/JobCompletion.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectState.h"
#include "project/RecordingNames.h"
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

TakeVersion formOf (const juce::File& file, int channelCount, const TakePeaksSummary& peaks)
{
    return { file.getFullPathName(), channelCount, peaks.cachePath, peaks.peakCount, peaks.laneCount, peaks.peaksPerSecond };
}

/** What a request on the take in review keeps of itself when it must wait
    for a job on the take's files, or for its own job's result. */
struct TakeRequest
{
    explicit TakeRequest (const Request& request)
        : type (request.type), payload (request.payload), services (request.services), replies (&request.replies)
    {
    }

    /** Runs `step` on the request as it came, unless the replies have gone (shut-down). */
    void run (const std::function<void (const Request&)>& step) const
    {
        if (auto* target = replies.get())
            step (Request { type, payload, services, *target });
    }

    juce::String type;
    juce::var payload;
    Services& services;
    juce::WeakReference<Replies> replies;
};

/** Runs `step` now or, while a job holds the take in review, once it is let
    go: a request on the take finds it as the requests before it left it. */
void whenTakeIsFree (const Request& request, void (*step) (const Request&))
{
    auto& recorder = request.services.recorder;
    if (! recorder.isReviewedTakeHeld())
        return step (request);
    recorder.whenReviewedTakeIsFree ([waiting = TakeRequest (request), step] { waiting.run (step); });
}

/** What a split commit does off the message thread. */
struct SplitPlan
{
    RecordedTake take;
    juce::String name;
    bool asStereo = false;
    juce::String itemIds[2], clipIds[2];
    TakenFileNames taken;  // names in the take's folder the library holds
    juce::uint64 documentNumber = 0;  // the document the commit was asked in
};

/** The channel files of a split and their items; no items when it failed.
    `created` names the files the split made, and only those. */
struct SplitOutcome
{
    std::vector<CommitItem> items;
    std::vector<juce::File> created;
};

void deleteFiles (const std::vector<juce::File>& files)
{
    for (const auto& file : files)
        file.deleteFile();
}

/** The two channel items of a stereo take: each side as a mono file, or
    (asStereo) copied onto both sides of a 2-channel file, under names no
    file or item bears. Leaves no file of its own behind when any step fails,
    and touches no other. Thread: a pool thread. */
SplitOutcome splitTakeFiles (const SplitPlan& plan, juce::AudioFormatManager& formats, const TakePeaksMaker& makePeaks,
                             const std::function<bool()>& stopRequested)
{
    SplitOutcome outcome;
    const auto giveUp = [&outcome] (const char* warning)
    {
        logMessage (logWarn, tag, warning);
        deleteFiles (outcome.created);
        outcome.created.clear();
        outcome.items.clear();
        return outcome;
    };

    const juce::File file (plan.take.form.filePath);
    // Both sides' final names, and for the copies across both sides the mono
    // files they are made from, free together.
    const auto names = plan.asStereo ? freeTakeCopyFiles (file, { " (left)", " (right)", " (left mono)", " (right mono)" }, plan.taken)
                                     : freeTakeCopyFiles (file, { " (left)", " (right)" }, plan.taken);
    auto left = plan.asStereo ? names[2] : names[0];
    auto right = plan.asStereo ? names[3] : names[1];
    if (! splitStereoFile (file, left, right, formats))
        return giveUp ("could not split the take into separate channels");
    outcome.created = { left, right };
    if (plan.asStereo)
    {
        if (! duplicateTakeToStereo (left, names[0], formats))
            return giveUp ("could not put the split channels back across both sides");
        outcome.created.push_back (names[0]);
        if (! duplicateTakeToStereo (right, names[1], formats))
            return giveUp ("could not put the split channels back across both sides");
        outcome.created = { names[0], names[1] };
        left.deleteFile();
        right.deleteFile();
        left = names[0];
        right = names[1];
    }

    const juce::File sides[] = { left, right };
    for (int i = 0; i < 2; ++i)
    {
        if (stopRequested && stopRequested())
            return giveUp ("the take's split was stopped: the backend is shutting down");
        const auto peaks = makePeaks ? makePeaks (sides[i]) : std::nullopt;
        if (! peaks)
            return giveUp ("a split channel has no waveform; keeping the take whole");
        outcome.items.push_back ({ plan.itemIds[i], plan.clipIds[i], plan.name + (i == 0 ? " (Left)" : " (Right)"),
                                   formOf (sides[i], plan.asStereo ? 2 : 1, *peaks), i == 1 });
    }
    return outcome;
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

bool isTakeUnderWay (RecordStatus status)
{
    return status == RecordStatus::countIn || status == RecordStatus::recording || status == RecordStatus::finalising;
}

/** The commit's items into the project, in one undo step, and the take out
    of review: the form not committed goes, and so does a split take's own
    file, which its channel files replace. Thread: message. */
void applyCommit (const Request& request, const RecordedTake& take, const std::vector<CommitItem>& items, bool split)
{
    const auto destination = readOptionalString (request.payload, "destination").value_or (juce::String());
    const bool toTimeline = destination == "timeline";
    if (take.alternate)
        juce::File (take.alternate->filePath).deleteFile();
    if (split)
        juce::File (take.form.filePath).deleteFile();

    // One step of its own (or the open group's): undo takes the whole commit back.
    completeJobEdit (request.services.project, request.replies, commitUndoLabel,
                     [&] { return addCommittedItems (request, items, take, toTimeline); });
    logMessage (logInfo, tag, "recording committed item=" + items.front().itemId + " destination="
                                  + (toTimeline ? "timeline" : "library") + (split ? " split=2" : ""));
    auto& recorder = request.services.recorder;
    recorder.releaseReviewedTake();  // its file belongs to the library now
    // A take started while the split was copied has left the review behind already.
    if (! isTakeUnderWay (recorder.getState().status))
        recorder.returnToIdle (recorder.currentSessionId());
    broadcastRecordSessionState (request.replies, recorder);
}

/** On the message thread once the split's files are made (or not): the
    commit completes, or fails with the take still in review. */
void finishSplitCommit (const Request& request, const SplitPlan& plan, const SplitOutcome& outcome)
{
    auto& recorder = request.services.recorder;
    const auto& inReview = recorder.getReviewedTake();
    if (outcome.items.empty())
    {
        broadcastSaveFailed (request.replies, plan.itemIds[0], "The recording could not be split into separate channels");
    }
    else if (! inReview || inReview->recordingId != plan.take.recordingId)
    {
        deleteFiles (outcome.created);
        broadcastSaveFailed (request.replies, plan.itemIds[0], "That recording is no longer available");
    }
    else if (! isJobDocumentOpen (request.services.project, plan.documentNumber, "take split"))
    {
        // The take stays in review, whole: it can be committed to the project open now.
        deleteFiles (outcome.created);
        broadcastSaveFailed (request.replies, plan.itemIds[0],
                             "Another project was opened while the recording was split; commit it again");
    }
    else
    {
        applyCommit (request, *inReview, outcome.items, true);
    }
}

/** Splits the take in review on the pool; the commit completes on the
    message thread. Until then the take is held: whatever else would act on
    it waits for the commit. Thread: message. */
void startSplitCommit (const Request& request, const RecordedTake& take, const juce::String& name)
{
    const auto& p = request.payload;
    SplitPlan plan;
    plan.take = take;
    plan.name = name;
    plan.asStereo = readConvertedBool (p, "splitAsStereo");
    plan.itemIds[0] = readRequiredNonEmptyString (p, "itemId").value_or (juce::String());
    plan.itemIds[1] = readOptionalString (p, "secondItemId").value_or (juce::Uuid().toDashedString());
    plan.clipIds[0] = readOptionalString (p, "clipId").value_or (juce::Uuid().toDashedString());
    plan.clipIds[1] = readOptionalString (p, "secondClipId").value_or (juce::Uuid().toDashedString());
    plan.taken = libraryFileNamesIn (request.services.project, juce::File (take.form.filePath).getParentDirectory());
    plan.documentNumber = request.services.project.getDocumentNumber();

    auto& services = request.services;
    auto& recorder = services.recorder;
    PoolJob job;
    job.name = "take split";
    job.logTag = tag;
    job.failureText = "splitting take " + take.recordingId + " failed";
    job.work = [plan, commit = TakeRequest (request), &formats = services.engine.getFormatManager(),
                makePeaks = newFilePeaksMaker (services)] (const JobContext& context)
    {
        auto outcome = splitTakeFiles (plan, formats, makePeaks, context.stopCheck());
        context.deliver ([plan, commit, outcome]
                         {
                             commit.run ([&] (const Request& r) { finishSplitCommit (r, plan, outcome); });
                             commit.services.recorder.letGoOfReviewedTake();
                         });
    };
    job.onFailure = [plan, commit = TakeRequest (request)] (const JobContext& context)
    {
        context.deliver ([plan, commit]
                         {
                             commit.run ([&] (const Request& r) { finishSplitCommit (r, plan, {}); });
                             commit.services.recorder.letGoOfReviewedTake();
                         });
    };
    recorder.holdReviewedTake();
    runPoolJob (services.pool, std::move (job), JobRecipients (request.replies, recorder, services.project));
}

void commitReviewedTake (const Request& request)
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
    if (readConvertedBool (request.payload, "splitChannels") && take.form.channelCount == 2)
        return startSplitCommit (request, take, name);

    const std::vector<CommitItem> items { { *itemId, readOptionalString (request.payload, "clipId").value_or (juce::Uuid().toDashedString()),
                                            name, take.form, false } };
    applyCommit (request, take, items, false);
}

//==============================================================================
// The stereo copy of a mono take.

/** The copy made on the pool, or why not. */
struct StereoCopy
{
    juce::File file;
    std::optional<TakePeaksSummary> peaks;
    const char* warning = nullptr;  // set when there is no copy
};

/** Writes the 2-channel copy of a mono take beside it, under a name no file
    or item bears, and makes its peaks. Thread: a pool thread. */
StereoCopy copyTakeToStereo (const juce::File& mono, const TakenFileNames& taken, juce::AudioFormatManager& formats,
                             const TakePeaksMaker& makePeaks)
{
    StereoCopy copy;
    const auto stereo = freeTakeCopyFiles (mono, { " (stereo)" }, taken).front();
    if (! duplicateTakeToStereo (mono, stereo, formats))
    {
        copy.warning = "could not duplicate the take to stereo";
        return copy;
    }
    copy.peaks = makePeaks ? makePeaks (stereo) : std::nullopt;
    if (! copy.peaks)
    {
        stereo.deleteFile();
        copy.warning = "stereo duplicate has no waveform; keeping the mono take";
        return copy;
    }
    copy.file = stereo;
    return copy;
}

void announceStereoSwitch (const Request& request, RecordedTake take, bool enabled)
{
    take.stereoDuplicated = enabled;
    logMessage (logInfo, tag, juce::String ("take now ") + (take.stereoDuplicated ? "stereo" : "mono") + " for " + take.recordingId);
    request.services.recorder.replaceReviewedTake (take);
    request.replies.broadcast ("RECORD_RECORDING_READY", buildRecordingReadyPayload (take));
}

/** On the message thread once the copy is made (or not): the take switches
    to it, unless the take has gone from review meanwhile. */
void finishStereoCopy (const Request& request, const juce::String& recordingId, const StereoCopy& copy)
{
    if (copy.warning != nullptr)
        return logMessage (logWarn, tag, copy.warning);
    const auto& inReview = request.services.recorder.getReviewedTake();
    if (! inReview || inReview->recordingId != recordingId || inReview->alternate)
    {
        copy.file.deleteFile();
        return;
    }
    auto take = *inReview;
    take.alternate = take.form;
    take.form = formOf (copy.file, 2, *copy.peaks);
    announceStereoSwitch (request, take, true);
}

void startStereoCopy (const Request& request, const RecordedTake& take)
{
    auto& services = request.services;
    auto& recorder = services.recorder;
    const juce::File mono (take.form.filePath);
    PoolJob job;
    job.name = "take stereo copy";
    job.logTag = tag;
    job.failureText = "copying take " + take.recordingId + " to stereo failed";
    job.work = [mono, recordingId = take.recordingId, taken = libraryFileNamesIn (services.project, mono.getParentDirectory()),
                asked = TakeRequest (request), &formats = services.engine.getFormatManager(),
                makePeaks = newFilePeaksMaker (services)] (const JobContext& context)
    {
        auto copy = copyTakeToStereo (mono, taken, formats, makePeaks);
        context.deliver ([asked, recordingId, copy]
                         {
                             asked.run ([&] (const Request& r) { finishStereoCopy (r, recordingId, copy); });
                             asked.services.recorder.letGoOfReviewedTake();
                         });
    };
    job.onFailure = [asked = TakeRequest (request)] (const JobContext& context)
    {
        context.deliver ([asked] { asked.services.recorder.letGoOfReviewedTake(); });
    };
    recorder.holdReviewedTake();
    runPoolJob (services.pool, std::move (job), JobRecipients (request.replies, recorder, services.project));
}

void switchReviewedTakeStereo (const Request& request)
{
    const auto recordingId = readOptionalString (request.payload, "recordingId").value_or (juce::String());
    const bool enabled = readConvertedBool (request.payload, "enabled");
    const auto& inReview = request.services.recorder.getReviewedTake();
    if (! inReview || (recordingId.isNotEmpty() && recordingId != inReview->recordingId))
        return;
    if (enabled == inReview->stereoDuplicated || (enabled && inReview->form.channelCount != 1))
        return;

    auto take = *inReview;
    if (! take.alternate)
        return startStereoCopy (request, take);  // only switching on arrives here
    std::swap (take.form, *take.alternate);
    announceStereoSwitch (request, take, enabled);
}
} // namespace

void handleRecordRecordingCommit (const Request& request)
{
    whenTakeIsFree (request, commitReviewedTake);
}

void handleRecordRecordingSetStereo (const Request& request)
{
    whenTakeIsFree (request, switchReviewedTakeStereo);
}

} // namespace quorvalen
