// Putting a file in its place in one step: the content, the target's
// permissions, and a target name that is kept when asked to.
#include "core/AtomicFileReplace.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvalen
{
namespace
{
// Replaces files through ReplacementFile on the real file system and checks content, mode bits and
// the names left in the folder. replaceWith runs write and then install and returns the first
// failure. The kept-name test drives the two steps itself, because it also asks the object
// afterwards why install failed. Each test has its own temporary folder and deletes it as its last
// step.
mode_t permissionsOf (const juce::File& file)
{
    struct stat info {};
    EXPECT_EQ (::stat (file.getFullPathName().toRawUTF8(), &info), 0);
    // The mask drops the file type bits: a regular file's 0100640 becomes 0640, which compares
    // directly with a chmod mode.
    return info.st_mode & 07777;
}

juce::Result replaceWith (const juce::File& target, const juce::String& text,
                          ReplacementFile::ExistingTarget existing = ReplacementFile::ExistingTarget::replace)
{
    ReplacementFile replacement (target);
    if (const auto written = replacement.write (text.toRawUTF8(), text.getNumBytesAsUTF8()); written.failed())
        return written;
    return replacement.install (existing);
}

/** The names in the folder, sorted: a replacement leaves nothing of its own behind. */
juce::String namesIn (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& entry : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*", juce::File::FollowSymlinks::no))
        names.add (entry.getFileName());
    // Directory order is unspecified, so the joined text could only be compared after sorting.
    names.sort (false);
    return names.joinIntoString (" | ");
}

TEST (AtomicFileReplace, TheReplacementKeepsTheTargetsPermissions)
{
    const auto folder = test::makeTemporaryFolder ("quorvalen-replace-");
    ASSERT_TRUE (folder.createDirectory());
    const auto target = folder.getChildFile ("song.json");

    for (const mode_t mode : { mode_t (0600), mode_t (0640), mode_t (0664) })
    {
        ASSERT_TRUE (replaceWith (target, "old").wasOk());
        // chmod ignores the umask, so the old file has exactly this mode. A replacement that fell
        // back to a new file's 0644 would fail for all three modes.
        ASSERT_EQ (::chmod (target.getFullPathName().toRawUTF8(), mode), 0);

        EXPECT_TRUE (replaceWith (target, "new").wasOk());
        EXPECT_EQ (target.loadFileAsString(), "new");
        EXPECT_EQ (permissionsOf (target), mode);
        EXPECT_EQ (namesIn (folder), "song.json");
    }

    // A target that did not exist takes the new file's own permissions.
    const auto created = folder.getChildFile ("created.json");
    // umask can only be read by setting it, hence the 0 that the next line undoes. With 022 the
    // file below is expected at 0644, with 077 at 0600.
    const auto umask = ::umask (0);
    ::umask (umask);
    EXPECT_TRUE (replaceWith (created, "x").wasOk());
    EXPECT_EQ (permissionsOf (created), 0644 & ~umask);

    folder.deleteRecursively();
}

TEST (AtomicFileReplace, AKeptTargetNameStaysWithWhateverHoldsIt)
{
    const auto folder = test::makeTemporaryFolder ("quorvalen-replace-");
    const auto outside = folder.getChildFile ("outside.txt");
    const auto file = folder.getChildFile ("taken.wav");
    const auto dangling = folder.getChildFile ("dangling.wav");
    ASSERT_TRUE (file.replaceWithText ("the user's"));
    // outside.txt is not created, so a check that follows the link finds nothing there although
    // the name dangling.wav is taken.
    ASSERT_EQ (::symlink (outside.getFullPathName().toRawUTF8(), dangling.getFullPathName().toRawUTF8()), 0);

    for (const auto& target : { file, dangling })
    {
        ReplacementFile replacement (target);
        ASSERT_TRUE (replacement.write ("new", 3).wasOk());
        EXPECT_TRUE (replacement.install (ReplacementFile::ExistingTarget::keep).failed());
        EXPECT_TRUE (replacement.wasNameTaken()) << target.getFileName();
    }
    EXPECT_EQ (file.loadFileAsString(), "the user's");
    EXPECT_TRUE (dangling.isSymbolicLink());
    EXPECT_FALSE (outside.exists()) << "nothing was written through the link";
    // Each ReplacementFile was destroyed at the end of its loop round, so a leftover of a refused
    // install would show here as a third name.
    EXPECT_EQ (namesIn (folder), "dangling.wav | taken.wav");

    EXPECT_TRUE (replaceWith (folder.getChildFile ("free.wav"), "new", ReplacementFile::ExistingTarget::keep).wasOk());
    EXPECT_EQ (folder.getChildFile ("free.wav").loadFileAsString(), "new");

    folder.deleteRecursively();
}

} // namespace
} // namespace quorvalen
