// The steps of a project import that stand on their own: moving staged
// folders into place and building the new library item from what the source
// item holds. The whole request is tested in ProjectImportRequestsTest.cpp.
#include "project/ProjectIds.h"
#include "project/ProjectImport.h"
#include "project/ProjectState.h"
#include "support/Json.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quorvalen
{
namespace
{
// Checks moveIntoPlace on real folders and buildImportedLibraryItem on a project held in memory.
// The move test needs its source and target on different devices, which deviceOf tells apart by
// their stat device number, and it skips where there is no such pair. It tries the occupied target
// first, since the successful move afterwards uses up the staged folder. The library test fills a
// StagedImportAsset by hand, has the item built into the ProjectState and reads it back by its new
// id.
dev_t deviceOf (const juce::File& path)
{
    struct stat status {};
    // A path that can't be read gives 0, so two failed lookups compare as the same device and the
    // move test skips.
    return ::stat (path.getFullPathName().toRawUTF8(), &status) == 0 ? status.st_dev : 0;
}

TEST (MoveIntoPlace, MovesAFolderToAnotherFileSystemFileByFileAndNeverOntoSomethingThere)
{
    const auto target = test::makeTemporaryFolder ("quorvalen-move-");
    const juce::File shm ("/dev/shm");
    // A plain rename can't cross file systems; on a single device the file-by-file path would not
    // be needed.
    if (! shm.isDirectory() || deviceOf (shm) == deviceOf (target))
    {
        // GTEST_SKIP returns from the test, so the folder has to go first.
        target.deleteRecursively();
        GTEST_SKIP() << "no second file system to move from";
    }
    // This only picks a free name; creating "run" below makes the staged folder along with it.
    const auto staged = shm.getNonexistentChildFile ("quorvalen-staged-", "", false);
    ASSERT_TRUE (staged.getChildFile ("run").createDirectory());
    ASSERT_TRUE (staged.getChildFile ("run/vocals.wav").replaceWithText ("vocals"));
    ASSERT_TRUE (staged.getChildFile ("drums.wav").replaceWithText ("drums"));

    const auto occupied = target.getChildFile ("occupied");
    ASSERT_TRUE (occupied.replaceWithText ("mine"));
    EXPECT_FALSE (moveIntoPlace (staged, occupied));
    EXPECT_EQ (occupied.loadFileAsString(), "mine");

    // "stems" does not exist yet, so the move has to create the parent folder too.
    const auto placed = target.getChildFile ("stems/import-1");
    EXPECT_TRUE (moveIntoPlace (staged, placed));
    EXPECT_EQ (placed.getChildFile ("run/vocals.wav").loadFileAsString(), "vocals");
    EXPECT_EQ (placed.getChildFile ("drums.wav").loadFileAsString(), "drums");
    EXPECT_FALSE (staged.exists());

    staged.deleteRecursively();
    target.deleteRecursively();
}

TEST (BuildImportedLibraryItem, TakesOnlyTheUsableValuesOfTheSourceItem)
{
    // Declared first so that it outlives the project and everything else in the test.
    juce::ScopedJuceInitialiser_GUI juce;
    ProjectState project;
    StagedImportAsset asset;
    asset.kind = "sample";
    asset.newId = "new-1";
    // Nothing is written at this path; the test compares it as text only.
    asset.finalFile = juce::File ("/project/recordings/import-new-1/voice.wav");
    asset.item = test::jsonObject ({ { "name", "Voice" },
                                     { "durationMs", "long" },
                                     { "sampleRate", 1.0e300 },
                                     { "channelCount", 2 },
                                     { "audioType", "music" },
                                     { "bpm", 120.0 },
                                     { "beats", juce::Array<juce::var> { 0.5, -1.0, "x", 1.5 } },
                                     { "beatAnchorSec", 0.25 },
                                     { "variableTempo", true },
                                     { "lowConfidence", 1 },
                                     { "recordingOrigin", true },
                                     { "scratchPatternId", "p1" },
                                     { "warpEnabled", true } });
    ASSERT_TRUE (buildImportedLibraryItem (project, asset));

    const auto item = project.findLibraryItem ("new-1");
    EXPECT_EQ (item[ProjectIds::filePath].toString(), asset.finalFile.getFullPathName());
    EXPECT_EQ (item[ProjectIds::playbackFilePath].toString(), asset.finalFile.getFullPathName());
    // The name follows the placed file, while the source item's own name becomes the display name.
    EXPECT_EQ (item[ProjectIds::name].toString(), "voice.wav");
    EXPECT_EQ (item[ProjectIds::displayName].toString(), "Voice");
    EXPECT_FALSE (item.hasProperty (ProjectIds::durationMs));
    // 1.0e300 is a number, but far beyond what an integer sample rate can hold.
    EXPECT_FALSE (item.hasProperty (ProjectIds::sampleRate));
    EXPECT_EQ ((int) item[ProjectIds::channelCount], 2);
    EXPECT_FALSE (item.hasProperty (ProjectIds::sourceItemId)) << "only a stem is its own source";
    EXPECT_EQ ((double) item[ProjectIds::bpm], 120.0);
    // Bad entries drop out one by one: -1.0 and "x" go, 0.5 and 1.5 stay in order.
    EXPECT_EQ (item[ProjectIds::beats], juce::var (juce::Array<juce::var> { 0.5, 1.5 }));
    EXPECT_EQ ((double) item[ProjectIds::beatAnchorSec], 0.25);
    EXPECT_TRUE ((bool) item[ProjectIds::variableTempo]);
    EXPECT_FALSE (item.hasProperty (ProjectIds::lowConfidence)) << "only JSON true counts";
    EXPECT_TRUE ((bool) item[ProjectIds::recordingOrigin]);
    EXPECT_FALSE (item.hasProperty (ProjectIds::scratchPatternId)) << "the link is made to the new pattern";
    // The source value is a proper true, so it is the key that is not carried over.
    EXPECT_FALSE (item.hasProperty (ProjectIds::warpEnabled));

    // A one-shot takes no tempo data, whatever its source stored.
    asset.newId = "new-2";
    // Only the id and the item change; kind and final file stay as in the first import.
    asset.item = test::jsonObject ({ { "audioType", "simple" }, { "bpm", 120.0 }, { "beats", juce::Array<juce::var> { 0.5 } } });
    ASSERT_TRUE (buildImportedLibraryItem (project, asset));
    EXPECT_FALSE (project.findLibraryItem ("new-2").hasProperty (ProjectIds::bpm));
    EXPECT_FALSE (project.findLibraryItem ("new-2").hasProperty (ProjectIds::beats));
}

} // namespace
} // namespace quorvalen
