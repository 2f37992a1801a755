/*
 * Turns the files of a finished stem separation into library items and tells the frontend about
 * them. Inside one undo step, addSeparatedStems adds an item per stem and then, if the source item
 * still exists, passes the source's tempo on to the new items. The collected item ids are matched
 * by position with the stems to complete the payload. The project state is broadcast before the
 * message that names the new items.
 */
#include "library/StemLibraryItems.h"

#include "core/Logger.h"
#include "core/Replies.h"
#include "core/Services.h"
#include "library/TempoApply.h"
#include "project/JobCompletion.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectRecords.h"
#include "project/ProjectState.h"

namespace quorvalen
{
namespace
{
// Returns the new item's id, generated here, which the caller needs for the tempo step and for the
// payload.
juce::String addStemItem (ProjectState& project, const StemSeparationRequest& request, const StemResultFile& stem,
                          bool sourceExists)
{
    const juce::File file (stem.filePath);
    LibraryItemRecord record;
    record.itemId = juce::Uuid().toDashedString();
    record.filePath = stem.filePath;
    record.fileName = file.getFileName();
    record.durationMs = stem.durationMs;
    record.sampleRateHz = (int) stem.sampleRate;
    record.channelCount = stem.channelCount;
    record.playbackFilePath = stem.filePath;
    record.kind = "stem";
    record.displayName = request.sourceName + " - " + stem.stem;
    // Without a source item there is nothing to link to or to take a media id from, so both fields
    // keep their defaults.
    if (sourceExists)
    {
        record.sourceItemId = request.sourceItemId;
        record.mediaId = project.resolveMediaId (request.sourceItemId);
    }
    record.sourceClipId = request.clipId;
    // A length of 0 means no window was separated, and the record's window fields stay at their
    // defaults.
    if (request.windowLengthMs > 0)
    {
        record.sourceInMs = request.windowStartMs;
        record.sourceDurationMs = request.windowLengthMs;
    }
    project.upsertLibraryItem (record);
    return record.itemId;
}

void addItemFields (juce::var& entry, const juce::String& itemId, const std::optional<StoredPeaks>& peaks)
{
    auto* object = entry.getDynamicObject();
    object->setProperty ("itemId", itemId);
    // The item id is set before this return, so a stem without peaks is still identified and
    // merely lacks the four peak fields.
    if (! peaks)
        return;
    object->setProperty ("cachePath", peaks->cachePath);
    object->setProperty ("peakCount", peaks->peakCount);
    object->setProperty ("laneCount", peaks->laneCount);
    object->setProperty ("peaksPerSecond", peaks->peaksPerSecond);
}
} // namespace

void addSeparatedStems (Services& services, Replies& replies, const StemSeparationRequest& request,
                        const std::vector<FinishedStem>& stems)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& project = services.project;
    // Checked once before the edit, so all stems of a separation are either linked to the source
    // or left without one.
    const bool sourceExists = project.hasLibraryItem (request.sourceItemId);
    juce::StringArray itemIds;
    // The edit fills `itemIds` by reference, and the code after this call relies on it having run
    // by then.
    completeJobEdit (project, replies, separateStemsUndoLabel,
                     [&]
                     {
                         for (const auto& stem : stems)
                             itemIds.add (addStemItem (project, request, stem.file, sourceExists));
                         if (sourceExists)
                         {
                             const TempoTargets targets { project, services.engine, services.clips, replies, services.tempoJobs };
                             // A second pass, so the items are all in the library before tempo is
                             // handed on.
                             for (const auto& itemId : itemIds)
                                 inheritTempoFromSource (targets, itemId, request.sourceItemId, false);
                         }
                         return true;
                     });

    std::vector<StemResultFile> files;
    for (const auto& stem : stems)
        files.push_back (stem.file);
    auto payload = buildStemReadyPayload (request.jobId, request.clipId, request.sourceName, files);
    // Entries, ids and stems share the order of `stems`, so one index pairs them. The bound on
    // `itemIds` also keeps `stems[i]` in range, as at most one id is added per stem.
    if (auto* entries = payload["stems"].getArray())
        for (int i = 0; i < entries->size() && i < itemIds.size(); ++i)
            addItemFields (entries->getReference (i), itemIds[i], stems[(size_t) i].peaks);
    // Goes out first so that the frontend already has the new items when "STEM_READY" refers to
    // them by id.
    replies.broadcast ("PROJECT_STATE", buildProjectStatePayload (services.currentProjectPath, project, ProjectStateKind::update));
    replies.broadcast ("STEM_READY", payload);
    logMessage (logInfo, "stems", "stems of job=" + request.jobId + " added to the library: " + itemIds.joinIntoString (","));
}

} // namespace quorvalen
