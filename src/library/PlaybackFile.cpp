/*
 * Chooses the path to read for a library file by checking the disk in order of preference, between
 * a read of the project's record and a report back to it.
 */
#include "library/PlaybackFile.h"

#include "library/DecodedAudioCache.h"
#include "project/ProjectState.h"

namespace quorvalen
{

juce::String probePlaybackFile (const juce::String& filePath, const juce::String& recorded, const DecodedAudioCache& cache)
{
    // juce::File rejects a relative path; no library file is one.
    if (filePath.isEmpty() || ! juce::File::isAbsolutePath (filePath) || ! juce::File (filePath).existsAsFile())
        return filePath;

    // Asked before the record is looked at, so a current copy wins over an older recorded one, and
    // a recorded path inside the cache folder that gets past here is not the current entry.
    if (const auto copy = cache.cachePathFor (juce::File (filePath)); copy.existsAsFile())
        return copy.getFullPathName();

    if (recorded.isEmpty() || ! recorded.endsWithIgnoreCase (".wav") || ! juce::File::isAbsolutePath (recorded))
        return filePath;

    const juce::File recordedFile (recorded);
    if (recordedFile.isAChildOf (cache.getFolder()) || ! recordedFile.existsAsFile())
        return filePath;
    return recorded;
}

juce::String resolvePlaybackFile (const juce::String& filePath, ProjectState& project, const DecodedAudioCache& cache)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto recorded = project.getPlaybackFilePathForFile (filePath);
    const auto playbackPath = probePlaybackFile (filePath, recorded, cache);
    project.notePlaybackFileFound (filePath, recorded, playbackPath);
    return playbackPath;
}

} // namespace quorvalen
