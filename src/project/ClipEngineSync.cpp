// Bringing one engine clip in line with the document: what a clip rebuilt
// from another file needs so that nothing but its audio changes.
#include "project/ClipEngineSync.h"

#include "engine/clips/ClipPlayer.h"
#include "project/ProjectEngineSync.h"
#include "project/ProjectIds.h"
#include "project/ProjectState.h"
#include "project/ProjectTreeUtils.h"

namespace quorvalen
{
using namespace project_tree;

// Compares the item id stored for each clip in the document, so clips the engine failed to open
// are listed too.
juce::StringArray findClipsOfLibraryItem (const ProjectState& project, const juce::String& itemId)
{
    juce::StringArray clipIds;
    // Without this exit, an empty id would match any clip whose own item id reads as empty.
    if (itemId.isEmpty())
        return clipIds;
    for (const auto& clipId : project.getAllClipIds())
        if (project.getClipLibraryItemId (clipId) == itemId)
            clipIds.add (clipId);
    return clipIds;
}

bool rebuildEngineClip (ClipPlayer& clips, const ProjectState& project, const juce::String& clipId, const juce::File& file,
                        juce::String& error)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto clip = project.findClip (clipId);
    const auto trackId = project.getClipTrackId (clipId);
    // Checked before the player is touched: an unknown clip returns here with its engine clip, if
    // any, still in place.
    if (! clip.isValid() || trackId.isEmpty())
    {
        error = "no clip '" + clipId + "' in the project";
        return false;
    }

    // The old clip goes before the new file is tried, so a failed addClip below leaves the player
    // without this id.
    if (clips.hasClip (clipId))
        clips.removeClip (clipId);
    if (! clips.addClip (trackId, clipId, file, readDouble (clip, ProjectIds::offsetMs, 0.0),
                         readDouble (clip, ProjectIds::inMs, 0.0), readDouble (clip, ProjectIds::durationMs, 0.0),
                         project.getEffectiveTrackGain (trackId), &error))
        return false;

    // Needs the clip addClip just made, which so far has only its placement and gain.
    syncClipToEngine (clips, project, clip, EngineClipSettings::fresh);
    return true;
}

} // namespace quorvalen
