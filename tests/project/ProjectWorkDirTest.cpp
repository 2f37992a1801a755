// Where a project's artefacts go, and that the temporary folder of a project
// without a file is this user's alone: made private, or refused when it is a
// symlink, not a folder or someone else's.
#include "project/ProjectWorkDir.h"
#include "support/ParamNames.h"
#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvalen
{
namespace
{
// An entry's own permissions, owner and kind. The -1 defaults mean that nothing could be read,
// which stays distinct from a real mode of 0.
struct EntryStatus
{
    int mode = -1;
    int uid = -1;
    bool isLink = false;
};

EntryStatus statusOf (const juce::File& file)
{
    struct stat status {};
    // lstat looks at a link itself. With stat, a link to `outside` would report that folder's
    // mode, and a dangling link would look like a missing entry.
    if (::lstat (file.getFullPathName().toRawUTF8(), &status) != 0)
        return {};
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison
    // with 0700 fails if one of those is set.
    return { (int) (status.st_mode & 07777), (int) status.st_uid, S_ISLNK (status.st_mode) };
}

constexpr int someoneElse = 65534;

struct RootCase
{
    const char* name;
    // Runs when the parent of `root` and `outside` exist but `root` does not, and puts there
    // whatever the row is about.
    std::function<void (const juce::File& root, const juce::File& outside)> setUp;
    bool usable;
    friend void PrintTo (const RootCase& row, std::ostream* os) { *os << row.name; }
};

class TemporaryRoot : public testing::TestWithParam<RootCase>
{
protected:
    void TearDown() override { base.deleteRecursively(); }

    // Declared first because the members below are initialised from it. All that a row makes lies
    // under it, so TearDown needs one deletion.
    juce::File base = test::makeTemporaryFolder ("quorvalen-workdir-");
    juce::File outside = base.getChildFile ("outside");
    test::ScopedEnvironmentVariable cacheHome { "XDG_CACHE_HOME", base.getChildFile ("cache").getFullPathName() };
    juce::File root = base.getChildFile ("cache/Quorvalen/unsaved");
};

TEST_P (TemporaryRoot, IsThisUsersPrivateFolderOrNone)
{
    const auto& row = GetParam();
    // Only the parent is made: "Missing" needs `root` absent, and symlink fails on a name already
    // taken.
    ASSERT_TRUE (root.getParentDirectory().createDirectory());
    ASSERT_TRUE (outside.createDirectory());
    // Set outright so that the umask has no say. A chmod that went through a link would show up
    // against this mode below.
    ASSERT_EQ (::chmod (outside.getFullPathName().toRawUTF8(), 0755), 0);
    row.setUp (root, outside);
    // GTEST_SKIP inside a row's lambda returns from that lambda alone, so the test body has to
    // stop by itself.
    if (IsSkipped())
        return;
    const auto before = statusOf (root);

    const auto found = projectTempRoot();

    if (row.usable)
    {
        EXPECT_EQ (found, root);
        // "OursButOpenToOthers" starts at 0777, so this also checks that an existing folder of
        // ours is narrowed.
        EXPECT_EQ (statusOf (root).mode, 0700);
        EXPECT_EQ (statusOf (root).uid, (int) ::geteuid());
        EXPECT_EQ (projectWorkDir ({}, "stems"), root.getChildFile ("stems"));
    }
    else
    {
        EXPECT_EQ (found, juce::File());
        // The refusal carries through: no "stems" path is built on an empty root.
        EXPECT_EQ (projectWorkDir ({}, "stems"), juce::File());
        // A folder that is not ours is left exactly as it was, and so is what a link points at.
        EXPECT_EQ (statusOf (root).mode, before.mode);
        EXPECT_EQ (statusOf (root).uid, before.uid);
        EXPECT_EQ (statusOf (outside).mode, 0755);
        EXPECT_EQ (outside.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    }
    // A saved project's folders lie beside its file, whatever the temporary folder is.
    EXPECT_EQ (projectWorkDir ("/music/set/song.qvproj", "stems"), juce::File ("/music/set/stems"));
}

INSTANTIATE_TEST_SUITE_P (
    Cases, TemporaryRoot,
    testing::Values (
        RootCase { "Missing", [] (const juce::File&, const juce::File&) {}, true },
        RootCase { "OursButOpenToOthers",
                   [] (const juce::File& root, const juce::File&)
                   {
                       ASSERT_TRUE (root.createDirectory());
                       ASSERT_EQ (::chmod (root.getFullPathName().toRawUTF8(), 0777), 0);
                   },
                   true },
        RootCase { "SymlinkToAFolder",
                   [] (const juce::File& root, const juce::File& outside)
                   { ASSERT_EQ (::symlink (outside.getFullPathName().toRawUTF8(), root.getFullPathName().toRawUTF8()), 0); },
                   false },
        RootCase { "DanglingSymlink",
                   [] (const juce::File& root, const juce::File& outside)
                   {
                       // The target is not created. Code that made a folder through the link would
                       // leave "later" in `outside`, and the child count would no longer be 0.
                       const auto target = outside.getChildFile ("later");
                       ASSERT_EQ (::symlink (target.getFullPathName().toRawUTF8(), root.getFullPathName().toRawUTF8()), 0);
                   },
                   false },
        RootCase { "RegularFile", [] (const juce::File& root, const juce::File&) { ASSERT_TRUE (root.replaceWithText ("x")); },
                   false },
        RootCase { "SomeoneElses",
                   [] (const juce::File& root, const juce::File&)
                   {
                       ASSERT_TRUE (root.createDirectory());
                       ASSERT_EQ (::chmod (root.getFullPathName().toRawUTF8(), 0755), 0);
                       // Giving a folder away normally needs privileges, so an ordinary run skips
                       // this row.
                       if (::chown (root.getFullPathName().toRawUTF8(), someoneElse, someoneElse) != 0)
                           GTEST_SKIP() << "cannot give a folder away without privileges";
                   },
                   false }),
    test::rowName);

} // namespace
} // namespace quorvalen
