// The LIBRARY requests that add, refresh, relink, classify and remove library
// items. Only a relink answers with a message of its own (the whole project
// state); the others show through the dirty and undo-state broadcasts, the
// next project state and the tempo analysis they start.
#include "library/LibraryRoutes.h"

#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/Replies.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "engine/WarpMode.h"
#include "library/ArtefactDeletion.h"
#include "library/ChannelSplit.h"
#include "library/DecodePrefetch.h"
#include "library/ManualTempo.h"
#include "library/PlaybackFile.h"
#include "library/SampleExportHandlers.h"
#include "library/TempoDetectionJobs.h"
#include "project/ClipEngineSync.h"
#include "project/ProjectFile.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectState.h"

#include <limits>

namespace quorvalen
{
namespace
{
// The relink handler's own log lines go out under "project" instead.
constexpr const char* logTag = "bridge";

// Gathers references out of the request's services for the tempo jobs. Detection and reanalysis
// get the whole bundle; a stem only borrows the tempo of its source, so handleLibraryAdd passes
// just the targets member on for it.
TempoJobOwners tempoOwnersOf (const Request& request)
{
    auto& services = request.services;
    return { { services.project, services.engine, services.clips, request.replies, services.tempoJobs },
             services.pool,
             services.decodedCache,
             services.engine.getFormatManager() };
}

// Asks for a decode without starting a tempo analysis: used for stems, and for a relink whose new
// file would be played directly.
void prefetch (const Request& request, const juce::String& filePath)
{
    auto& services = request.services;
    prefetchDecodedAudio (filePath, services.engine.getFormatManager(), services.project, services.pool,
                          services.decodedCache);
}

/** A number sent where an integer is stored; absent reads 0, which the
    library takes as not given. */
int readOptionalInt (const juce::var& payload, const char* field)
{
    // The value arrives as a double, and converting one outside int's range is undefined in C++,
    // so the limits go along with it: 44100.0 reads as 44100, while 1e12 is held to 2147483647.
    return clampToInt (readOptionalNumber (payload, field).value_or (0.0), std::numeric_limits<int>::min(),
                       std::numeric_limits<int>::max());
}

// Tells a field sent as null from one not sent at all, since payload["x"] gives a void var in both
// cases. A payload that is no object has no fields, so the answer is false.
bool hasField (const juce::var& payload, const char* field)
{
    auto* object = payload.getDynamicObject();
    return object != nullptr && object->hasProperty (field);
}

/** The file facts both an add and a reanalysis carry. */
struct ItemFileFacts
{
    juce::String fileName;
    double durationMs = 0.0;
    int sampleRate = 0;
    int channelCount = 0;
    juce::String playbackFilePath;

    // No field is required: missing text reads as empty and missing numbers as 0, so after this a
    // caller can no longer tell "not sent" from "sent as 0".
    static ItemFileFacts read (const juce::var& payload)
    {
        ItemFileFacts facts;
        facts.fileName = readOptionalString (payload, "fileName").value_or (juce::String());
        facts.durationMs = readOptionalNumber (payload, "durationMs").value_or (0.0);
        facts.sampleRate = readOptionalInt (payload, "sampleRate");
        facts.channelCount = readOptionalInt (payload, "channelCount");
        facts.playbackFilePath = readOptionalString (payload, "playbackFilePath").value_or (juce::String());
        return facts;
    }

    /** The item's record with these facts and nothing else set. */
    LibraryItemRecord record (const juce::String& itemId, const juce::String& filePath) const
    {
        // Members not set here keep the defaults of LibraryItemRecord. handleLibraryAdd fills in
        // more of them afterwards, but a reanalysis upserts this record as it is, so a member
        // added here changes what both requests write.
        LibraryItemRecord result;
        result.itemId = itemId;
        result.filePath = filePath;
        result.fileName = fileName;
        result.durationMs = durationMs;
        result.sampleRateHz = sampleRate;
        result.channelCount = channelCount;
        result.playbackFilePath = playbackFilePath;
        return result;
    }
};

/** The warp of a clip saved to the library, as far as the request gives it. */
void applySavedClipWarp (ProjectState& project, const juce::String& itemId, const juce::var& payload)
{
    // Each value stays optional up to the project call, so that a setting the request leaves out
    // is passed on as not given rather than as a default.
    const auto enabled = readOptionalBool (payload, "warpEnabled");
    const auto mode = readOptionalWarpMode (payload, "warpMode");
    // A null ratio is the frontend's way of saying the clip follows the tempo again.
    const bool clearRatio = hasField (payload, "tempoRatio") && payload["tempoRatio"].isVoid();
    // Together with clearRatio this keeps three cases apart: a field not sent gives no ratio and
    // false, null gives no ratio and true, and 1.25 gives 1.25 and false.
    const auto ratio = clearRatio ? std::nullopt : readOptionalNumber (payload, "tempoRatio");
    const auto semitones = readOptionalNumber (payload, "semitones");
    const auto cents = readOptionalNumber (payload, "cents");

    // The optionals are tested for holding a value, not for the value itself: warpEnabled=false or
    // semitones=0 still counts as given. With nothing given the project is left untouched.
    if (enabled || mode || ratio || clearRatio || semitones || cents)
        project.setLibraryItemWarp (itemId, enabled, mode, ratio, clearRatio, semitones, cents);
}

// Stores the item first and then branches on its kind, because the warp and tempo steps find the
// item by its id. The fields are all read before the first change, so a request without an id or a
// path leaves the project as it was.
void handleLibraryAdd (const Request& request)
{
    // The handlers change the project directly and take no lock, so they have to run on the
    // message thread; JUCE checks this in debug builds.
    JUCE_ASSERT_MESSAGE_THREAD
    const auto& payload = request.payload;

    const auto itemId = readRequiredNonEmptyString (payload, "itemId");
    const auto filePath = readRequiredNonEmptyString (payload, "filePath");
    const auto facts = ItemFileFacts::read (payload);
    const auto text = [&payload] (const char* field) { return readOptionalString (payload, field).value_or (juce::String()); };
    const auto key = text ("key");
    const auto kind = text ("kind");
    const auto name = text ("name");
    const auto sourceItemId = text ("sourceItemId");
    const auto sourceClipId = text ("sourceClipId");
    const auto mediaId = text ("mediaId");
    // Absence reads as -1 and not 0, because 0 ms is a real position: the very start of the
    // source.
    const auto sourceInMs = readOptionalNumber (payload, "sourceInMs").value_or (-1.0);
    const auto sourceDurationMs = readOptionalNumber (payload, "sourceDurationMs").value_or (-1.0);
    // Left as an optional, so the record can carry "not given" as well as true and false.
    const auto collapsed = readOptionalBool (payload, "collapsed");
    // Logged before the check below, so a refused request leaves a trace too; a missing id shows
    // as empty.
    logMessage (logInfo, logTag, "recv LIBRARY_ADD itemId=" + clientText (itemId.value_or (juce::String())));

    if (! itemId || ! filePath)
        return;  // the reader warned

    auto& project = request.services.project;
    auto record = facts.record (*itemId, *filePath);
    record.key = key;
    record.kind = kind;
    record.displayName = name;
    record.sourceItemId = sourceItemId;
    record.sourceClipId = sourceClipId;
    record.sourceInMs = sourceInMs;
    record.sourceDurationMs = sourceDurationMs;
    record.collapsed = collapsed;
    record.mediaId = mediaId;
    project.upsertLibraryItem (record);

    // The comparison is exact. Empty text and every kind other than "clip" and "stem" end in the
    // last branch and are analysed.
    if (kind == "clip")
    {
        // A saved clip plays its source's file: nothing to analyse or decode.
        applySavedClipWarp (project, *itemId, payload);
    }
    else if (kind == "stem")
    {
        // A stem keeps the tempo of the mix it came from rather than guessing
        // one from a single instrument.
        inheritTempoFromSource (tempoOwnersOf (request).targets, *itemId, sourceItemId, true);
        // No detection is started for a stem, so its decode has to be requested here.
        prefetch (request, *filePath);
    }
    else
    {
        // Detection is given the file's path and not the item's id, unlike the reanalysis below.
        startTempoDetection (*filePath, tempoOwnersOf (request));
    }
}

// Moves the item to its new file in the project, then rebuilds the engine clips that use it, then
// broadcasts the state. The engine work relies on the relink having succeeded, so the order
// matters.
void handleLibraryItemRelink (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto& payload = request.payload;
    const auto itemId = readRequiredNonEmptyString (payload, "itemId");
    const auto filePath = readRequiredNonEmptyString (payload, "filePath");
    if (! itemId || ! filePath)
        return;  // the reader warned

    auto& services = request.services;
    auto& project = services.project;
    // A refusal is taken to mean an unknown id and ends the request before any clip is rebuilt or
    // any state sent.
    if (! project.relinkLibraryItem (*itemId, *filePath))
    {
        logMessage (logWarn, "project", "LIBRARY_ITEM_RELINK unknown itemId=" + clientText (*itemId));
        return;
    }

    const auto playbackPath = resolvePlaybackFile (*filePath, project, services.decodedCache);
    // The same path coming back means no other file was chosen for playback, so a decode is
    // requested; otherwise there is nothing to ask for.
    if (playbackPath == *filePath)
        prefetch (request, *filePath);

    // These counts serve the log only. One clip failing does not keep the rest from being rebuilt.
    int rebuilt = 0, failed = 0;
    for (const auto& clipId : findClipsOfLibraryItem (project, *itemId))
    {
        // Set in advance for the case where the path test fails: rebuildEngineClip, which is
        // handed this text, then never runs and could not supply a reason.
        juce::String error = "not an absolute path: " + clientText (playbackPath);
        // The path test has to stay first: juce::File expects an absolute path, and && keeps one
        // from being built out of anything else.
        if (juce::File::isAbsolutePath (playbackPath)
            && rebuildEngineClip (services.clips, project, clipId, juce::File (playbackPath), error))
        {
            ++rebuilt;
        }
        else
        {
            // The relink in the project stands even so; nothing is rolled back for a clip that
            // could not be rebuilt.
            ++failed;
            logMessage (logWarn, "project", "relink-rebuild failed clipId=" + clipId + " err=" + error);
        }
    }

    logMessage (logInfo, "project", "LIBRARY_ITEM_RELINK itemId=" + *itemId + " rebuilt=" + juce::String (rebuilt)
                                        + " failed=" + juce::String (failed));
    // Sent whatever the counts are, since the item itself has changed: with three clips and one
    // failure the log says rebuilt=2 failed=1 and the state still goes out.
    request.replies.broadcast ("PROJECT_STATE",
                               buildProjectStatePayload (services.currentProjectPath, project, ProjectStateKind::update));
}

void handleLibraryItemSetAudioType (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto itemId = readRequiredNonEmptyString (request.payload, "itemId").value_or (juce::String());
    // A field not sent reads as empty, which passes the check below and has the same effect as
    // "auto".
    const auto audioType = readOptionalString (request.payload, "audioType").value_or (juce::String());
    logMessage (logInfo, logTag, "recv LIBRARY_ITEM_SET_AUDIO_TYPE itemId=" + clientText (itemId) + " audioType='"
                                     + clientText (audioType) + "'");

    // A missing id became empty text above, so this one test covers it. Returning the void call
    // logs and leaves in a single statement.
    if (itemId.isEmpty())
        return logMessage (logWarn, logTag, "LIBRARY_ITEM_SET_AUDIO_TYPE missing itemId");
    // A value outside the list is refused before the project is touched, so the stored type stays.
    if (audioType.isNotEmpty() && audioType != "simple" && audioType != "music" && audioType != "auto")
        return logMessage (logWarn, logTag, "LIBRARY_ITEM_SET_AUDIO_TYPE bad audioType='" + clientText (audioType) + "'");

    // "auto" hands the classification back to the analysis: no stored type.
    request.services.project.setLibraryItemAudioType (itemId, audioType == "auto" ? juce::String() : audioType);
}

void handleLibraryItemSetCoverHidden (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto itemId = readRequiredNonEmptyString (request.payload, "itemId").value_or (juce::String());
    // Without the field this reads false, so such a request shows the cover again.
    const auto hidden = readOptionalBool (request.payload, "hidden").value_or (false);
    logMessage (logInfo, logTag, "recv LIBRARY_ITEM_SET_COVER_HIDDEN itemId=" + clientText (itemId)
                                     + " hidden=" + (hidden ? "true" : "false"));

    if (itemId.isEmpty())
        return logMessage (logWarn, logTag, "LIBRARY_ITEM_SET_COVER_HIDDEN missing itemId");
    request.services.project.setLibraryItemCoverHidden (itemId, hidden);
}

void handleLibraryItemSetCoverOverride (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto itemId = readRequiredNonEmptyString (request.payload, "itemId").value_or (juce::String());
    const auto coverFile = readOptionalString (request.payload, "coverFile").value_or (juce::String());
    logMessage (logInfo, logTag, "recv LIBRARY_ITEM_SET_COVER_OVERRIDE itemId=" + clientText (itemId) + " coverFile='"
                                     + clientText (coverFile) + "'");

    if (itemId.isEmpty())
        return logMessage (logWarn, logTag, "LIBRARY_ITEM_SET_COVER_OVERRIDE missing itemId");
    request.services.project.setLibraryItemCoverOverride (itemId, coverFile);
}

// Writes the file facts, then the key if one was sent, and only then starts the analysis, which is
// tied to this item by its id.
void handleLibraryReanalyse (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto& payload = request.payload;

    const auto itemId = readRequiredNonEmptyString (payload, "itemId");
    const auto filePath = readRequiredNonEmptyString (payload, "filePath");
    const auto facts = ItemFileFacts::read (payload);
    // Not sent means the key is left alone; sent as empty text means it is overwritten with empty
    // text. Plain text could not hold both cases.
    const auto key = hasField (payload, "key") ? std::optional<juce::String> (readOptionalString (payload, "key").value_or (juce::String()))
                                               : std::nullopt;
    logMessage (logInfo, logTag, "recv LIBRARY_REANALYSE itemId=" + clientText (itemId.value_or (juce::String())));

    if (! itemId || ! filePath)
        return;  // the reader warned

    // Only the file facts the request gives change; what the user set stays.
    auto& project = request.services.project;
    project.upsertLibraryItem (facts.record (*itemId, *filePath));
    // The record built from the facts carries no key, so one that was sent is stored in a step of
    // its own.
    if (key)
        project.setLibraryItemKey (*itemId, *key);

    // A playback file named by the request is preferred for the analysis: given song.mp3 with the
    // playback file song.wav, the WAV is analysed. Without one it is filePath itself.
    startTempoReanalysis (*itemId, facts.playbackFilePath.isNotEmpty() ? facts.playbackFilePath : *filePath,
                          tempoOwnersOf (request));
}

// Cancels the item's detection before either kind of removal, then takes the item out in the
// ordinary way or purges it for good.
void handleLibraryRemove (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto itemId = readRequiredNonEmptyString (request.payload, "itemId");
    // Absence reads as false, so the final removal happens only when it is asked for outright.
    const auto cleanup = readOptionalBool (request.payload, "cleanup").value_or (false);
    logMessage (logInfo, logTag, "recv LIBRARY_REMOVE itemId=" + clientText (itemId.value_or (juce::String()))
                                     + (cleanup ? " (cleanup)" : ""));
    if (! itemId)
        return;  // the reader warned

    auto& services = request.services;
    // Whatever a detection would find has no item left to land on.
    cancelTempoDetection (*itemId, services.tempoJobs);

    if (! cleanup)
    {
        services.project.removeLibraryItem (*itemId);
        return;
    }

    // A clean-up is final: gone from the live tree, the saved snapshot and the
    // file on disk, with nothing to undo.
    services.project.purgeLibraryItem (*itemId);
    // An empty path means there is no project file to prune. The live item is already purged at
    // this point, so a failed prune is logged and nothing is restored.
    if (services.currentProjectPath.isNotEmpty())
        if (const auto pruned = removeItemFromSavedProjectFile (juce::File (services.currentProjectPath), { *itemId });
            pruned.failed())
            logMessage (logWarn, logTag, "LIBRARY_REMOVE cleanup file-prune failed: " + pruned.getErrorMessage());
}

// A handler either logs its own "recv" line, as handleLibraryAdd does, or has it declared here
// with logging(), as the relink does; doing both would log the request twice. Entries that chain
// such calls must name Route, the others can be plain braces.
constexpr Route routes[] = {
    Route { "LIBRARY_ITEM_RELINK", handleLibraryItemRelink, "Relink library item" }
        .logging (logInfo, "recv LIBRARY_ITEM_RELINK itemId={itemId} path={filePath}"),
    Route { "LIBRARY_ITEM_SAVE_AS_SAMPLE", handleLibraryItemSaveAsSample }
        .logging (logInfo, "recv LIBRARY_ITEM_SAVE_AS_SAMPLE libraryItemId={libraryItemId} itemId={itemId}", "samples"),
    { "LIBRARY_ADD", handleLibraryAdd, "Update library item" },
    { "LIBRARY_REMOVE", handleLibraryRemove, "Remove library item" },
    { "LIBRARY_DELETE_ARTIFACTS", handleLibraryDeleteArtifacts },
    { "LIBRARY_REANALYSE", handleLibraryReanalyse, "Reanalyse library item" },
    { "LIBRARY_ITEM_SET_AUDIO_TYPE", handleLibraryItemSetAudioType, "Change library item classification" },
    { "LIBRARY_ITEM_SET_COVER_HIDDEN", handleLibraryItemSetCoverHidden },
    { "LIBRARY_ITEM_SET_COVER_OVERRIDE", handleLibraryItemSetCoverOverride },
    { "LIBRARY_ITEM_SET_MANUAL_TEMPO", handleLibraryItemSetManualTempo, "Set manual tempo", "itemId" },
    { "LIBRARY_ITEM_CORRECT_TEMPO", handleLibraryItemCorrectTempo, "Correct tempo", {}, affectsTransitions },
    Route { "CLIP_SAVE_AS_SAMPLE", handleClipSaveAsSample }
        .logging (logInfo, "recv CLIP_SAVE_AS_SAMPLE clipId={clipId} itemId={itemId}", "samples"),
    Route { "CLIP_SLICE_TO_SAMPLES", handleClipSliceToSamples }
        .withId ("clipId").logging (logInfo, "recv CLIP_SLICE_TO_SAMPLES clipId={clipId}", "samples"),
    Route { "CLIP_SPLIT_CHANNELS", handleClipSplitChannels }
        .logging (logInfo, "recv CLIP_SPLIT_CHANNELS jobId={jobId} clipId={clipId}", "samples"),
};
} // namespace

// The one name here visible outside the file. The table has static storage, so it lasts as long as
// the process whatever the family keeps of it.
RouteFamily libraryRoutes()
{
    return makeRouteFamily ("LIBRARY", routes);
}

} // namespace quorvalen
