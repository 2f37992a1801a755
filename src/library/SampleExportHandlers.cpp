// Saving audio as samples: a clip's window, slices of a clip's source, or the
// window a library item covers. Each sample is one pool job that renders the
// WAV and its peaks; the message thread then adds the item in an undo step of
// its own and answers "SAMPLE_SAVED".
#include "library/SampleExportHandlers.h"

#include "core/FileExistence.h"
#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/PoolJob.h"
#include "core/Replies.h"
#include "core/Routes.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "library/PeaksCache.h"
#include "library/PeaksRequests.h"
#include "library/SampleExport.h"
#include "library/TempoApply.h"
#include "project/JobCompletion.h"
#include "project/ProjectIds.h"
#include "project/ProjectState.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <optional>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "samples";
constexpr const char* saveSampleUndoLabel = "Save sample";
// Sent when the render succeeded but its peaks came back empty; in that case the render itself has
// no error sentence to pass on.
constexpr const char* noPeaksError = "Could not create peaks for sample";
// Stands in both batch fields outside a slice request. The payload tests `batchTotal` for being
// above 0, so -1 keeps the two fields out of the answer.
constexpr int notInBatch = -1;

/** What one sample job renders, copied from the project when it is queued. */
struct SampleExportJob
{
    juce::String clipId;         // empty for a library item's export
    juce::String libraryItemId;  // empty for a clip's export
    juce::String itemId;         // the new item, named by the frontend
    juce::String sampleName;
    juce::File outputFolder;
    juce::File sourceFile;
    double inMs = 0.0;
    double durationMs = 0.0;  // 0: to the end of the file
    std::optional<SampleWarp> warp;
    juce::String audioType;
    juce::String sourceItemId;
    int batchIndex = notInBatch;
    int batchTotal = notInBatch;
};

// Carries the job along with its outcome, because the completion on the message thread has nothing
// else to tell it which item, clip or batch place to answer for. A default `render` has `ok`
// false, so a result that is returned early already counts as failed.
struct SampleExportResult
{
    SampleExportJob job;
    juce::String name;  // sanitised
    juce::File file;
    SampleRender render;
    WaveformPeaks peaks;
    juce::File peaksFile;
};

/** What the jobs and their completions reach; the app owns each and ends the
    pool before any of them goes. */
struct SampleJobOwners
{
    TempoTargets targets;
    PeaksCache& peaksCache;
    juce::AudioFormatManager& formats;  // the engine's
};

// Gathers what outlives the request, so that the pool job can hold it by value and need not keep
// the `Request`. The braces fill the members by position and must follow their declared order.
SampleJobOwners ownersOf (const Request& request)
{
    auto& services = request.services;
    return { { services.project, services.engine, services.clips, request.replies, services.tempoJobs },
             services.peaksCache,
             services.engine.getFormatManager() };
}

// The pool half of an export: reserve a name, render into the reservation, then compute and cache
// the peaks. It touches no project state; the item is added later by addSavedSample on the message
// thread.
SampleExportResult runSampleExportJob (const SampleExportJob& job, const SampleJobOwners& owners,
                                       const std::function<bool()>& shouldStop)
{
    SampleExportResult result { job, sanitizeSampleBaseName (job.sampleName), {}, {}, {}, {} };
    // `output` may be dereferenced below only because a reservation with an error returns first.
    auto reserved = reserveSampleFile (job.outputFolder, result.name);
    if (reserved.error.isNotEmpty())
    {
        result.render.error = reserved.error;
        return result;
    }

    result.file = reserved.file;
    // The file appears under its final name during this call, when the render completes, so
    // whatever reads `reserved.file` has to come after it. keepAllChannels leaves a stereo
    // source's two channels distinct.
    result.render = renderSampleAudio (job.sourceFile, *reserved.output, job.inMs, job.durationMs, owners.formats, job.warp,
                                       keepAllChannels, shouldStop);
    if (! result.render.ok)
    {
        releaseSampleFile (reserved);  // nothing was installed
        return result;
    }

    // Reads back the WAV just written rather than the source, so the peaks match the warped and
    // trimmed audio. If they come back empty, `render.ok` stays true and broadcastSampleSaved
    // reports the failure.
    result.peaks = computeWaveformPeaks (reserved.file, owners.formats, timelinePeaksPerSecond, shouldStop);
    // A failed store does not fail the sample: `peaksFile` stays empty, the payload sends an empty
    // `cachePath`, and the item is still added.
    if (! result.peaks.isEmpty() && owners.peaksCache.store (reserved.file, result.peaks))
        result.peaksFile = owners.peaksCache.cacheFileFor (reserved.file, result.peaks.peaksPerSecond);  // lower for a long file
    return result;
}

// Builds both answers. A failure ends after the ids, `ok` and `error`; the file, peaks and tempo
// fields belong to a success. On success it reads the project, so the new item must be in the
// library before this is called.
juce::var sampleSavedPayload (const SampleExportResult& result, bool ok, const ProjectState& project)
{
    const auto& job = result.job;
    // Reference-counted but held here as a raw pointer; wrapping it in a `juce::var` at either
    // return is what takes ownership, so an added return must wrap it as well.
    auto* payload = new juce::DynamicObject();
    if (job.batchTotal > 0)
    {
        payload->setProperty ("batchIndex", job.batchIndex);
        payload->setProperty ("batchTotal", job.batchTotal);
    }
    if (job.clipId.isNotEmpty())
        payload->setProperty ("clipId", job.clipId);
    if (job.libraryItemId.isNotEmpty())
        payload->setProperty ("libraryItemId", job.libraryItemId);
    payload->setProperty ("itemId", job.itemId);
    payload->setProperty ("ok", ok);

    if (! ok)
    {
        // With a successful render the cause can only be the peaks, since `render.error` is empty
        // then; otherwise the render's own sentence is passed on.
        payload->setProperty ("error", result.render.ok ? juce::String (noPeaksError) : result.render.error);
        return juce::var (payload);
    }

    const auto lanes = result.peaks.laneCount;
    payload->setProperty ("filePath", result.file.getFullPathName());
    payload->setProperty ("fileName", result.file.getFileName());
    payload->setProperty ("name", result.name);
    payload->setProperty ("durationMs", result.render.durationMs);
    payload->setProperty ("sampleRate", result.render.sampleRateHz);
    payload->setProperty ("channelCount", result.render.channelCount);
    payload->setProperty ("cachePath", result.peaksFile == juce::File() ? juce::String() : result.peaksFile.getFullPathName());
    // Each peak takes two values per lane, so the count is the values divided by twice the lanes:
    // 4000 values in 2 lanes give 1000 peaks. The test avoids dividing by zero when there are no
    // lanes.
    payload->setProperty ("peakCount", lanes > 0 ? (int) (result.peaks.values.size() / (2 * (size_t) lanes)) : 0);
    payload->setProperty ("laneCount", lanes);
    payload->setProperty ("peaksPerSecond", effectivePeaksPerSecond (result.peaks));
    if (job.audioType.isNotEmpty())
        payload->setProperty ("audioType", job.audioType);
    // Looked up under the new item's id, so it finds the length that addSavedSample sets with
    // updateMusicalLength just before building this payload. Zero beats leave the field out.
    if (const auto beats = project.getLibraryItemMusicalBeats (job.itemId); beats > 0)
        payload->setProperty ("musicalBeats", beats);
    if (job.sourceItemId.isNotEmpty())
    {
        payload->setProperty ("sourceItemId", job.sourceItemId);
        payload->setProperty ("sourceInMs", job.inMs);
    }
    return juce::var (payload);
}

/** The saved sample as a library item, "SAMPLE_SAVED", and a musical
    sample's tempo from its source. Thread: message. */
bool addSavedSample (const SampleJobOwners& owners, const SampleExportResult& result)
{
    const auto& job = result.job;
    auto& project = owners.targets.project;
    const bool music = job.audioType == "music";
    LibraryItemRecord record;
    record.itemId = job.itemId;
    record.filePath = result.file.getFullPathName();
    record.fileName = result.file.getFileName();
    record.durationMs = result.render.durationMs;
    record.sampleRateHz = (int) result.render.sampleRateHz;
    record.channelCount = result.render.channelCount;
    record.playbackFilePath = result.file.getFullPathName();
    record.kind = "sample";
    record.displayName = result.name;
    record.sourceItemId = job.sourceItemId;
    record.sourceInMs = music ? job.inMs : -1.0;
    // The sample takes the media id that the project resolves for its source; without a source the
    // record keeps its default.
    if (job.sourceItemId.isNotEmpty())
        record.mediaId = project.resolveMediaId (job.sourceItemId);
    // Has to precede the calls below, which find the item by its id to set its audio type, musical
    // length and tempo.
    project.upsertLibraryItem (record);
    if (music)
    {
        project.setLibraryItemAudioType (job.itemId, "music");
        // Uses the source's tempo because the new item is given its own only at the end of this
        // function. The window's length fits here, as the handlers leave a music sample unwarped
        // and its duration is therefore unchanged.
        if (job.sourceItemId.isNotEmpty())
            updateMusicalLength (job.itemId, project.getLibraryItemTempo (job.sourceItemId), job.durationMs, project);
    }
    else if (job.audioType == "simple")
    {
        project.setLibraryItemAudioType (job.itemId, "simple");
    }

    logMessage (logInfo, logTag, "sample itemId=" + job.itemId + " saved " + result.file.getFileName());
    owners.targets.replies.broadcast ("SAMPLE_SAVED", sampleSavedPayload (result, true, project));

    // Comes after the broadcast, so anything it sends about the item follows the message that
    // introduces the item to the frontend.
    if (music && job.sourceItemId.isNotEmpty())
        inheritTempoFromSource (owners.targets, job.itemId, job.sourceItemId, true);
    return true;
}

/** The sample into the document it was asked in, or "SAMPLE_SAVED" false.
    A sample finished after another project opened stays a file of the
    project it was made for, and lands in none. */
void broadcastSampleSaved (const SampleJobOwners& owners, const SampleExportResult& result, juce::uint64 documentNumber)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto& job = result.job;
    auto& project = owners.targets.project;
    auto& replies = owners.targets.replies;

    // `render.ok` is tested first so that a failed render keeps its own error even if another
    // project has been opened since. This check must also stay ahead of the edit below, which
    // would otherwise add the item to the wrong document.
    if (result.render.ok && ! isJobDocumentOpen (project, documentNumber, "sample itemId=" + job.itemId))
    {
        // The result is const, so the failure is written into a copy. Clearing `ok` matters:
        // sampleSavedPayload would otherwise answer with the peaks error instead of this sentence.
        auto dropped = result;
        dropped.render.ok = false;
        dropped.render.error = "Another project was opened before the sample was saved";
        replies.broadcast ("SAMPLE_SAVED", sampleSavedPayload (dropped, false, project));
        return;
    }
    if (! result.render.ok || result.peaks.isEmpty())
    {
        logMessage (logWarn, logTag, "sample itemId=" + job.itemId + " failed: "
                                         + (result.render.ok ? juce::String (noPeaksError) : result.render.error));
        replies.broadcast ("SAMPLE_SAVED", sampleSavedPayload (result, false, project));
        return;
    }

    // Reached only with a finished file and peaks. The lambda captures by reference, so it must
    // run before this call returns.
    completeJobEdit (project, replies, saveSampleUndoLabel, [&] { return addSavedSample (owners, result); });
}

// Shared end of the three handlers: sets up the pool job and both of its ways back to the message
// thread. Whether the work returns or throws, broadcastSampleSaved gets a result to answer with,
// so the frontend is not left waiting for the item id.
void queueSampleJob (const Request& request, SampleExportJob job)
{
    logMessage (logInfo, logTag, "queue sample itemId=" + clientText (job.itemId) + " source="
                                     + job.sourceFile.getFileName() + " inMs=" + juce::String (job.inMs)
                                     + " durationMs=" + juce::String (job.durationMs)
                                     + (job.warp ? " warped" : ""));
    const auto owners = ownersOf (request);
    PoolJob poolJob;
    poolJob.name = "sample-export";
    poolJob.logTag = logTag;
    poolJob.failureText = "sample itemId=" + job.itemId + " threw";
    // Taken now, while the document the user asked in is open; broadcastSampleSaved compares it
    // when the job ends. Reading it inside the work would pick up a project opened in the
    // meantime.
    const auto documentNumber = owners.targets.project.getDocumentNumber();
    // The job, the owners and the number are captured by value, since the handler has returned by
    // the time the pool runs this. The project is reached again only inside the delivered lambda.
    poolJob.work = [job, owners, documentNumber] (const JobContext& context)
    {
        auto result = runSampleExportJob (job, owners, context.stopCheck());
        context.deliver ([owners, result = std::move (result), documentNumber]
                         { broadcastSampleSaved (owners, result, documentNumber); });
    };
    // Builds a fresh result, because the one the work was filling is lost with the exception.
    // `render.ok` stays false by default, so the answer goes out as a failure with a general
    // sentence.
    poolJob.onFailure = [job, owners, documentNumber] (const JobContext& context)
    {
        SampleExportResult result { job, sanitizeSampleBaseName (job.sampleName), {}, {}, {}, {} };
        result.render.error = sampleWriteError;
        context.deliver ([owners, result = std::move (result), documentNumber]
                         { broadcastSampleSaved (owners, result, documentNumber); });
    };
    runPoolJob (request.services.pool, std::move (poolJob), JobRecipients (owners.targets.project, owners.targets.replies));
}

// A missing field and an empty one both come back as empty text, so callers need just one isEmpty
// or isNotEmpty test.
juce::String optionalText (const juce::var& payload, const char* field)
{
    return readOptionalString (payload, field).value_or (juce::String());
}

/** The tempo ratio a warped clip or item without its own ratio plays at. */
double followedTempoRatio (const ProjectState& project, const juce::String& tempoItemId)
{
    const auto projectBpm = project.getBpm();
    const auto itemBpm = project.getLibraryItemTempo (tempoItemId);
    // With the project at 120 BPM and the item at 100, the ratio is 1.2: 1.2 source samples go
    // into one output sample, so 6 s of source last 5 s. If either tempo is unknown (0), the ratio
    // is 1 and the tempo stays as it is.
    return projectBpm > 0.0 && itemBpm > 0.0 ? projectBpm / itemBpm : 1.0;
}

// Empty when the project lists no warp information for the clip. A clip with warping switched off
// still returns a value with `enabled` false, which renderSampleAudio treats as no warp.
std::optional<SampleWarp> clipSampleWarp (const ProjectState& project, const juce::String& clipId)
{
    std::optional<SampleWarp> warp;
    project.forEachClipWarpInfo ([&] (const WarpClipInfo& info)
                                 {
                                     // The callback cannot end the walk, so once a match is stored
                                     // the remaining clips are passed over here.
                                     if (warp || info.clipId != clipId)
                                         return;
                                     warp = SampleWarp { info.warpEnabled, info.warpMode,
                                                         info.hasTempoRatio ? info.tempoRatio : 1.0, info.semitones,
                                                         info.cents };
                                     // A clip without its own ratio follows the project's tempo,
                                     // so the 1.0 set above is replaced by the ratio at this
                                     // moment. Later tempo changes do not reach the queued job.
                                     if (info.warpEnabled && ! info.hasTempoRatio)
                                         warp->tempoRatio = followedTempoRatio (project, info.libraryItemId);
                                 });
    return warp;
}

// Tests for the property itself, not its value, so a stored 0 is returned as 0 and does not turn
// into the fallback.
double storedNumber (const juce::ValueTree& node, const juce::Identifier& key, double fallback)
{
    return node.hasProperty (key) ? (double) node.getProperty (key) : fallback;
}

// A property that is not set reads as a void var, whose text is empty.
juce::String storedText (const juce::ValueTree& node, const juce::Identifier& key)
{
    return node.getProperty (key).toString();
}
} // namespace

void handleClipSaveAsSample (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto& payload = request.payload;
    // Both ids are read before either is tested, so a request lacking both gets a warning for
    // each.
    const auto clipId = readRequiredNonEmptyString (payload, "clipId");
    const auto itemId = readRequiredNonEmptyString (payload, "itemId");
    if (! clipId || ! itemId)
        return;  // the reader warned

    const auto& project = request.services.project;
    const auto audio = ClipAudio::of (project, *clipId);
    SampleExportJob job;
    job.clipId = *clipId;
    job.itemId = *itemId;
    job.sampleName = optionalText (payload, "sampleName");
    job.audioType = optionalText (payload, "audioType");
    // The folder is named after the source path, not the file being read, which may be a decoded
    // copy with another name. A source "/music/Drum Loop.mp3" gives a sub-folder "Drum Loop".
    job.outputFolder = sampleOutputFolder (request.services.currentProjectPath, "samples", audio.sourcePath);
    job.sourceFile = absoluteFileOrNone (audio.fileToRead);
    job.inMs = project.getClipInMs (*clipId);
    job.durationMs = project.getClipDurationMs (*clipId);
    // A music sample keeps the source's own tempo.
    if (job.audioType != "music")
        job.warp = clipSampleWarp (project, *clipId);
    job.sourceItemId = audio.itemId;
    queueSampleJob (request, std::move (job));
}

void handleClipSliceToSamples (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto& payload = request.payload;
    const auto& clipId = request.id;
    // The pointer outlives the temporary var it is taken from because the payload shares the same
    // reference-counted array and keeps it alive through the handler.
    const auto* slices = payload.getProperty ("slices", {}).getArray();
    if (slices == nullptr || slices->isEmpty())
        return logMessage (logWarn, logTag, "CLIP_SLICE_TO_SAMPLES without slices clipId=" + clientText (clipId));

    const auto& project = request.services.project;
    // Looked up once for the whole request, so the slices share one source file, one folder and
    // one base name.
    const auto audio = ClipAudio::of (project, clipId);
    const auto folder = sampleOutputFolder (request.services.currentProjectPath, "samples", audio.sourcePath);
    const auto base = sampleSourceStem (audio.sourcePath);
    const auto audioType = optionalText (payload, "audioType");

    // A slice needs an id to be answered under and a positive length. The length test matters
    // because renderSampleAudio takes 0 or less as "to the end of the file", which would turn an
    // empty slice into the rest of the source.
    const auto answers = [] (const juce::var& slice)
    {
        return optionalText (slice, "itemId").isNotEmpty() && readOptionalNumber (slice, "durationMs").value_or (0.0) > 0.0;
    };
    // The index is the slice's place in the request, so the total is every
    // slice sent, skipped ones included: an index is always below the total.
    const auto total = slices->size();

    for (int index = 0; index < slices->size(); ++index)
    {
        const auto& slice = slices->getReference (index);
        if (! answers (slice))
        {
            logMessage (logWarn, logTag, "CLIP_SLICE_TO_SAMPLES skipped slice " + juce::String (index));
            continue;
        }
        SampleExportJob job;
        job.clipId = clipId;
        job.itemId = optionalText (slice, "itemId");
        // Numbered by place in the request, counting from 1, so a skipped slice leaves a gap. For
        // base "Drum Loop", index 2 gives "Drum Loop 3", and the first free file is "Drum Loop
        // 3-sample-001.wav".
        job.sampleName = base + " " + juce::String (index + 1);
        job.outputFolder = folder;
        job.sourceFile = absoluteFileOrNone (audio.fileToRead);
        job.inMs = readOptionalNumber (slice, "inMs").value_or (0.0);
        job.durationMs = readOptionalNumber (slice, "durationMs").value_or (0.0);
        // `warp` is left unset for slices whatever their audio type, so they are cut at the
        // source's own tempo and pitch.
        job.audioType = audioType;
        job.sourceItemId = audio.itemId;
        job.batchIndex = index;
        job.batchTotal = total;
        queueSampleJob (request, std::move (job));
    }
}

void handleLibraryItemSaveAsSample (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto& payload = request.payload;
    const auto libraryItemId = readRequiredNonEmptyString (payload, "libraryItemId");
    const auto itemId = readRequiredNonEmptyString (payload, "itemId");
    if (! libraryItemId || ! itemId)
        return;  // the reader warned

    const auto& project = request.services.project;
    const auto entry = project.findLibraryItem (*libraryItemId);
    if (! entry.isValid())
        return logMessage (logWarn, logTag, "LIBRARY_ITEM_SAVE_AS_SAMPLE unknown libraryItemId=" + clientText (*libraryItemId));

    SampleExportJob job;
    job.libraryItemId = *libraryItemId;
    job.itemId = *itemId;
    job.sampleName = optionalText (payload, "sampleName");
    job.audioType = optionalText (payload, "audioType");
    job.sourceItemId = storedText (entry, ProjectIds::sourceItemId);
    job.inMs = storedNumber (entry, ProjectIds::sourceInMs, 0.0);
    // Prefers the length covered in the source over the item's own duration. With neither stored
    // it is 0, and the render runs to the end of the file.
    job.durationMs = storedNumber (entry, ProjectIds::sourceDurationMs, storedNumber (entry, ProjectIds::durationMs, 0.0));

    const auto entryPath = storedText (entry, ProjectIds::filePath);
    // The window is measured in the source, so the source item's files are tried first: its
    // playback copy, then its own file. The entry's own path serves when neither lookup gives one.
    auto fileToRead = project.getLibraryItemPlaybackFilePath (job.sourceItemId);
    if (fileToRead.isEmpty())
        fileToRead = project.getLibraryItemFilePath (job.sourceItemId);
    if (fileToRead.isEmpty())
        fileToRead = entryPath;
    auto sourcePath = project.getLibraryItemFilePath (job.sourceItemId);
    // Same idea as for the audio, but the playback copy comes last, so that the folder carries the
    // name of the original file where one is known.
    if (sourcePath.isEmpty())
        sourcePath = entryPath.isNotEmpty() ? entryPath : fileToRead;

    job.outputFolder = sampleOutputFolder (request.services.currentProjectPath, "samples", sourcePath);
    job.sourceFile = absoluteFileOrNone (fileToRead);
    // Here `warp` is set only for an item with warping on, so it can be built with `enabled` true
    // outright. A music sample skips it and keeps the source's tempo.
    if (job.audioType != "music" && (bool) entry.getProperty (ProjectIds::warpEnabled, false))
    {
        const auto mode = storedText (entry, ProjectIds::warpMode);
        // A ratio stored on the item wins; otherwise it follows the project's tempo against that
        // of the source item. Missing semitones and cents count as 0, which leaves the pitch
        // alone.
        job.warp = SampleWarp { true, mode.isNotEmpty() ? mode : juce::String ("rhythmic"),
                                entry.hasProperty (ProjectIds::tempoRatio) ? (double) entry.getProperty (ProjectIds::tempoRatio)
                                                                           : followedTempoRatio (project, job.sourceItemId),
                                storedNumber (entry, ProjectIds::semitones, 0.0), storedNumber (entry, ProjectIds::cents, 0.0) };
    }
    queueSampleJob (request, std::move (job));
}

// The order matters: `sourcePath` falls back to `fileToRead`, so that one must be settled first,
// including its own fallback to the clip's path.
ClipAudio ClipAudio::of (const ProjectState& project, const juce::String& clipId)
{
    ClipAudio audio;
    audio.itemId = project.getClipLibraryItemId (clipId);
    audio.fileToRead = project.getLibraryItemPlaybackFilePath (audio.itemId);
    if (audio.fileToRead.isEmpty())
        audio.fileToRead = project.getClipFilePath (clipId);
    audio.sourcePath = project.getLibraryItemFilePath (audio.itemId);
    if (audio.sourcePath.isEmpty())
        audio.sourcePath = audio.fileToRead;
    return audio;
}

} // namespace quorvalen
