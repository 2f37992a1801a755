/*
 * Checks that a batch answers for each asked path as fileExistsAt does for that path alone.
 * ExistenceFolders puts files, folders and symbolic links on disk, the test hands the batch its
 * paths before asking, and each answer is compared with the single look. Fixed expectations follow
 * for some paths, because two answers can agree and both be wrong.
 */
#include "core/FileExistence.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace quorvalen
{
namespace
{
/** A folder big enough to be listed, with every kind of entry the answer
    depends on, and a small folder beside it that is not. */
struct ExistenceFolders
{
    ExistenceFolders()
    {
        big.createDirectory();
        small.createDirectory();
        // Makes take-0.wav up to the minimum less one; link.wav and the paths expected to exist
        // use takes 1 to 3, so the minimum must be at least 4.
        for (int i = 0; i < FileExistenceBatch::listedFolderMinimum; ++i)
            big.getChildFile ("take-" + juce::String (i) + ".wav").replaceWithText ("x");
        // Named like a sound file, so the name alone cannot decide the answer.
        big.getChildFile ("folder.wav").createDirectory();
        small.getChildFile ("alone.wav").replaceWithText ("x");
        EXPECT_EQ (::symlink (big.getChildFile ("take-1.wav").getFullPathName().toRawUTF8(),
                              big.getChildFile ("link.wav").getFullPathName().toRawUTF8()), 0);
        EXPECT_EQ (::symlink ("/nowhere/gone.wav", big.getChildFile ("dangling.wav").getFullPathName().toRawUTF8()), 0);
        EXPECT_EQ (::symlink (big.getChildFile ("folder.wav").getFullPathName().toRawUTF8(),
                              big.getChildFile ("folder-link.wav").getFullPathName().toRawUTF8()), 0);
    }

    ~ExistenceFolders() { root.deleteRecursively(); }

    // root comes first because members are initialised in this order and the other two are built
    // from it.
    const juce::File root = test::makeTemporaryFolder ("quorvalen-file-existence-");
    const juce::File big = root.getChildFile ("imported");
    const juce::File small = root.getChildFile ("few");
};

TEST (FileExistence, ABatchAnswersEveryPathAsLookingAtItAloneDoes)
{
    ExistenceFolders folders;
    // Joins text instead of using getChildFile, which would resolve ".." and "." before the batch
    // saw them.
    const auto in = [&] (const juce::File& folder, const char* name) { return folder.getFullPathName() + "/" + name; };

    juce::StringArray paths;
    for (int i = 0; i < FileExistenceBatch::listedFolderMinimum; ++i)
        paths.add (in (folders.big, "take-") + juce::String (i) + ".wav");
    // ../few/alone.wav is spelled through the big folder but lies in the small one, and
    // gone/take-1.wav has a known name in a missing folder.
    const juce::StringArray asked {
        in (folders.big, "take-3.wav"),      in (folders.big, "missing.wav"),
        in (folders.big, "folder.wav"),      in (folders.big, "link.wav"),
        in (folders.big, "dangling.wav"),    in (folders.big, "folder-link.wav"),
        in (folders.big, "../few/alone.wav"), in (folders.big, "./take-2.wav"),
        in (folders.small, "alone.wav"),     in (folders.small, "missing.wav"),
        in (folders.big, "gone/take-1.wav"), "relative/take.wav",
        "",                                  "/",
    };
    paths.addArray (asked);

    FileExistenceBatch batch (paths);
    for (const auto& path : asked)
        EXPECT_EQ (batch.exists (path), fileExistsAt (path)) << path;

    EXPECT_TRUE (batch.exists (in (folders.big, "take-3.wav")));
    EXPECT_TRUE (batch.exists (in (folders.big, "link.wav")));
    EXPECT_TRUE (batch.exists (in (folders.big, "../few/alone.wav")));
    EXPECT_FALSE (batch.exists (in (folders.big, "folder.wav")));
    EXPECT_FALSE (batch.exists (in (folders.big, "folder-link.wav")));
    EXPECT_FALSE (batch.exists (in (folders.big, "dangling.wav")));
    EXPECT_FALSE (batch.exists ("relative/take.wav"));
}

} // namespace
} // namespace quorvalen
