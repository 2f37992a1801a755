// Replacing a file in one step: the content and the target's permissions.
#include "core/AtomicFileReplace.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quorvalen
{
namespace
{
mode_t permissionsOf (const juce::File& file)
{
    struct stat info {};
    EXPECT_EQ (::stat (file.getFullPathName().toRawUTF8(), &info), 0);
    return info.st_mode & 07777;
}

TEST (AtomicFileReplace, TheReplacementKeepsTheTargetsPermissions)
{
    const auto folder = test::makeTemporaryFolder ("quorvalen-replace-");
    ASSERT_TRUE (folder.createDirectory());
    const auto target = folder.getChildFile ("song.json");
    const auto fresh = folder.getChildFile ("new.json");

    for (const mode_t mode : { mode_t (0600), mode_t (0640), mode_t (0664) })
    {
        ASSERT_TRUE (writeFileDurably (target, "old", 3).wasOk());
        ASSERT_EQ (::chmod (target.getFullPathName().toRawUTF8(), mode), 0);
        ASSERT_TRUE (writeFileDurably (fresh, "new", 3).wasOk());

        EXPECT_TRUE (moveFileAtomically (fresh, target).wasOk());
        EXPECT_EQ (target.loadFileAsString(), "new");
        EXPECT_EQ (permissionsOf (target), mode);
        EXPECT_FALSE (fresh.exists());
    }

    // A target that did not exist takes the new file's own permissions.
    const auto created = folder.getChildFile ("created.json");
    ASSERT_TRUE (writeFileDurably (fresh, "x", 1).wasOk());
    const auto ownMode = permissionsOf (fresh);
    EXPECT_TRUE (moveFileAtomically (fresh, created).wasOk());
    EXPECT_EQ (permissionsOf (created), ownMode);

    folder.deleteRecursively();
}

} // namespace
} // namespace quorvalen
