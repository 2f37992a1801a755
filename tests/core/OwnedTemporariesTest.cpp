// The sweep of what killed processes left of their writes: only marked names
// whose maker is gone, never a live process's work, a user's file or anything
// reached through a symlink.
#include "core/OwnedTemporaries.h"
#include "support/EndedProcess.h"
#include "support/ParamNames.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvalen
{
namespace
{
using test::endedProcessId;

/** The mark of a process that is gone, and of one that has this process's id but
    started at another time (the id handed on), in a name like the backend's. */
juce::String deadName (const juce::String& prefix, const juce::String& suffix)
{
    // The mark reads: process id, the maker's start time in ticks, then 16 hex digits, with the
    // suffix last. The start time 1234 is made up; the id belongs to a process that has ended,
    // which is enough to call the maker gone.
    return prefix + ".qv" + juce::String (endedProcessId()) + "-1234-0123456789abcdef" + suffix;
}

juce::String reusedIdName (const juce::String& prefix, const juce::String& suffix)
{
    // Makes and parses a name of this process to learn its real start time, then adds 1. The
    // result has a living id with the wrong start time, so a sweep that compared ids alone would
    // wrongly keep the file.
    const auto own = parseOwnedTemporaryName (makeOwnedTemporaryName (prefix, suffix));
    return prefix + ".qv" + juce::String (::getpid()) + "-" + juce::String (own->makerStartTicks + 1) + "-fedcba9876543210"
           + suffix;
}

// Uses lstat, which looks at the link itself and does not follow it. A link thus counts as present
// whatever its target is.
bool entryExists (const juce::File& file)
{
    struct stat status {};
    return ::lstat (file.getFullPathName().toRawUTF8(), &status) == 0;
}

enum class Kind { file, folder, linkToFile, linkToFolder };

struct SweepCase
{
    const char* name;
    // A function and not a finished string, so that the name is made while the test runs. The
    // table itself is built earlier, when the tests are registered.
    std::function<juce::String()> entryName;
    Kind kind;
    const char* below;  // folders between the swept one and the entry
    bool removed;
    friend void PrintTo (const SweepCase& row, std::ostream* os) { *os << row.name; }
};

class AbandonedTemporarySweep : public testing::TestWithParam<SweepCase>
{
protected:
    // Cleaning up in the destructor also covers a test that a failed ASSERT ended early.
    ~AbandonedTemporarySweep() override
    {
        swept.deleteRecursively();
        outside.deleteRecursively();
    }

    juce::File swept = test::makeTemporaryFolder ("quorvalen-sweep-");
    // Link targets live here, beyond the swept folder, so their loss could only come from
    // following a link.
    juce::File outside = test::makeTemporaryFolder ("quorvalen-sweep-outside-");
};

TEST_P (AbandonedTemporarySweep, RemovesOnlyWhatAGoneMakerLeft)
{
    const auto& row = GetParam();
    // An empty "below" gives the swept folder itself, which createDirectory accepts as already
    // there.
    const auto folder = swept.getChildFile (row.below);
    ASSERT_TRUE (folder.createDirectory());
    const auto entry = folder.getChildFile (row.entryName());
    const auto target = outside.getChildFile ("target");

    switch (row.kind)
    {
        case Kind::file:
            ASSERT_TRUE (entry.replaceWithText ("half written"));
            break;
        case Kind::folder:
            // create() also makes the missing parent folders, so the entry becomes a folder with a
            // file two levels down, which can be removed only together with its contents.
            ASSERT_TRUE (entry.getChildFile ("deep/copy.wav").create());
            break;
        case Kind::linkToFile:
            ASSERT_TRUE (target.replaceWithText ("the user's"));
            ASSERT_EQ (::symlink (target.getFullPathName().toRawUTF8(), entry.getFullPathName().toRawUTF8()), 0);
            break;
        case Kind::linkToFolder:
            ASSERT_TRUE (target.getChildFile ("inside.wav").create());
            ASSERT_EQ (::symlink (target.getFullPathName().toRawUTF8(), entry.getFullPathName().toRawUTF8()), 0);
            break;
    }

    // The 1 is the number of folder levels searched below the swept one: an entry in "Break" is
    // reached, one in "Break/deeper" is not.
    const auto removed = removeAbandonedTemporaries (swept, { 1 });

    EXPECT_EQ (! entryExists (entry), row.removed);
    // The count is of marked entries, so a staging folder with files inside still counts as 1.
    EXPECT_EQ (removed, row.removed ? 1 : 0);
    // The folder that held the entry must stay, even when the sweep has emptied it.
    EXPECT_TRUE (folder.isDirectory());
    if (row.kind == Kind::linkToFile || row.kind == Kind::linkToFolder)
    {
        EXPECT_TRUE (target.exists()) << "a link's target is never touched";
    }
}

// Every "dead" name is one the sweep removes when it stands as a plain file
// directly in the swept folder; each other row changes one thing.
INSTANTIATE_TEST_SUITE_P (
    Cases, AbandonedTemporarySweep,
    testing::Values (
        SweepCase { "FileOfAGoneProcess", [] { return deadName ("Kick-sample-001.wav", ".tmp"); }, Kind::file, "", true },
        SweepCase { "FileOfAProcessWhoseIdWasHandedOn", [] { return reusedIdName ("song.qvproj", ".tmp"); }, Kind::file, "", true },
        SweepCase { "StagingFolderWithItsContents", [] { return deadName (".import-staging", ""); }, Kind::folder, "", true },
        SweepCase { "OneFolderDown", [] { return deadName ("a.wav", ".tmp"); }, Kind::file, "Break", true },
        SweepCase { "ThisProcesssOwnWorkInProgress", [] { return makeOwnedTemporaryName ("a.wav", ".tmp"); }, Kind::file, "", false },
        SweepCase { "ThisProcesssOwnStagingFolder", [] { return makeOwnedTemporaryName (".import-staging", ""); }, Kind::folder, "", false },
        SweepCase { "BeyondTheDepth", [] { return deadName ("a.wav", ".tmp"); }, Kind::file, "Break/deeper", false },
        SweepCase { "AUsersFile", [] { return juce::String ("notes.tmp"); }, Kind::file, "", false },
        SweepCase { "AnOlderBuildsUnmarkedTemporary", [] { return juce::String ("a.wav.0123456789abcdef0123456789abcdef.tmp"); },
                    Kind::file, "", false },
        SweepCase { "MarkWithoutItsRandomPart", [] { return juce::String ("a.wav.qv1-2.tmp"); }, Kind::file, "", false },
        SweepCase { "FileMarkedAsAFolder", [] { return deadName ("a.wav", ""); }, Kind::file, "", false },
        SweepCase { "FolderMarkedAsAFile", [] { return deadName ("run", ".tmp"); }, Kind::folder, "", false },
        SweepCase { "SymlinkNamedLikeAFile", [] { return deadName ("a.wav", ".tmp"); }, Kind::linkToFile, "", false },
        SweepCase { "SymlinkNamedLikeAFolder", [] { return deadName (".import-staging", ""); }, Kind::linkToFolder, "", false }),
    test::rowName);

TEST (AbandonedTemporarySweepThroughLinks, NeverSweepsThroughASymlinkedFolder)
{
    const auto swept = test::makeTemporaryFolder ("quorvalen-sweep-");
    const auto outside = test::makeTemporaryFolder ("quorvalen-sweep-outside-");
    // The name is one the sweep would remove from an ordinary folder, so only the link in between
    // can be what keeps the file.
    const auto left = outside.getChildFile (deadName ("a.wav", ".tmp"));
    ASSERT_TRUE (left.replaceWithText ("someone else's"));
    ASSERT_EQ (::symlink (outside.getFullPathName().toRawUTF8(), swept.getChildFile ("samples").getFullPathName().toRawUTF8()), 0);

    // "samples" is one level down and so within the depth given; a real folder of that name would
    // be searched.
    EXPECT_EQ (removeAbandonedTemporaries (swept, { 1 }), 0);
    // The link is now the starting folder itself, which must not be followed either.
    EXPECT_EQ (removeAbandonedTemporaries (swept.getChildFile ("samples")), 0);
    EXPECT_TRUE (left.existsAsFile());

    swept.deleteRecursively();
    outside.deleteRecursively();
}

} // namespace
} // namespace quorvalen
