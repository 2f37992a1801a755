#include "library/PlaybackFile.h"

#include "library/DecodedAudioCache.h"
#include "project/ProjectState.h"

namespace quorvalen
{

juce::String resolvePlaybackFile (const juce::String& filePath, ProjectState& project, const DecodedAudioCache& cache)
{
    JUCE_ASSERT_MESSAGE_THREAD

    // juce::File rejects a relative path; no library file is one.
    if (filePath.isEmpty() || ! juce::File::isAbsolutePath (filePath) || ! juce::File (filePath).existsAsFile())
        return filePath;

    const auto recorded = project.getPlaybackFilePathForFile (filePath);
    const auto copy = cache.cachePathFor (juce::File (filePath));
    if (copy.existsAsFile())
    {
        const auto copyPath = copy.getFullPathName();
        if (recorded != copyPath)
            if (const auto itemId = project.findLibraryItemIdForFile (filePath); itemId.isNotEmpty())
                project.setLibraryItemPlaybackFilePath (itemId, copyPath);
        return copyPath;
    }

    if (recorded.isEmpty() || ! recorded.endsWithIgnoreCase (".wav") || ! juce::File::isAbsolutePath (recorded))
        return filePath;

    const juce::File recordedFile (recorded);
    if (recordedFile.isAChildOf (cache.getFolder()) || ! recordedFile.existsAsFile())
        return filePath;
    return recorded;
}

} // namespace quorvalen
