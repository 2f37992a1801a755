#include "project/ProjectIds.h"
#include "project/ProjectState.h"
#include "project/ProjectTreeUtils.h"

namespace quorvalen
{
using namespace project_tree;

namespace
{
/** Every TRACK property that colours the sound between the clips and the
    track's gain; absent, each reads as its effect's neutral setting. */
const juce::Identifier* const trackSoundProperties[] {
    &ProjectIds::pan,           &ProjectIds::sendReverb,      &ProjectIds::sendDelay,      &ProjectIds::toneBassDb,
    &ProjectIds::toneMidDb,     &ProjectIds::toneTrebleDb,    &ProjectIds::toneFilter,     &ProjectIds::levelerAmount,
    &ProjectIds::punchAmount,   &ProjectIds::saturationDrive, &ProjectIds::saturationMix,  &ProjectIds::bitCrusherRate,
    &ProjectIds::bitCrusherBits, &ProjectIds::bitCrusherBoost, &ProjectIds::bitCrusherMix, &ProjectIds::automation,
};

void makeTrackDry (juce::ValueTree track)
{
    for (const auto* property : trackSoundProperties)
        track.removeProperty (*property, nullptr);
    for (int i = track.getNumChildren(); --i >= 0;)
        if (const auto child = track.getChild (i); child.hasType (ProjectIds::PLUGIN) || child.hasType (ProjectIds::BEAT_REPEAT))
            track.removeChild (i, nullptr);
}
} // namespace

void ProjectState::keepTracksDry (const juce::StringArray& trackIds)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const DirtySuspension unjudged (*this);
    for (int i = tree.getNumChildren(); --i >= 0;)
    {
        const auto child = tree.getChild (i);
        if (! child.hasType (ProjectIds::TRACK))
            continue;
        if (trackIds.contains (readText (child, ProjectIds::id)))
            makeTrackDry (child);
        else
            tree.removeChild (i, nullptr);
    }
    tree.removeProperty (ProjectIds::mixGlueAmount, nullptr);
}

} // namespace quorvalen
