// Bringing one engine clip in line with the document: what a clip rebuilt
// from another file needs so that nothing but its audio changes.
#include "project/ClipEngineSync.h"

#include "engine/clips/ClipPlayer.h"
#include "project/ProjectIds.h"
#include "project/ProjectState.h"
#include "project/ProjectTreeUtils.h"

namespace quorvalen
{
using namespace project_tree;

namespace
{
/** The settings ClipPlayer::addClip does not take. A fresh engine clip plays
    forwards, unwarped, without envelope, fades or stop, so only what the
    document sets needs sending. */
void applyStoredPlaybackSettings (ClipPlayer& clips, const ProjectState& project, const juce::String& clipId,
                                  const juce::ValueTree& clip)
{
    if (readFlag (clip, ProjectIds::reversed))
        clips.setClipReversed (clipId, true);

    // The ratio is the clip's own, or the project tempo over the tempo of the
    // item that owns it: the one the document measures the clip's length by.
    if (readFlag (clip, ProjectIds::warpEnabled))
        clips.setClipWarp (clipId, true, clip.getProperty (ProjectIds::warpMode, "rhythmic").toString(),
                           project.getClipEffectiveTiming (clipId).effectiveTempoRatio,
                           readDouble (clip, ProjectIds::semitones, 0.0), readDouble (clip, ProjectIds::cents, 0.0));

    if (const auto points = project.getClipEnvelopePoints (clipId); ! points.isEmpty())
        clips.setClipEnvelope (clipId, points);

    const auto fades = project.getClipTransitionFades (clipId);
    if (fades.hasFadeIn || fades.hasFadeOut)
        clips.setClipTransitionFades (clipId, fades.hasFadeIn, fades.fadeInStartMs, fades.fadeInEndMs, fades.hasFadeOut,
                                      fades.fadeOutStartMs, fades.fadeOutEndMs, fades.fadeInLinear ? 1 : 0,
                                      fades.fadeOutLinear ? 1 : 0);

    // The document keeps only whether a stop is on; its length is the engine's default.
    if (project.isClipBrakeEnabled (clipId))
        clips.setClipBrake (clipId, clips.getBrakeDefaultSeconds(), clips.getBrakeDefaultCurve());
    if (project.isClipBackspinEnabled (clipId))
        clips.setClipBackspin (clipId, clips.getBackspinDefaultSeconds(), clips.getBackspinDefaultSpeed(),
                               clips.getBackspinDefaultCurve());
}
} // namespace

juce::StringArray findClipsOfLibraryItem (const ProjectState& project, const juce::String& itemId)
{
    juce::StringArray clipIds;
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
    if (! clip.isValid() || trackId.isEmpty())
    {
        error = "no clip '" + clipId + "' in the project";
        return false;
    }

    if (clips.hasClip (clipId))
        clips.removeClip (clipId);
    if (! clips.addClip (trackId, clipId, file, readDouble (clip, ProjectIds::offsetMs, 0.0),
                         readDouble (clip, ProjectIds::inMs, 0.0), readDouble (clip, ProjectIds::durationMs, 0.0),
                         project.getEffectiveTrackGain (trackId), &error))
        return false;

    applyStoredPlaybackSettings (clips, project, clipId, clip);
    return true;
}

} // namespace quorvalen
