#include "library/DecodePrefetch.h"

#include "core/Logger.h"
#include "library/DecodedAudioCache.h"
#include "project/ProjectState.h"

#include <juce_events/juce_events.h>

#include <exception>

namespace quorvalen
{
namespace
{
class DecodePrefetchJob final : public juce::ThreadPoolJob
{
public:
    DecodePrefetchJob (juce::String path, juce::AudioFormatManager& formatsToUse, ProjectState& projectToUse,
                       DecodedAudioCache& cacheToUse)
        : juce::ThreadPoolJob ("decode-prefetch"),
          sourcePath (std::move (path)),
          formats (formatsToUse),
          project (&projectToUse),
          cache (cacheToUse)
    {
    }

    JobStatus runJob() override
    {
        // An exception must not leave this pool thread: JUCE would end the process.
        try
        {
            const auto decoded = cache.getOrDecode (juce::File (sourcePath), formats, [this] { return shouldExit(); });

            // A readable WAV comes back as itself: there is no copy to note.
            if (decoded == juce::File() || decoded == juce::File (sourcePath) || ! decoded.existsAsFile())
                return jobHasFinished;

            // The weak reference is copied here and read on the message thread only.
            juce::MessageManager::callAsync ([target = project, source = sourcePath, copy = decoded.getFullPathName()]
                                             {
                                                 if (auto* live = target.get())
                                                     recordDecodedPlaybackFile (*live, source, copy);
                                             });
        }
        catch (const std::exception& e)
        {
            logMessage (logError, "decodedcache", "prefetch of " + juce::File (sourcePath).getFileName() + " failed: " + e.what());
        }
        catch (...)
        {
            logMessage (logError, "decodedcache", "prefetch of " + juce::File (sourcePath).getFileName() + " failed");
        }
        return jobHasFinished;
    }

private:
    const juce::String sourcePath;
    juce::AudioFormatManager& formats;
    const juce::WeakReference<ProjectState> project;
    DecodedAudioCache& cache;
};
} // namespace

void prefetchDecodedAudio (const juce::String& filePath, juce::AudioFormatManager& formats, ProjectState& project,
                           juce::ThreadPool& pool, DecodedAudioCache& cache)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (filePath.isEmpty() || ! juce::File::isAbsolutePath (filePath))
        return;
    const juce::File source (filePath);
    // A WAV the reader plays is read as it is (getOrDecode hands the source
    // back): it never gets a copy. Another file named ".wav" does.
    if (! source.existsAsFile() || cache.cachePathFor (source).existsAsFile()
        || DecodedAudioCache::isReadAsItIs (source, formats))
        return;

    pool.addJob (new DecodePrefetchJob (filePath, formats, project, cache), true);
}

void recordDecodedPlaybackFile (ProjectState& project, const juce::String& sourcePath, const juce::String& decodedPath)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (const auto itemId = project.findLibraryItemIdForFile (sourcePath); itemId.isNotEmpty())
        project.setLibraryItemPlaybackFilePath (itemId, decodedPath);
}

} // namespace quorvalen
