// "SCRATCH_SAVE_AS_SAMPLE": a pattern performed on the open session baked to
// a sample. The handler stores the pattern and queues the bake on the render
// lane; the bake (ScratchBake.h) writes the take, the source and the notation
// and makes the take's peaks; its completion adds the library item on the
// message thread through completeJobEdit and answers "SAMPLE_SAVED".
#include "scratch/ScratchBakeHandlers.h"

#include "core/JsonText.h"
#include "core/Logger.h"
#include "core/LongJobs.h"
#include "core/PayloadReaders.h"
#include "core/PoolJob.h"
#include "core/Replies.h"
#include "core/Routes.h"
#include "core/Services.h"
#include "library/NewFilePeaks.h"
#include "project/DocumentLimits.h"
#include "project/JobCompletion.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectRecords.h"
#include "project/ProjectState.h"
#include "project/ProjectWorkDir.h"
#include "project/ScratchPattern.h"
#include "scratch/ScratchBake.h"
#include "scratch/ScratchEngine.h"
#include "scratch/ScratchRequestReaders.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "scratch";
constexpr const char* saveScratchUndoLabel = "Save scratch";
constexpr const char* noPreparedSourceError = "No prepared scratch source to bake";
constexpr const char* noFolderError = "Could not create scratch folder";
constexpr const char* bakeFailedError = "Could not bake scratch pattern";
constexpr const char* projectChangedError = "Another project was opened before the scratch was baked";
constexpr double notGiven = -1.0;

/** The request's part of a bake, kept for its completion. */
struct BakeOrder
{
    ScratchPattern pattern;
    juce::String itemId;
    juce::String sourceItemId;
    juce::String mediaId;
    double sourceInMs = notGiven;
    double sourceDurationMs = notGiven;
    juce::uint64 documentNumber = 0;  // the document the bake was asked in, the only one it may edit
};

/** A window number the frontend may leave out: below 0 (absent) stays
    "not given"; anything else is clamped, in floating point, to what a
    document holds, so it converts safely wherever it is read as an integer. */
double windowNumber (const juce::var& payload, const char* field)
{
    const auto value = readOptionalNumber (payload, field);
    if (! value || ! std::isfinite (*value) || *value < 0.0)
        return notGiven;
    return std::min (*value, maxTimelineMs);
}

/** The notation file's text: the pattern as it came, multi-line, standard JSON. */
juce::String notationTextOf (const juce::var& patternValue)
{
    const auto text = juce::JSON::toString (patternValue, false, 15);
    return juce::String::fromUTF8 (withStandardJsonEscapes (text.toStdString()).c_str());
}

void sendFailure (Replies& replies, const juce::String& itemId, const juce::String& error)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("itemId", itemId);
    payload->setProperty ("ok", false);
    payload->setProperty ("error", error);
    replies.broadcast ("SAMPLE_SAVED", juce::var (payload));
}

juce::var sampleSavedPayload (const BakeOrder& order, const ScratchBake& bake)
{
    const auto& peaks = *bake.peaks;
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("itemId", order.itemId);
    payload->setProperty ("ok", true);
    payload->setProperty ("filePath", bake.takeFile.getFullPathName());
    payload->setProperty ("fileName", bake.takeFile.getFileName());
    payload->setProperty ("name", bake.name);
    payload->setProperty ("durationMs", bake.durationMs);
    payload->setProperty ("sampleRate", bake.sampleRateHz);
    payload->setProperty ("channelCount", bake.channelCount);
    payload->setProperty ("cachePath", peaks.cachePath);
    payload->setProperty ("peakCount", peaks.peakCount);
    payload->setProperty ("laneCount", peaks.laneCount);
    payload->setProperty ("peaksPerSecond", peaks.peaksPerSecond);
    payload->setProperty ("audioType", "simple");
    payload->setProperty ("scratchOrigin", true);
    payload->setProperty ("scratchPatternId", order.pattern.id);
    payload->setProperty ("scratchSourcePath", bake.sourceFile.getFullPathName());
    if (order.sourceItemId.isNotEmpty())
        payload->setProperty ("sourceItemId", order.sourceItemId);
    if (order.sourceInMs >= 0.0)
        payload->setProperty ("sourceInMs", order.sourceInMs);
    if (order.sourceDurationMs > 0.0)
        payload->setProperty ("sourceDurationMs", order.sourceDurationMs);
    return juce::var (payload);
}

/** The take as a library item with its scratch link, then the answers.
    Runs inside the bake's undo step. Thread: message. */
bool addBakedSample (Services& services, Replies& replies, const BakeOrder& order, const ScratchBake& bake)
{
    auto& project = services.project;
    LibraryItemRecord record;
    record.itemId = order.itemId;
    record.filePath = bake.takeFile.getFullPathName();
    record.fileName = bake.takeFile.getFileName();
    record.playbackFilePath = record.filePath;
    record.kind = "sample";
    record.displayName = bake.name;
    record.durationMs = bake.durationMs;
    record.sampleRateHz = (int) std::clamp (bake.sampleRateHz, 0.0, (double) std::numeric_limits<int>::max());
    record.channelCount = bake.channelCount;
    record.sourceItemId = order.sourceItemId;
    record.sourceInMs = order.sourceInMs;
    record.sourceDurationMs = order.sourceDurationMs;
    record.mediaId = order.mediaId;
    if (! project.upsertLibraryItem (record))
        return false;
    project.setLibraryItemAudioType (order.itemId, "simple");
    project.setLibraryItemScratchSource (order.itemId, order.pattern.id, bake.sourceFile.getFullPathName(), false);

    replies.broadcast ("SAMPLE_SAVED", sampleSavedPayload (order, bake));
    replies.broadcast ("PROJECT_STATE", buildProjectStatePayload (services.currentProjectPath, project, ProjectStateKind::update));
    return true;
}

void finishScratchSaveAsSample (Services& services, Replies& replies, const BakeOrder& order, const ScratchBake& bake)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (! bake.ok)
    {
        logMessage (logError, logTag, "SCRATCH_SAVE_AS_SAMPLE failed id=" + clientText (order.pattern.id) + " item=" + clientText (order.itemId)
                                          + ": " + bake.error);
        return sendFailure (replies, order.itemId, bake.error);
    }
    if (! isJobDocumentOpen (services.project, order.documentNumber,
                             "SCRATCH_SAVE_AS_SAMPLE id=" + clientText (order.pattern.id) + " item=" + clientText (order.itemId)))
        return sendFailure (replies, order.itemId, projectChangedError);
    if (! completeJobEdit (services.project, replies, saveScratchUndoLabel,
                           [&] { return addBakedSample (services, replies, order, bake); }))
    {
        logMessage (logError, logTag, "SCRATCH_SAVE_AS_SAMPLE: item not added id=" + clientText (order.pattern.id) + " item=" + clientText (order.itemId));
        return sendFailure (replies, order.itemId, bakeFailedError);
    }
    logMessage (logInfo, logTag, "SCRATCH_SAVE_AS_SAMPLE ok id=" + clientText (order.pattern.id) + " item=" + clientText (order.itemId));
}

void queueBake (const Request& request, BakeOrder order, ScratchBakeInput input)
{
    auto& services = request.services;
    auto& replies = request.replies;
    const auto held = std::make_shared<const std::pair<BakeOrder, ScratchBakeInput>> (std::move (order), std::move (input));
    auto makePeaks = newFilePeaksMaker (services);

    PoolJob job;
    job.name = "scratch-bake";
    job.logTag = logTag;
    job.failureText = "SCRATCH_SAVE_AS_SAMPLE bake of id=" + clientText (held->first.pattern.id) + " failed";
    job.work = [held, makePeaks, &services, &replies] (const JobContext& context)
    {
        auto bake = std::make_shared<const ScratchBake> (bakeScratchSample (held->second, makePeaks, context.stopCheck()));
        if (context.stopRequested())
            return;  // shut-down: nobody is left to answer
        context.deliver ([held, bake, &services, &replies] { finishScratchSaveAsSample (services, replies, held->first, *bake); });
    };
    // What the work threw (an allocation the render could not get) is logged
    // by the runner; the frontend still gets its answer.
    job.onFailure = [held, &replies] (const JobContext& context)
    {
        context.deliver ([held, &replies] { sendFailure (replies, held->first.itemId, bakeFailedError); });
    };
    services.longJobs.submit (LongJobKind::render, std::move (job), JobRecipients (services.project, replies));
}
} // namespace

void handleScratchSaveAsSample (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto& payload = request.payload;
    auto& services = request.services;
    auto& project = services.project;

    if (! checkScratchProtocolVersion (payload))
        return logMessage (logWarn, logTag, "rejected SCRATCH_SAVE_AS_SAMPLE: bad protocolVersion");
    const auto patternValue = payload.getProperty ("pattern", {});
    if (! patternValue.isObject())
        return logMessage (logWarn, logTag, "rejected SCRATCH_SAVE_AS_SAMPLE: missing pattern object");
    auto pattern = parseScratchPattern (patternValue);
    if (! pattern)
        return logMessage (logWarn, logTag, "rejected SCRATCH_SAVE_AS_SAMPLE: pattern failed validation");
    const auto itemId = readRequiredNonEmptyString (payload, "itemId");
    if (! itemId)
        return logMessage (logWarn, logTag, "rejected SCRATCH_SAVE_AS_SAMPLE: missing itemId");

    BakeOrder order;
    order.itemId = *itemId;
    order.documentNumber = project.getDocumentNumber();
    order.sourceItemId = readOptionalString (payload, "sourceItemId").value_or (juce::String());
    order.sourceInMs = windowNumber (payload, "sourceInMs");
    order.sourceDurationMs = windowNumber (payload, "sourceDurationMs");
    if (order.sourceItemId.isNotEmpty())
        order.mediaId = project.resolveMediaId (order.sourceItemId);

    ScratchBakeInput input;
    input.sampleName = readOptionalString (payload, "sampleName").value_or (juce::String()).trim();
    if (input.sampleName.isEmpty())
        input.sampleName = pattern->name.trim();  // sanitised to "Scratch" by the bake when empty too

    if (const auto refusal = scratchPatternStoreRefusal (project, *pattern))
        return logMessage (logWarn, logTag, "SCRATCH_SAVE_AS_SAMPLE: notation persist failed id=" + clientText (pattern->id)
                                                + ": " + *refusal);
    // A step of its own: the request is no undoable message type, so the
    // store would otherwise join the user's previous edit, and undoing that
    // edit would delete the pattern the baked item names.
    const auto stored = completeJobEdit (project, request.replies, saveScratchUndoLabel, [&]
    {
        return project.hasScratchPattern (pattern->id) ? project.replaceScratchPattern (pattern->id, patternValue)
                                                       : project.saveScratchPattern (patternValue);
    });
    if (! stored)
        return logMessage (logWarn, logTag, "SCRATCH_SAVE_AS_SAMPLE: notation persist failed id=" + clientText (pattern->id));

    // The platter source keeps its last prepared audio after a close and
    // while a new session prepares: a bake then renders over that.
    auto& session = services.scratch.getSession();
    input.source = session.preparedBuffer();
    input.sampleRateHz = session.preparedSampleRate();
    if (input.source == nullptr || input.source->getNumChannels() < 1 || input.source->getNumSamples() < 1
        || ! (input.sampleRateHz > 0.0))
        return sendFailure (request.replies, order.itemId, noPreparedSourceError);

    const auto scratches = projectWorkDir (services.currentProjectPath, "scratches");
    if (scratches == juce::File())
        return sendFailure (request.replies, order.itemId, noFolderError);
    input.folder = scratchPatternFolder (scratches, pattern->id);  // directly inside "scratches", whatever the id
    input.pattern = *pattern;
    input.notationText = notationTextOf (patternValue);
    order.pattern = std::move (*pattern);

    logMessage (logInfo, logTag, "SCRATCH_SAVE_AS_SAMPLE queued id=" + clientText (order.pattern.id) + " item=" + clientText (order.itemId));
    queueBake (request, std::move (order), std::move (input));
}

} // namespace quorvalen
