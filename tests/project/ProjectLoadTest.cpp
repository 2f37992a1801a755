// Loading a tree: migrations, normalisation, supplied defaults, clean state.

#include "project/ProjectIds.h"
#include "project/ProjectState.h"
#include "ProjectTestSupport.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
using test::DirtyLog;
using test::node;

// A refused load must be refused before anything is replaced. The track added beforehand is the
// witness: it has to be there after each refusal.
TEST (ProjectLoad, RefusesAnythingButAProjectAndKeepsTheDocument)
{
    ProjectState project;
    project.addTrack ("keep", 0);
    // An invalid tree, which has no type at all, and a valid tree of the wrong type take the same
    // path and give the same message.
    for (const auto& candidate : { juce::ValueTree(), juce::ValueTree (ProjectIds::TRACK) })
    {
        const auto result = project.loadProjectTree (candidate, {});
        EXPECT_EQ (result.getErrorMessage(), "Expected root <PROJECT> element");
        EXPECT_TRUE (project.hasTrack ("keep"));
    }
}

// The load has to clear state that is really there, so the test first makes one undoable edit. On
// a fresh project the checks for a clean flag and an empty history would pass even if the load
// cleared neither.
TEST (ProjectLoad, EndsCleanWithAnEmptyHistoryAndTheSameRootObject)
{
    ProjectState project;
    DirtyLog log;
    // Attached before the edit and the load, so that the log hears of both.
    log.attach (project);
    // A ValueTree is a handle to a shared object, and comparing two handles asks whether they
    // refer to the same object, not whether the contents match. The later comparison therefore
    // shows that the load refilled the existing root, so handles taken before a load still see the
    // project.
    const auto rootBefore = project.getTree();
    project.beginUndoTransaction ("Add track");
    project.addTrack ("t0", 0);
    ASSERT_TRUE (project.isDirty());

    // Only "b" stores a colour. "a" and "c" must get their positions, 0 and 2, so "b" still counts
    // as a position although it keeps its own 7.
    const auto loaded = node (ProjectIds::PROJECT, { { "name", "Old" } },
                              { node (ProjectIds::TRACK, { { "id", "a" } }),
                                node (ProjectIds::TRACK, { { "id", "b" }, { "colorIndex", 7 } }),
                                node (ProjectIds::TRACK, { { "id", "c" } }) });
    ASSERT_TRUE (project.loadProjectTree (loaded, {}).wasOk());

    EXPECT_TRUE (rootBefore == project.getTree());
    EXPECT_FALSE (project.isDirty());
    EXPECT_FALSE (project.canUndo());
    // The last notification must report clean too: a listener that follows only the calls would
    // otherwise go on showing unsaved changes.
    EXPECT_EQ (log.calls.back().first, false);
    // Missing LIBRARY and MARKERS appended; colours are track positions.
    EXPECT_TRUE (project.getLibraryNode().isValid());
    EXPECT_TRUE (project.getTree().getChildWithName (ProjectIds::MARKERS).isValid());
    EXPECT_EQ (static_cast<int> (project.findTrack ("a").getProperty (ProjectIds::colorIndex)), 0);
    EXPECT_EQ (static_cast<int> (project.findTrack ("b").getProperty (ProjectIds::colorIndex)), 7);
    EXPECT_EQ (static_cast<int> (project.findTrack ("c").getProperty (ProjectIds::colorIndex)), 2);
    // The loaded tree was copied, not adopted.
    loaded.getChild (0).setProperty (ProjectIds::name, "changed", nullptr);
    EXPECT_FALSE (project.isDirty());
}

// Out-of-range values end in one of two ways. The mix just above 1, the NaN drive and the negative
// punch leave no property at all, while 7.5 bits becomes 8 and a rate of 0 is raised to 0.01.
TEST (ProjectLoad, NormalisesTrackEffectsIntoRange)
{
    // NaN compares false with every bound, so a clamp made of comparisons would let it through; it
    // needs handling of its own.
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    ProjectState project;
    const auto loaded = node (ProjectIds::PROJECT, {},
                              { node (ProjectIds::TRACK, { { "id", "t" }, { "saturationMix", 1.00005 }, { "bitCrusherBits", 7.5 },
                                                           { "bitCrusherRate", 0.0 }, { "saturationDrive", nan },
                                                           { "punchAmount", -3.0 }, { "bitCrusherMix", 0.4 } }) });
    ASSERT_TRUE (project.loadProjectTree (loaded, {}).wasOk());
    const auto track = project.findTrack ("t");
    EXPECT_FALSE (track.hasProperty (ProjectIds::saturationMix));
    EXPECT_EQ (static_cast<int> (track.getProperty (ProjectIds::bitCrusherBits)), 8);
    // The expected value goes through float because the stored one has float precision: 0.01f
    // widened to double is not equal to 0.01. The same holds for the mix of 0.4 below, which was
    // in range all along.
    EXPECT_EQ (static_cast<double> (track.getProperty (ProjectIds::bitCrusherRate)), static_cast<double> (0.01f));
    EXPECT_FALSE (track.hasProperty (ProjectIds::saturationDrive));
    EXPECT_FALSE (track.hasProperty (ProjectIds::punchAmount));
    EXPECT_EQ (static_cast<double> (track.getProperty (ProjectIds::bitCrusherMix)), static_cast<double> (0.4f));
}

TEST (ProjectLoad, ClampsStoredAutomationLanesOfEffectParameters)
{
    // Builds a lane in its stored form, an object with a parameter id and an array of points. Each
    // DynamicObject is reference counted, and the var made from it takes ownership, so nothing is
    // deleted here.
    auto lane = [] (const char* paramId, double first, double second)
    {
        auto point = [] (double timeMs, double value)
        {
            auto* p = new juce::DynamicObject();
            p->setProperty (ProjectIds::timeMs, timeMs);
            p->setProperty (ProjectIds::value, value);
            return juce::var (p);
        };
        auto* l = new juce::DynamicObject();
        l->setProperty (ProjectIds::paramId, paramId);
        l->setProperty (ProjectIds::points, juce::Array<juce::var> { point (0, first), point (1000, second) });
        return juce::var (l);
    };

    ProjectState project;
    const auto loaded = node (ProjectIds::PROJECT, {},
                              { node (ProjectIds::TRACK, { { "id", "t" },
                                                           { "automation", juce::Array<juce::var> { lane ("bitCrusherBits", 0, 40),
                                                                                                    lane ("level", 3.7, 1) } } }) });
    ASSERT_TRUE (project.loadProjectTree (loaded, {}).wasOk());
    const auto bits = project.getAutomationLanePoints ("t", "bitCrusherBits");
    ASSERT_EQ (bits.size(), 2);
    // The points 0 and 40 are pulled to the ends of the parameter's range, 1 and 16.
    EXPECT_EQ (static_cast<double> (bits[0][ProjectIds::value]), 1.0);
    EXPECT_EQ (static_cast<double> (bits[1][ProjectIds::value]), 16.0);
    // "level" is not an effect parameter, so its 3.7 must come through untouched.
    EXPECT_EQ (static_cast<double> (project.getAutomationLanePoints ("t", "level")[0][ProjectIds::value]), 3.7);
    // Clamping rewrites the lanes, but must not leave a step the user could undo.
    EXPECT_FALSE (project.canUndo());
}

// The clips' tempo ratios depend on both the project's tempo and their items', so items and clips
// are migrated in one document and checked together.
TEST (ProjectLoad, MigratesItemsAndClipsOfOlderFiles)
{
    ProjectState project;
    const auto loaded = node (
        ProjectIds::PROJECT, { { "bpm", 150.0 } },
        { node (ProjectIds::LIBRARY, {},
                { node (ProjectIds::ITEM, { { "id", "old" }, { "kind", "audio-file" }, { "filePath", "/a.wav" } }),
                  node (ProjectIds::ITEM, { { "id", "derived" }, { "sourceItemId", "old" }, { "filePath", "/b.wav" } }),
                  node (ProjectIds::ITEM, { { "id", "saved" }, { "kind", "saved-clip" }, { "filePath", "/c.wav" } }),
                  node (ProjectIds::ITEM, { { "id", "shot" }, { "filePath", "/d.wav" }, { "sampleMode", "sample" },
                                            { "bpm", 100.0 }, { "lowConfidence", true } }),
                  node (ProjectIds::ITEM, { { "id", "fast" }, { "filePath", "/e.wav" }, { "audioType", "simple" },
                                            { "bpm", 10.0 } }),
                  node (ProjectIds::ITEM, { { "id", "odd" }, { "filePath", "/f.wav" }, { "sampleMode", "loop" } }) }),
          node (ProjectIds::TRACK, { { "id", "t" } },
                { node (ProjectIds::CLIP, { { "id", "w" }, { "libraryItemId", "shot" }, { "warpEnabled", true },
                                            { "fadeInMs", 10.0 }, { "fadeOutMs", 20.0 } }),
                  node (ProjectIds::CLIP, { { "id", "fixed" }, { "libraryItemId", "shot" }, { "warpEnabled", true },
                                            { "tempoRatio", 0.8 } }),
                  node (ProjectIds::CLIP, { { "id", "plain" }, { "libraryItemId", "shot" } }),
                  node (ProjectIds::CLIP, { { "id", "clamped" }, { "libraryItemId", "fast" }, { "warpEnabled", true } }) }) });
    ASSERT_TRUE (project.loadProjectTree (loaded, {}).wasOk());

    auto kindOf = [&] (const char* itemId) { return project.findLibraryItem (itemId).getProperty (ProjectIds::kind).toString(); };
    // The old kind names are translated, and an item without a kind that names a source item
    // becomes a sample.
    EXPECT_EQ (kindOf ("old"), "source");
    EXPECT_EQ (kindOf ("derived"), "sample");
    EXPECT_EQ (kindOf ("saved"), "clip");

    const auto shot = project.findLibraryItem ("shot");
    // The old mode "sample" turns into the audio type "simple", and the tempo and its confidence
    // mark go. The mode "loop" is dropped without setting a type.
    EXPECT_EQ (shot.getProperty (ProjectIds::audioType).toString(), "simple");
    EXPECT_FALSE (shot.hasProperty (ProjectIds::sampleMode));
    EXPECT_FALSE (shot.hasProperty (ProjectIds::bpm));
    EXPECT_FALSE (shot.hasProperty (ProjectIds::lowConfidence));
    const auto odd = project.findLibraryItem ("odd");
    EXPECT_FALSE (odd.hasProperty (ProjectIds::sampleMode));
    EXPECT_FALSE (odd.hasProperty (ProjectIds::audioType));

    // The project's 150 over the item's 100 gives 1.5. The item's tempo is gone after the load, so
    // the ratio has to be worked out before that tempo is removed.
    EXPECT_EQ (static_cast<double> (project.findClip ("w").getProperty (ProjectIds::tempoRatio)), 1.5);
    EXPECT_FALSE (project.findClip ("w").hasProperty (ProjectIds::fadeInMs));
    EXPECT_FALSE (project.findClip ("w").hasProperty (ProjectIds::fadeOutMs));
    // A ratio already stored wins over the derived 1.5.
    EXPECT_EQ (static_cast<double> (project.findClip ("fixed").getProperty (ProjectIds::tempoRatio)), 0.8);
    // Without warping no ratio is written, although the item is the same one.
    EXPECT_FALSE (project.findClip ("plain").hasProperty (ProjectIds::tempoRatio));
    // 150 / 10 would be 15: the stored ratio is clamped as playback clamps it.
    EXPECT_EQ (static_cast<double> (project.findClip ("clamped").getProperty (ProjectIds::tempoRatio)), 4.0);
    EXPECT_FALSE (project.isDirty());
}

} // namespace
} // namespace quorvalen
