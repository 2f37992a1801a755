/*
 * Derives take names and numbers from what the library already lists, without looking at the disk.
 * The next number is one above the highest found, so gaps are not filled: takes 1 and 4 lead to
 * "Recording 5".
 */
#include "project/RecordingNames.h"

#include "project/ProjectIds.h"
#include "project/ProjectState.h"

namespace quorvalen
{

int recordingNumberOf (const juce::String& name)
{
    const int wav = name.toLowerCase().lastIndexOf (".wav");
    const auto stem = wav >= 0 ? name.substring (0, wav) : name;
    if (! stem.startsWith ("Recording "))
        return 0;
    const auto digits = stem.fromFirstOccurrenceOf (" ", false, false).trim();
    if (digits.isEmpty() || ! digits.containsOnly ("0123456789"))
        return 0;
    // Nine digits always fit an int. Longer numbers become one less than the int maximum, so that
    // the + 1 in nextRecordingName cannot overflow.
    return digits.length() > 9 ? std::numeric_limits<int>::max() - 1 : digits.getIntValue();
}

juce::String nextRecordingName (const ProjectState& project)
{
    int highest = 0;
    for (const auto& item : project.getLibraryNode())
        for (const auto* key : { &ProjectIds::displayName, &ProjectIds::name })
            highest = std::max (highest, recordingNumberOf (item.getProperty (*key).toString()));
    return "Recording " + juce::String (highest + 1);
}

TakenFileNames libraryFileNamesIn (const ProjectState& project, const juce::File& folder)
{
    TakenFileNames names;
    // Relative paths are skipped, as juce::File expects absolute ones, and a file in a subfolder
    // of `folder` does not count.
    for (const auto& item : project.getLibraryNode())
        for (const auto* key : { &ProjectIds::filePath, &ProjectIds::playbackFilePath })
            if (const auto path = item.getProperty (*key).toString(); juce::File::isAbsolutePath (path))
                if (const juce::File file (path); file.getParentDirectory() == folder)
                    names.add (file.getFileName());
    return names;
}

} // namespace quorvalen
