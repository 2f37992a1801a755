// Deleting artefact files over the bridge: only what really lies inside the
// project's artefact folders goes, however the path is spelled, and a run's
// folder goes with its last file; the pruner retries folders that would not go.
#include "library/ArtefactDeletion.h"
#include "project/ProjectWorkDir.h"
#include "support/DispatchHarness.h"
#include "support/Json.h"
#include "support/ParamNames.h"
#include "support/ScopedEnvironment.h"

#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvalen
{
namespace
{
using test::jsonObject;

/** Whether anything, a dangling symlink included, is at the path. */
bool entryExists (const juce::File& file)
{
    // The zeroed struct is only there for lstat to fill; the return value alone decides. lstat
    // does not follow a final symlink, so a link whose target has gone still counts as an entry.
    struct stat status {};
    return ::lstat (file.getFullPathName().toRawUTF8(), &status) == 0;
}

// Sets up two folders: `set` plays the project's folder and `outside` a place no request may
// reach. Tests put files and links into them, send one delete request and then look at the disk.
class ArtefactDeletion : public test::DispatchHarness
{
protected:
    void SetUp() override
    {
        DispatchHarness::SetUp();
        ASSERT_TRUE (set.createDirectory());
        ASSERT_TRUE (outside.createDirectory());
        // Only the path is set and no project file is written; tests of an unsaved project clear
        // it again.
        projectPath = set.getChildFile ("set.qvproj").getFullPathName();
    }

    void TearDown() override
    {
        // deleteRecursively does not follow symlinks by default, so links left by a test, even one
        // leading back to a parent folder, are removed as links.
        set.deleteRecursively();
        outside.deleteRecursively();
    }

    // Uses EXPECT because gtest's ASSERT macros need a function returning void, and callers want
    // the file back to chain on.
    juce::File makeFile (const juce::File& file)
    {
        EXPECT_TRUE (file.getParentDirectory().createDirectory());
        EXPECT_TRUE (file.replaceWithText ("audio"));
        return file;
    }

    // A failed ASSERT leaves this helper only; the calling test carries on with the failure
    // recorded. The target is not checked, so a link may dangle.
    void makeLink (const juce::File& link, const juce::File& target)
    {
        ASSERT_TRUE (link.getParentDirectory().createDirectory());
        ASSERT_EQ (::symlink (target.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    }

    // Sends all the paths in one request, exactly as spelled. The tests look at the disk straight
    // afterwards, so they rely on the deletion being done when dispatch returns.
    void deletePaths (const juce::StringArray& paths)
    {
        juce::Array<juce::var> list;
        for (const auto& path : paths)
            list.add (path);
        dispatch ("LIBRARY_DELETE_ARTIFACTS", jsonObject ({ { "paths", list } }));
    }

    // Siblings of the harness's folder, not children of it. The base class is constructed first,
    // so `folder` is ready when these initialisers read it.
    juce::File set = folder.getSiblingFile (folder.getFileName() + "-set");
    juce::File outside = folder.getSiblingFile (folder.getFileName() + "-outside");
};

//==============================================================================
struct PathCase
{
    const char* name;
    const char* sent;     // "{set}" and "{out}" stand for the two folders
    const char* checked;  // the entry whose fate the row decides, likewise
    // Whether `checked` must be gone afterwards. It need not be the path sent: deleting the lone
    // stem of run1 must take the run1 folder too.
    bool deleted;
    // gtest finds this by argument-dependent lookup and prints the row's name in place of the raw
    // bytes of the struct.
    friend void PrintTo (const PathCase& row, std::ostream* os) { *os << row.name; }
};

class ArtefactPaths : public ArtefactDeletion, public testing::WithParamInterface<PathCase>
{
protected:
    juce::String expand (const char* text) const
    {
        return juce::String (text).replace ("{set}", set.getFullPathName()).replace ("{out}", outside.getFullPathName());
    }
};

TEST_P (ArtefactPaths, DeleteOnlyWhatLiesInsideAnArtefactFolder)
{
    // Each row starts from this whole tree, so that a deletion reaching too far shows. `samples`
    // and `Samples` are two folders here, as are `stems` and `STEMS`, which needs a case-sensitive
    // file system.
    const juce::StringArray files { "{set}/stems/run1/vocals.wav", "{set}/samples/kick.wav", "{set}/channels/left.wav",
                                    "{set}/recordings/take.wav", "{set}/scratches/deep/a/cut.wav", "{set}/Samples/kick.wav",
                                    "{set}/STEMS/run1/vocals.wav", "{set}/song.wav", "{set}/scratch-cache/x.wav", "{set}/samples-old/kick.wav",
                                    "{out}/outside.wav" };
    juce::Array<juce::File> entries;
    for (const auto& path : files)
        entries.add (makeFile (juce::File (expand (path.toRawUTF8()))));
    // Three links inside an artefact folder: to a file outside, to a file in the same folder, and
    // to a whole folder outside.
    makeLink (set.getChildFile ("samples/link.wav"), outside.getChildFile ("outside.wav"));
    makeLink (set.getChildFile ("samples/inlink.wav"), set.getChildFile ("samples/kick.wav"));
    makeLink (set.getChildFile ("samples/evil"), outside);
    // The links are watched as entries in their own right, next to the files they lead to.
    entries.addArray ({ set.getChildFile ("samples/link.wav"), set.getChildFile ("samples/inlink.wav"),
                        set.getChildFile ("samples/evil") });

    deletePaths ({ expand (GetParam().sent) });

    const juce::File checked (expand (GetParam().checked));
    EXPECT_EQ (entryExists (checked), ! GetParam().deleted);
    // Whatever else was created must survive. Children of `checked` are excused because they go
    // with it, as vocals.wav does with run1. When kick.wav is deleted, inlink.wav is left dangling
    // and still counts as present, thanks to lstat.
    for (const auto& entry : entries)
        if (entry != checked && ! entry.isAChildOf (checked))
        {
            EXPECT_TRUE (entryExists (entry)) << entry.getFullPathName() << " was not asked for";
        }
}

// The refused rows each defeat a simpler check. `samples-old` begins with the text of a root, so
// comparing prefixes without a separator would accept it. `samples/gone/../../song.wav` starts
// inside a root but comes out at `song.wav`, though `gone` does not exist.
// `samples/evil/outside.wav` is inside by its spelling, yet the link makes it the file in
// `outside`.
INSTANTIATE_TEST_SUITE_P (
    Cases, ArtefactPaths,
    testing::Values (
        PathCase { "StemInItsRunFolder", "{set}/stems/run1/vocals.wav", "{set}/stems/run1", true },
        PathCase { "Sample", "{set}/samples/kick.wav", "{set}/samples/kick.wav", true },
        PathCase { "ChannelSplit", "{set}/channels/left.wav", "{set}/channels/left.wav", true },
        PathCase { "Recording", "{set}/recordings/take.wav", "{set}/recordings/take.wav", true },
        PathCase { "ScratchTwoFoldersDown", "{set}/scratches/deep/a/cut.wav", "{set}/scratches/deep/a/cut.wav", true },
        PathCase { "DotDotBackInside", "{set}/samples/../samples/kick.wav", "{set}/samples/kick.wav", true },
        PathCase { "DoubleSlashes", "{set}//samples///kick.wav", "{set}/samples/kick.wav", true },
        PathCase { "SymlinkInsideGoesNotItsTarget", "{set}/samples/inlink.wav", "{set}/samples/inlink.wav", true },
        PathCase { "UsersOwnSamplesFolder", "{set}/Samples/kick.wav", "{set}/Samples/kick.wav", false },
        PathCase { "UpperCaseStems", "{set}/STEMS/run1/vocals.wav", "{set}/STEMS/run1/vocals.wav", false },
        PathCase { "ProjectFolder", "{set}/song.wav", "{set}/song.wav", false },
        PathCase { "ScratchCache", "{set}/scratch-cache/x.wav", "{set}/scratch-cache/x.wav", false },
        PathCase { "Outside", "{out}/outside.wav", "{out}/outside.wav", false },
        PathCase { "DotDotOut", "{set}/samples/../song.wav", "{set}/song.wav", false },
        PathCase { "FolderNamedWithARootAsPrefix", "{set}/samples-old/kick.wav", "{set}/samples-old/kick.wav", false },
        PathCase { "DotDotThroughAMissingFolder", "{set}/samples/gone/../../song.wav", "{set}/song.wav", false },
        PathCase { "SymlinkPointingOut", "{set}/samples/link.wav", "{set}/samples/link.wav", false },
        PathCase { "ThroughASymlinkedFolder", "{set}/samples/evil/outside.wav", "{out}/outside.wav", false },
        PathCase { "RootItself", "{set}/samples", "{set}/samples", false },
        PathCase { "RootWithDot", "{set}/samples/.", "{set}/samples", false },
        PathCase { "Relative", "samples/kick.wav", "{set}/samples/kick.wav", false }),
    test::rowName);

//==============================================================================
struct RunFolderCase
{
    const char* name;
    const char* extra;  // a file the request does not name; empty: none
    friend void PrintTo (const RunFolderCase& row, std::ostream* os) { *os << row.name; }
};

class ArtefactRunFolders : public ArtefactDeletion, public testing::WithParamInterface<RunFolderCase> {};

// Names four stems of one run, with or without a fifth file beside them. The four go in either
// case; the folder stays exactly when the fifth is there.
TEST_P (ArtefactRunFolders, GoWholeOnlyWhenEveryEntryIsNamed)
{
    const auto run = set.getChildFile ("stems/run1");
    juce::StringArray paths;
    for (const auto* stem : { "vocals.wav", "drums.wav", "bass.wav", "other.wav" })
        paths.add (makeFile (run.getChildFile (stem)).getFullPathName());
    const bool hasExtra = juce::String (GetParam().extra).isNotEmpty();
    if (hasExtra)
        makeFile (run.getChildFile (GetParam().extra));

    deletePaths (paths);

    for (const auto& path : paths)
        EXPECT_FALSE (entryExists (juce::File (path)));
    EXPECT_EQ (run.isDirectory(), hasExtra);
    if (hasExtra)
    {
        EXPECT_TRUE (run.getChildFile (GetParam().extra).existsAsFile());
    }
    EXPECT_TRUE (set.getChildFile ("stems").isDirectory()) << "the root stays";
}

// The last two rows guard the listing of what is left: one that skipped dot files would miss
// `.notes`, and a comparison ignoring case would take `Vocals.wav` for the named `vocals.wav`.
INSTANTIATE_TEST_SUITE_P (Cases, ArtefactRunFolders,
                          testing::Values (RunFolderCase { "AllNamed", "" }, RunFolderCase { "ForeignFile", "notes.txt" },
                                           RunFolderCase { "ForeignHiddenFile", ".notes" },
                                           RunFolderCase { "ForeignDifferingOnlyInCase", "Vocals.wav" }),
                          test::rowName);

// The mask drops the file type bits, so a regular file with st_mode 0100444 gives 0444. lstat
// reports on a link itself, not on its target.
mode_t modeOf (const juce::File& file)
{
    struct stat status {};
    EXPECT_EQ (::lstat (file.getFullPathName().toRawUTF8(), &status), 0) << file.getFullPathName();
    return status.st_mode & 07777;
}

TEST_F (ArtefactDeletion, ARunFolderGoesWithoutReachingThroughItsLinks)
{
    // Read-only files and folders outside, linked from a sub-folder of a
    // stem run: a removal that followed a link would make them writable, or
    // empty them.
    const auto victimFolder = outside.getChildFile ("albums");
    const auto victimFile = makeFile (victimFolder.getChildFile ("master.wav"));
    const auto victimSub = victimFolder.getChildFile ("mixes");
    // The mode of a new file depends on the umask, so it is recorded here to compare with later.
    const auto mixMode = modeOf (makeFile (victimSub.getChildFile ("mix.wav")));
    ASSERT_EQ (::chmod (victimFile.getFullPathName().toRawUTF8(), 0444), 0);
    // Has to follow the creation of mix.wav, since a folder without write permission takes no new
    // files from an ordinary user.
    ASSERT_EQ (::chmod (victimSub.getFullPathName().toRawUTF8(), 0555), 0);
    ASSERT_EQ (::chmod (victimFolder.getFullPathName().toRawUTF8(), 0755), 0);

    const auto run = set.getChildFile ("stems/run1");
    const auto vocals = makeFile (run.getChildFile ("vocals.wav"));
    const auto sub = run.getChildFile ("parts");
    makeLink (sub.getChildFile ("albums"), victimFolder);
    makeLink (sub.getChildFile ("master.wav"), victimFile);
    // A folder of the run that is itself read-only still goes.
    makeFile (sub.getChildFile ("locked/take.wav"));
    // Removing take.wav needs write permission on its folder, so the deletion has to change the
    // mode of `locked` first. That is the very step that would do harm if it were applied through
    // a link.
    ASSERT_EQ (::chmod (sub.getChildFile ("locked").getFullPathName().toRawUTF8(), 0555), 0);

    // These two are all that run1 holds, so the run folder has to go as well. The links are not
    // named; they go as contents of `parts`.
    deletePaths ({ vocals.getFullPathName(), sub.getFullPathName() });

    EXPECT_FALSE (entryExists (run));
    EXPECT_EQ (modeOf (victimFolder), 0755);
    EXPECT_EQ (modeOf (victimFile), 0444);
    EXPECT_EQ (modeOf (victimSub), 0555);
    EXPECT_EQ (modeOf (victimSub.getChildFile ("mix.wav")), mixMode);
    EXPECT_TRUE (victimFile.existsAsFile());
    EXPECT_TRUE (victimSub.getChildFile ("mix.wav").existsAsFile());
    ::chmod (victimSub.getFullPathName().toRawUTF8(), 0755);  // for the clean-up
}

TEST_F (ArtefactDeletion, AnUnsavedProjectsFoldersAreInTheTemporaryFolder)
{
    // Set before projectTempRoot() is called, so that the temporary folder lies in `outside` and
    // is removed with it.
    test::ScopedEnvironmentVariable cacheHome { "XDG_CACHE_HOME", outside.getChildFile ("cache").getFullPathName() };
    const auto inProject = makeFile (set.getChildFile ("samples/kick.wav"));
    const auto inTemporary = makeFile (projectTempRoot().getChildFile ("samples/kick.wav"));
    projectPath.clear();

    // The file in the project has a fitting folder name, but with no saved project that folder is
    // not a root. The empty path must not keep the others from being handled.
    deletePaths ({ inProject.getFullPathName(), inTemporary.getFullPathName(), juce::String() });

    EXPECT_TRUE (inProject.existsAsFile());
    EXPECT_FALSE (inTemporary.existsAsFile());
}

TEST_F (ArtefactDeletion, AnUnusableTemporaryFolderLetsNothingBeDeleted)
{
    // The temporary folder is a symlink, so it is refused, and an unsaved
    // project has no artefact folder at all: not "/" either.
    const auto cache = outside.getChildFile ("cache");
    test::ScopedEnvironmentVariable cacheHome { "XDG_CACHE_HOME", cache.getFullPathName() };
    // The link leads back to `outside`, which also holds the cache, so
    // `Quorvalen/unsaved/samples/mine.wav` and `outside/samples/mine.wav` are one file. The
    // request below names it both ways.
    makeLink (cache.getChildFile ("Quorvalen/unsaved"), outside);
    const auto mine = makeFile (outside.getChildFile ("samples/mine.wav"));
    const auto elsewhere = makeFile (set.getChildFile ("song.wav"));
    projectPath.clear();

    deletePaths ({ mine.getFullPathName(), cache.getChildFile ("Quorvalen/unsaved/samples/mine.wav").getFullPathName(),
                   elsewhere.getFullPathName() });

    EXPECT_TRUE (mine.existsAsFile());
    EXPECT_TRUE (elsewhere.existsAsFile());
}

// The sample would be deletable if properly named, so its survival is down to the form of the
// request: first a bare string instead of an array, then an array holding a number and a void
// value.
TEST_F (ArtefactDeletion, RequestsWithoutAPathArrayDeleteNothing)
{
    const auto sample = makeFile (set.getChildFile ("samples/kick.wav"));
    dispatch ("LIBRARY_DELETE_ARTIFACTS", jsonObject ({ { "paths", sample.getFullPathName() } }));
    dispatch ("LIBRARY_DELETE_ARTIFACTS", jsonObject ({ { "paths", juce::Array<juce::var> { 7, juce::var() } } }));
    EXPECT_TRUE (sample.existsAsFile());
}

//==============================================================================
struct PruneCase
{
    const char* name;
    // One inner list per call to schedule(), all for the same folder.
    std::vector<juce::StringArray> schedules;  // the names each hand-over gives
    bool removed;
    friend void PrintTo (const PruneCase& row, std::ostream* os) { *os << row.name; }
};

class DeferredPruning : public ArtefactDeletion, public testing::WithParamInterface<PruneCase> {};

TEST_P (DeferredPruning, RemovesAFolderHoldingOnlyWhatWasNamed)
{
    const auto run = set.getChildFile ("stems/run1");
    makeFile (run.getChildFile ("a.wav"));
    makeFile (run.getChildFile ("b.wav"));
    // The pruner is shared by the whole process, so the count of one below also needs that no
    // earlier test left a record pending.
    auto* pruner = DeferredFolderPruner::getInstance();

    for (const auto& names : GetParam().schedules)
        pruner->schedule (run, names);
    EXPECT_EQ (pruner->getNumPending(), 1) << "one record per folder";

    const auto deadline = juce::Time::getMillisecondCounter() + 5000;
    // Runs the message loop in slices of 20 ms to let the pruner work, and stops once nothing is
    // pending or five seconds have passed.
    while (pruner->getNumPending() > 0 && juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);

    // The record must also go where the folder stays, or the pruner would retry for ever.
    EXPECT_EQ (pruner->getNumPending(), 0);
    EXPECT_EQ (run.isDirectory(), ! GetParam().removed);
    if (! GetParam().removed)
    {
        // A refused folder is left whole: in the row naming only a.wav, even a.wav must still be
        // there.
        EXPECT_TRUE (run.getChildFile ("a.wav").existsAsFile() && run.getChildFile ("b.wav").existsAsFile());
    }
}

// In the merged row neither call covers the folder, but {a.wav} and {b.wav} together do. In the
// last row `B.wav` does not stand for b.wav, which therefore counts as foreign.
INSTANTIATE_TEST_SUITE_P (
    Cases, DeferredPruning,
    testing::Values (PruneCase { "AllNamed", { { "a.wav", "b.wav" } }, true },
                     PruneCase { "NamesMergedAcrossRequests", { { "a.wav" }, { "b.wav" } }, true },
                     PruneCase { "ForeignFileKeepsIt", { { "a.wav" } }, false },
                     PruneCase { "CaseCounts", { { "a.wav", "B.wav" } }, false }),
    test::rowName);

} // namespace
} // namespace quorvalen
