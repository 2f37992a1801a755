// Splitting a clip's window into one file per channel: each file keeps the
// source's channel count and carries the chosen channel in all of them.
#include "library/ChannelSplit.h"

#include "core/FileExistence.h"
#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/PoolJob.h"
#include "core/Replies.h"
#include "core/Routes.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "library/SampleExport.h"
#include "library/SampleExportHandlers.h"
#include "project/ProjectState.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <utility>
#include <vector>

namespace quorvalen
{
namespace
{
constexpr const char* logTag = "samples";
// Used when a render fails without giving a reason, and as the whole error when the job's failure
// callback builds the result.
constexpr const char* splitFailedError = "Could not split channels";

// Everything the pool thread needs, copied out of the request and the project on the message
// thread, so the render never reads project state and later edits to the clip don't change a split
// already queued.
struct ChannelSplitJob
{
    juce::String jobId;
    juce::String clipId;
    juce::String sourceName;
    juce::StringArray channels;  // "left" or "right", in request order, repeats kept
    juce::File outputFolder;
    juce::File sourceFile;
    double inMs = 0.0;
    double durationMs = 0.0;
};

struct ChannelSplitResult
{
    juce::String jobId;
    juce::String clipId;
    juce::String sourceName;
    std::vector<std::pair<juce::String, juce::File>> outputs;  // channel name, file, in the order written
    juce::String error;  // the failure that ended the split; empty when every channel was written
};

// Zero-based index of the channel to copy. Whatever is not "right" gives 0, which is sound only
// because the handler lets no other name than "left" and "right" into the job.
int copyChannelFor (const juce::String& channel)
{
    return channel == "right" ? 1 : 0;
}

// Reserves a file and renders into it, one channel after the other, and ends at the first failure.
// With left and right requested and right failing, the result holds the left file and an error,
// which the broadcast reports as a failed split.
ChannelSplitResult runChannelSplitJob (const ChannelSplitJob& job, juce::AudioFormatManager& formats,
                                       const std::function<bool()>& shouldStop)
{
    ChannelSplitResult result { job.jobId, job.clipId, job.sourceName, {}, {} };
    for (const auto& channel : job.channels)
    {
        // A source named "Kick" gives "Kick (L)" or "Kick (R)" before sanitising.
        const auto base = sanitizeSampleBaseName (job.sourceName + (channel == "right" ? " (R)" : " (L)"));
        auto reserved = reserveSampleFile (job.outputFolder, base);
        if (reserved.error.isNotEmpty())
        {
            result.error = reserved.error;
            break;
        }

        const auto render = renderSampleAudio (job.sourceFile, *reserved.output, job.inMs, job.durationMs, formats, std::nullopt,
                                               copyChannelFor (channel), shouldStop);
        if (! render.ok)
        {
            releaseSampleFile (reserved);  // nothing was installed
            // The error must never stay empty here: once an earlier channel is in the outputs, an
            // empty error would make the broadcast announce the split as ready.
            result.error = render.error.isNotEmpty() ? render.error : juce::String (splitFailedError);
            break;
        }
        // Reached only after a successful render, so the outputs never name a file that was
        // reserved but not written.
        result.outputs.emplace_back (channel, reserved.file);
    }
    return result;
}

// An array of {channel, filePath} objects, shared by the ready and the failed answer. Each var
// takes a counted reference to its DynamicObject, so nothing is deleted by hand.
juce::var channelsPayload (const ChannelSplitResult& result)
{
    juce::Array<juce::var> channels;
    for (const auto& [channel, file] : result.outputs)
    {
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("channel", channel);
        entry->setProperty ("filePath", file.getFullPathName());
        channels.add (juce::var (entry));
    }
    return channels;
}

// Turns a result into the one answer the frontend gets, for a finished job as well as for one that
// ended in the failure callback.
void broadcastChannelSplitResult (Replies& replies, const ChannelSplitResult& result)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("jobId", result.jobId);
    payload->setProperty ("clipId", result.clipId);

    // A split that lost a channel is a failure, even with the others written:
    // the frontend would otherwise take a partial split for the whole one.
    if (result.outputs.empty() || result.error.isNotEmpty())
    {
        payload->setProperty ("code", "io");
        payload->setProperty ("error", result.error.isNotEmpty() ? result.error : juce::String (splitFailedError));
        if (! result.outputs.empty())
            payload->setProperty ("channels", channelsPayload (result));  // written before the failure; they stay
        logMessage (logWarn, logTag, "channel split jobId=" + result.jobId + " failed: " + result.error);
        replies.broadcast ("CHANNEL_SPLIT_FAILED", juce::var (payload));
        return;
    }

    payload->setProperty ("sourceName", result.sourceName);
    payload->setProperty ("channels", channelsPayload (result));
    logMessage (logInfo, logTag, "channel split jobId=" + result.jobId + " wrote " + juce::String ((int) result.outputs.size()));
    replies.broadcast ("CHANNEL_SPLIT_READY", juce::var (payload));
}

} // namespace

// Checks the request, copies what the split needs into a job and queues it; the rendering happens
// on the pool and the answer is broadcast later.
void handleClipSplitChannels (const Request& request)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto& payload = request.payload;
    // Both ids are read before either is tested, so a request lacking both is warned about both.
    const auto jobId = readRequiredNonEmptyString (payload, "jobId");
    const auto clipId = readRequiredNonEmptyString (payload, "clipId");
    const auto* requested = payload.getProperty ("channels", {}).getArray();
    if (! jobId || ! clipId)
        return;  // the reader warned
    if (requested == nullptr)
        return logMessage (logWarn, logTag, "CLIP_SPLIT_CHANNELS without a channels array");

    ChannelSplitJob job;
    // Other entries are dropped without failing the request: ["right", "mid", "left"] becomes
    // right, then left.
    for (const auto& channel : *requested)
        if (channel.isString() && (channel.toString() == "left" || channel.toString() == "right"))
            job.channels.add (channel.toString());
    // Past this check the job has at least one channel, so its result holds at least one file or
    // an error.
    if (job.channels.isEmpty())
        return logMessage (logWarn, logTag, "CLIP_SPLIT_CHANNELS names neither \"left\" nor \"right\"");

    const auto& project = request.services.project;
    const auto audio = ClipAudio::of (project, *clipId);
    job.jobId = *jobId;
    job.clipId = *clipId;
    // A missing and an empty name are treated alike: both fall back to a name taken from the
    // clip's source path.
    job.sourceName = readOptionalString (payload, "sourceName").value_or (juce::String());
    if (job.sourceName.isEmpty())
        job.sourceName = sampleSourceStem (audio.sourcePath);
    // The source path decides the folder and the fallback name, while the audio itself is read
    // from fileToRead.
    job.outputFolder = sampleOutputFolder (request.services.currentProjectPath, "channels", audio.sourcePath);
    job.sourceFile = absoluteFileOrNone (audio.fileToRead);
    job.inMs = project.getClipInMs (*clipId);
    job.durationMs = project.getClipDurationMs (*clipId);

    auto& formats = request.services.engine.getFormatManager();
    auto& replies = request.replies;
    PoolJob poolJob;
    poolJob.name = "channel-split";
    poolJob.logTag = logTag;
    poolJob.failureText = "channel split jobId=" + job.jobId + " threw";
    // The job is captured by copy because the failure callback needs its own and both run after
    // this function has returned. The format manager is captured by reference, so it must outlive
    // the job.
    poolJob.work = [job, &formats, &replies] (const JobContext& context)
    {
        auto result = runChannelSplitJob (job, formats, context.stopCheck());
        // The replies are touched only inside the delivered callback, since broadcasting belongs
        // to the message thread.
        context.deliver ([&replies, result = std::move (result)] { broadcastChannelSplitResult (replies, result); });
    };
    // Builds a result with no outputs and the general error, which sends the broadcast down its
    // failure branch with the same jobId and clipId.
    poolJob.onFailure = [job, &replies] (const JobContext& context)
    {
        ChannelSplitResult result { job.jobId, job.clipId, job.sourceName, {}, splitFailedError };
        context.deliver ([&replies, result = std::move (result)] { broadcastChannelSplitResult (replies, result); });
    };
    // The replies may go before the split ends: its answer is then dropped.
    runPoolJob (request.services.pool, std::move (poolJob), JobRecipients (replies));
}

} // namespace quorvalen
