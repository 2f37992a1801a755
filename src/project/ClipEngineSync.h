#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{
class ClipPlayer;
class ProjectState;

/** The clips that play the library item, tracks in order, each track's clips
    in order. Thread: message. */
juce::StringArray findClipsOfLibraryItem (const ProjectState& project, const juce::String& itemId);

/** Adds the document's clip to the clip player again, reading `file`: its
    placement and its track's effective gain, then every playback setting the
    document stores for it (reverse, warp, gain envelope, transition fades,
    brake or backspin), so the rebuilt clip sounds as the old one did. An
    engine clip of that id is replaced; a clip the engine lacks is opened. False with `error` set when the clip
    is unknown or the file cannot be opened; the old engine clip is then gone.
    Thread: message. */
bool rebuildEngineClip (ClipPlayer& clips, const ProjectState& project, const juce::String& clipId, const juce::File& file,
                        juce::String& error);

} // namespace quorvalen
