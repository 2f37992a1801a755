#include "library/DecodePrefetch.h"

#include "core/PoolJob.h"
#include "library/DecodedAudioCache.h"
#include "project/ProjectState.h"

namespace quorvalen
{
void prefetchDecodedAudio (const juce::String& filePath, juce::AudioFormatManager& formats, ProjectState& project,
                           juce::ThreadPool& pool, DecodedAudioCache& cache)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (! needsDecodedCopy (filePath, formats, cache))
        return;
    const juce::File source (filePath);

    PoolJob job;
    job.name = "decode-prefetch";
    job.logTag = "decodedcache";
    job.failureText = "prefetch of " + source.getFileName() + " failed";
    job.work = [filePath, &formats, &cache, &project] (const JobContext& context)
    {
        const auto decoded = cache.getOrDecode (juce::File (filePath), formats, context.stopCheck());

        // A readable WAV comes back as itself: there is no copy to note.
        if (decoded == juce::File() || decoded == juce::File (filePath) || ! decoded.existsAsFile())
            return;

        context.deliver ([&project, filePath, copy = decoded.getFullPathName()]
                         { recordDecodedPlaybackFile (project, filePath, copy); });
    };
    runPoolJob (pool, std::move (job), JobRecipients (project));
}

bool needsDecodedCopy (const juce::String& filePath, juce::AudioFormatManager& formats, const DecodedAudioCache& cache)
{
    if (filePath.isEmpty() || ! juce::File::isAbsolutePath (filePath))
        return false;
    const juce::File source (filePath);
    // A WAV the reader plays is read as it is (getOrDecode hands the source
    // back): it never gets a copy. Another file named ".wav" does.
    return source.existsAsFile() && ! cache.cachePathFor (source).existsAsFile()
           && ! DecodedAudioCache::isReadAsItIs (source, formats);
}

void recordDecodedPlaybackFile (ProjectState& project, const juce::String& sourcePath, const juce::String& decodedPath)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (const auto itemId = project.findLibraryItemIdForFile (sourcePath); itemId.isNotEmpty())
        project.setLibraryItemPlaybackFilePath (itemId, decodedPath);
}

} // namespace quorvalen
