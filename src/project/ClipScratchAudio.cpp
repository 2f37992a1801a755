// What a clip's scratch pattern replays over, decided from the document.
#include "project/ClipScratchAudio.h"

#include "core/FileExistence.h"
#include "core/LongJobs.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "engine/clips/ClipPlayer.h"
#include "project/ProjectRecords.h"
#include "project/ProjectState.h"
#include "project/ProjectWorkDir.h"

namespace quorvalen
{
namespace
{
/** The session's audio for the clip, or the file (an empty job) when that is
    the window as the file holds it. A clip the document cannot describe has
    no session audio either, and reads its file. */
ScratchAudioJob scratchAudioJobFor (const ProjectState& document, const juce::String& clipId,
                                    const juce::String& projectPath, const AudioReaderFactory& createReader)
{
    const auto spec = document.describeClipSource (clipId);
    if (! spec)
        return {};
    const auto request = scratchPreparationRequestFor (*spec);
    if (! request.reversed && ! isWarpNeeded (request))
        return {};

    const auto cacheFolder = projectWorkDir (projectPath, "scratch-cache");
    ScratchAudioJob job;
    // The cache entry names the request and the source as it is on disk.
    job.key = scratchCacheFileName (request, cacheFolder).getFullPathName();
    job.make = [request, cacheFolder, createReader] (ScratchReplayAudio& made, juce::String& error,
                                                      const std::function<bool()>& stopRequested)
    {
        PreparedScratchSource prepared;
        if (! prepareScratchSource (request, cacheFolder, createReader, prepared, error, stopRequested, {}))
            return false;
        made = { prepared.buffer, prepared.sampleRate };
        return true;
    };
    return job;
}
} // namespace

ScratchPreparationRequest scratchPreparationRequestFor (const ScratchSourceSpec& spec)
{
    ScratchPreparationRequest request;
    request.sourceFile = absoluteFileOrNone (spec.filePath);
    request.inMs = spec.inMs;
    request.durationMs = spec.durationMs;
    request.reversed = spec.reversed;
    request.warpEnabled = spec.warpEnabled;
    request.warpMode = spec.warpMode;
    request.tempoRatio = spec.tempoRatio;
    request.semitones = spec.semitones;
    request.cents = spec.cents;
    return request;
}

void planClipScratchAudioFrom (const ProjectState& document, ClipPlayer& clips, Services& services)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& engine = services.engine;
    const AudioReaderFactory createReader = [&engine] (const juce::File& file) { return engine.createReaderFor (file); };
    // The project's path as it is when a clip is planned: a Save As moves the cache.
    const auto& projectPath = services.currentProjectPath;
    clips.setScratchAudioPlanner ([&document, &projectPath, createReader] (const juce::String& clipId)
                                  { return scratchAudioJobFor (document, clipId, projectPath, createReader); },
                                  [&longJobs = services.longJobs] (PoolJob job, JobRecipients recipients)
                                  { longJobs.submit (LongJobKind::render, std::move (job), std::move (recipients)); });
}

} // namespace quorvalen
