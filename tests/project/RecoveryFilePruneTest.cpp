// The recovery files each run may leave in the data folder are pruned at
// start-up: the newest few stay unless they are old, and nothing that is not
// one of them goes, whatever its name or age.
#include "project/RecoveryAutosave.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace quorvalen
{
namespace
{
const juce::Time now (2026, 11, 16, 12, 0, 0, 0, false);

class RecoveryFilePrune : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (recovery.createDirectory()); }
    void TearDown() override { root.deleteRecursively(); }

    /** A file in `folder` last modified `age` before now. */
    juce::File fileAged (const juce::File& folder, const juce::String& name, juce::RelativeTime age)
    {
        const auto file = folder.getChildFile (name);
        EXPECT_TRUE (file.replaceWithText ("{}"));
        EXPECT_TRUE (file.setLastModificationTime (now - age));
        return file;
    }

    static juce::String recoveryName (int index)
    {
        return "unsaved-2026-11-" + juce::String (10 + index % 10) + "T08-00-" + juce::String (10 + index).substring (0, 2)
             + "-" + juce::String (4000 + index) + ".json";
    }

    juce::File root = test::makeTemporaryFolder ("quorvalen-recovery-");
    juce::File recovery = root.getChildFile ("recovery");
};

TEST_F (RecoveryFilePrune, KeepsTheNewestTenOfItsOwnFilesAndDropsTheRestAndTheOldOnes)
{
    // Twelve recovery files an hour apart, the newest first, plus one a
    // month old: the two beyond the newest ten and the old one go, and so
    // does the newest when it is older than the limit.
    std::vector<juce::File> recent;
    for (int i = 0; i < 12; ++i)
        recent.push_back (fileAged (recovery, recoveryName (i), juce::RelativeTime::hours (i + 1)));
    const auto monthOld = fileAged (recovery, recoveryName (20), juce::RelativeTime::days (31));

    // Not ours, however old: another name, a near miss, a folder, a link.
    const auto outside = fileAged (root, recoveryName (30), juce::RelativeTime::days (90));
    const juce::File notOurs[] = {
        fileAged (recovery, "unsaved-notes.json", juce::RelativeTime::days (90)),
        fileAged (recovery, recoveryName (40) + ".bak", juce::RelativeTime::days (90)),
        fileAged (recovery, "song.json", juce::RelativeTime::days (90)),
    };
    const auto folderNamedLikeOne = recovery.getChildFile (recoveryName (50));
    ASSERT_TRUE (folderNamedLikeOne.createDirectory());
    const auto link = recovery.getChildFile (recoveryName (60));
    ASSERT_EQ (::symlink (outside.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);

    EXPECT_EQ (pruneRecoveryFiles (recovery, now), 3);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ (recent[(size_t) i].existsAsFile(), i < 10) << recent[(size_t) i].getFileName();
    EXPECT_FALSE (monthOld.exists());
    for (const auto& file : notOurs)
        EXPECT_TRUE (file.existsAsFile()) << file.getFileName();
    EXPECT_TRUE (folderNamedLikeOne.isDirectory());
    EXPECT_TRUE (link.isSymbolicLink());
    EXPECT_TRUE (outside.existsAsFile());

    // A month on, the ten left are all past the limit.
    EXPECT_EQ (pruneRecoveryFiles (recovery, now + juce::RelativeTime::days (31)), 10);
}

TEST_F (RecoveryFilePrune, LeavesAFolderReachedThroughALinkAlone)
{
    const auto old = fileAged (recovery, recoveryName (1), juce::RelativeTime::days (90));
    const auto linked = root.getChildFile ("linked-recovery");
    ASSERT_EQ (::symlink (recovery.getFullPathName().toRawUTF8(), linked.getFullPathName().toRawUTF8()), 0);

    EXPECT_EQ (pruneRecoveryFiles (linked, now), 0);
    EXPECT_EQ (pruneRecoveryFiles (root.getChildFile ("missing"), now), 0);
    EXPECT_TRUE (old.existsAsFile());
}

} // namespace
} // namespace quorvalen
