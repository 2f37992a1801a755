#include "project/ProjectIds.h"
#include "project/ProjectTreeUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvalen
{
namespace
{
/** The shape of a document: how many clips each track holds, in order. */
struct CopyCase
{
    const char* name;
    std::vector<int> clipsPerTrack;
};

/** Every node tells where it stands (track index, clip index), so a track
    copied twice, left out or put in another place cannot pass. */
juce::ValueTree documentShaped (const std::vector<int>& clipsPerTrack)
{
    juce::ValueTree root (ProjectIds::PROJECT);
    root.setProperty (ProjectIds::name, "Shaped", nullptr);
    root.setProperty (ProjectIds::bpm, 121.5, nullptr);
    root.appendChild (juce::ValueTree (ProjectIds::LIBRARY), nullptr);
    for (size_t t = 0; t < clipsPerTrack.size(); ++t)
    {
        juce::ValueTree track (ProjectIds::TRACK);
        track.setProperty (ProjectIds::id, "t" + juce::String ((int) t), nullptr);
        for (int c = 0; c < clipsPerTrack[t]; ++c)
        {
            juce::ValueTree clip (ProjectIds::CLIP);
            clip.setProperty (ProjectIds::id, "c" + juce::String ((int) t) + "-" + juce::String (c), nullptr);
            clip.setProperty (ProjectIds::offsetMs, c * 400.0, nullptr);
            track.appendChild (clip, nullptr);
        }
        root.appendChild (track, nullptr);
    }
    root.appendChild (juce::ValueTree (ProjectIds::MARKERS), nullptr);
    return root;
}

class ProjectTreeCopy : public testing::TestWithParam<CopyCase>
{
};

TEST_P (ProjectTreeCopy, HoldsEveryNodeInItsPlaceAndSharesNone)
{
    const auto original = documentShaped (GetParam().clipsPerTrack);
    const auto copy = project_tree::copyTree (original);

    ASSERT_TRUE (copy.isEquivalentTo (original));
    ASSERT_EQ (copy.getNumChildren(), original.getNumChildren());

    // A deep copy: a change to any child of the copy leaves the original as it was.
    for (int i = 0; i < copy.getNumChildren(); ++i)
    {
        EXPECT_FALSE (copy.getChild (i) == original.getChild (i)) << "child " << i << " is shared";
        copy.getChild (i).setProperty (ProjectIds::name, "changed", nullptr);
        for (auto clip : copy.getChild (i))
            clip.setProperty (ProjectIds::offsetMs, -1.0, nullptr);
    }
    EXPECT_TRUE (original.isEquivalentTo (documentShaped (GetParam().clipsPerTrack)));
}

INSTANTIATE_TEST_SUITE_P (
    Shapes, ProjectTreeCopy,
    testing::Values (CopyCase { "Empty", {} }, CopyCase { "Small", { 3, 0, 5 } },
                     // Above the size copied on several threads: even, one track
                     // holding nearly all, the big one last, and more runs'
                     // worth of tracks than threads.
                     CopyCase { "EvenTracks", std::vector<int> (64, 200) },
                     CopyCase { "OneHugeTrackFirst", { 9000, 1, 1, 1, 1 } },
                     CopyCase { "OneHugeTrackLast", { 1, 0, 2, 9000 } },
                     CopyCase { "ManySmallTracks", std::vector<int> (3000, 2) }),
    [] (const testing::TestParamInfo<CopyCase>& info) { return std::string (info.param.name); });

} // namespace
} // namespace quorvalen
