#pragma once

#include "recording/TakeFinalising.h"

#include <juce_core/juce_core.h>

namespace quorvalen
{
class ProjectState;

/** "Recording N" for the next take: one more than the highest N that a
    library item's name or file name (without its ".wav" ending) carries
    after "Recording "; "Recording 1" when none does. Thread: message. */
juce::String nextRecordingName (const ProjectState& project);

/** The number a name gives after "Recording " (digits only), or 0. */
int recordingNumberOf (const juce::String& name);

/** The names of the files in `folder` that library items name (as their
    file or their playback file), whether or not those files are there: a
    take's files may not be written under them. Thread: message. */
TakenFileNames libraryFileNamesIn (const ProjectState& project, const juce::File& folder);

} // namespace quorvalen
