// The first save of a project that had no folder: its artefacts move out of
// the private temporary folder into the new project folder, the document
// follows them, and nothing of the user's or of the backend's is lost on the
// way: not a file already in the project folder, not a file that would not
// move, not what a symlink points at, not the rest of the temporary folder.
#include "core/AppFolders.h"
#include "core/ThreadJoins.h"
#include "project/ProjectFile.h"
#include "project/ProjectIds.h"
#include "project/ProjectWorkDir.h"
#include "project/TempArtefactMigration.h"
#include "project/ProjectEngineSync.h"
#include "support/AudioFixtures.h"
#include "support/BackendOwners.h"
#include "support/ParamNames.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvalen
{
namespace
{
/** Whether anything, a dangling symlink included, is at the path. */
bool entryExists (const juce::File& file)
{
    // lstat looks at the entry itself. With stat, a symlink whose target is gone would count as
    // nothing there, and a leftover link would go unnoticed.
    struct stat status {};
    return ::lstat (file.getFullPathName().toRawUTF8(), &status) == 0;
}

// Returns the permission bits together with setuid, setgid and sticky, without the file type. A
// missing entry gives -1, which no real mode can equal.
int modeOf (const juce::File& file)
{
    struct stat status {};
    return ::lstat (file.getFullPathName().toRawUTF8(), &status) == 0 ? (int) (status.st_mode & 07777) : -1;
}

// Fixture that gives each test its own cache home, temporary root and project folder below one
// scratch folder. The helpers take paths with placeholders, so a table row can name places that
// are known only at run time.
class MigrationWorld : public testing::Test, protected test::BackendOwners
{
public:
    MigrationWorld() : BackendOwners ("quorvalen-migration-", pool) {}

    /** "{tmp}", "{set}" and "{out}" stand for the temporary root, the new
        project folder and a folder outside both. */
    juce::String expand (const juce::String& text) const
    {
        // The roots are read at each call, so a test that reassigns tempRoot or set must do so
        // before it expands a path that depends on it.
        return text.replace ("{tmp}", tempRoot.getFullPathName())
            .replace ("{set}", set.getFullPathName())
            .replace ("{out}", outside.getFullPathName());
    }

    juce::File at (const juce::String& text) const { return juce::File (expand (text)); }

    /** A file whose content is its name as written, so a test sees which file ended where. */
    void makeFile (const juce::String& text)
    {
        // The content is the unexpanded text, which a move does not change: a file made as
        // "{tmp}/samples/kick.wav" still reads so after it has landed in {set}, and that tells it
        // apart from a file that was there before.
        const auto file = at (text);
        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        ASSERT_TRUE (file.replaceWithText (text));
    }

    void makeLink (const juce::String& link, const juce::String& target)
    {
        // Only the link's own parent folder is created. The target is not checked, so a row has to
        // make it first if the link should lead somewhere.
        ASSERT_TRUE (at (link).getParentDirectory().createDirectory());
        ASSERT_EQ (::symlink (expand (target).toRawUTF8(), expand (link).toRawUTF8()), 0);
    }

    // Adds a library record without touching the disk, so an item can name a file that does not
    // exist. An omitted playback path stays empty when expanded.
    void addItem (const juce::String& itemId, const juce::String& filePath, const juce::String& playbackFilePath = {})
    {
        LibraryItemRecord record;
        record.itemId = itemId;
        record.filePath = expand (filePath);
        record.fileName = "x.wav";
        record.durationMs = 1000;
        record.sampleRateHz = 48000;
        record.channelCount = 2;
        record.playbackFilePath = expand (playbackFilePath);
        record.kind = "sample";
        ASSERT_TRUE (project.upsertLibraryItem (record));
    }

    // Runs the migration for the path the project is about to be saved to. The project file itself
    // is not written here; tests that need it call saveProjectFile afterwards, in the order of a
    // real first save.
    TempArtefactMigration migrate()
    {
        return migrateTempArtifacts (savedPath(), services);
    }

    // Worked out from set at each call, so a row that moves the project folder moves the saved
    // file with it.
    juce::String savedPath() const { return set.getChildFile ("Song.qvproj").getFullPathName(); }

    JoiningThreadPool pool { 1 };
    juce::File cacheHome = folder.getChildFile ("cache");
    // Must stay above tempRoot. Members are initialised in the order they are declared, and
    // projectTempRoot() has to find this cache home already in the environment; otherwise the
    // tests would work in the user's real cache folder.
    test::ScopedEnvironmentVariable scopedCacheHome { "XDG_CACHE_HOME", cacheHome.getFullPathName() };
    juce::File tempRoot = projectTempRoot();
    // Only a name at this point; the folder is not created, so a test can tell whether the
    // migration made it.
    juce::File set = folder.getChildFile ("set");
    juce::File outside = folder.getChildFile ("outside");
};

//==============================================================================
struct MigrationCase
{
    const char* name;
    // Runs before the row's items are added and gets the whole fixture, so it can create files and
    // also change the roots.
    std::function<void (MigrationWorld&)> setUp;
    // Library items: id, filePath before, filePath after.
    std::vector<std::array<const char*, 3>> items;
    // Entries and what they hold afterwards ("" for nothing there).
    std::vector<std::pair<const char*, const char*>> entries;
    // Counts paths changed in the document, not files moved. In "ArtefactsInEveryFolder" seven
    // files move, but only five of them belong to library items, so the number is 5.
    int rewrittenPaths;
    // GoogleTest finds this overload by argument lookup and prints the row's name in place of its
    // raw bytes.
    friend void PrintTo (const MigrationCase& row, std::ostream* os) { *os << row.name; }
};

class Migration : public MigrationWorld, public testing::WithParamInterface<MigrationCase>
{
};

/** The worlds of the rows. */
namespace MigrationSetUps
{
    // Seven of these files lie in folders that move. The ones in scratch-cache and captures are
    // there to show that those two folders stay behind.
    void everyFolder (MigrationWorld& world)
    {
        for (const auto* file : { "{tmp}/stems/run1/vocals.wav", "{tmp}/samples/kick.wav", "{tmp}/samples/.hidden.wav",
                                  "{tmp}/channels/left.wav", "{tmp}/scratches/p1/source.wav", "{tmp}/scratches/p1/take.wav",
                                  "{tmp}/recordings/take.wav", "{tmp}/scratch-cache/prepared.wav", "{tmp}/captures/latency.wav" })
            world.makeFile (file);
    }

    // Sets up collisions at both levels. For the stem, the plain name and "(2)" are both taken, so
    // the moved file must become "vocals (3).wav".
    void nameTaken (MigrationWorld& world)
    {
        world.makeFile ("{tmp}/samples/kick.wav");
        world.makeFile ("{tmp}/stems/run1/vocals.wav");
        world.makeFile ("{set}/samples/kick.wav");
        world.makeFile ("{set}/stems/run1/vocals.wav");
        world.makeFile ("{set}/stems/run1/vocals (2).wav");
        world.makeFile ("{set}/stems/run2");  // a file where a folder would go
        // Since "run2" is a file on the project side, the folder itself gets a new name and this
        // file keeps its own: "run2 (2)/drums.wav".
        world.makeFile ("{tmp}/stems/run2/drums.wav");
    }

    // A file named "samples" blocks that target folder as a whole. The recording is there to show
    // that one blocked folder does not stop the others.
    void targetIsAFile (MigrationWorld& world)
    {
        world.makeFile ("{set}/samples");
        world.makeFile ("{tmp}/samples/kick.wav");
        world.makeFile ("{tmp}/recordings/take.wav");
    }

    void vanished (MigrationWorld& world)
    {
        world.makeFile ("{tmp}/recordings/take.wav");
        // The folder exists but is empty. An item naming a file inside it must keep its old path,
        // because no file has arrived at the new place.
        ASSERT_TRUE (world.at ("{tmp}/stems/run1").createDirectory());
    }

    // Covers three kinds of link: to a file, to a folder inside a folder that moves, and one
    // standing in for a whole artefact folder. The plain kick.wav beside them must still move.
    void symlinks (MigrationWorld& world)
    {
        world.makeFile ("{out}/song.wav");
        world.makeFile ("{out}/folder/inner.wav");
        world.makeFile ("{tmp}/samples/kick.wav");
        world.makeLink ("{tmp}/samples/link.wav", "{out}/song.wav");
        world.makeLink ("{tmp}/samples/evil", "{out}/folder");
        world.makeLink ("{tmp}/channels", "{out}/folder");
    }

    // Puts the project folder on top of the temporary samples folder, so source and target are the
    // same place. Nothing may move, and no "samples" folder may appear inside itself.
    void savedInsideTheTemporaryFolder (MigrationWorld& world)
    {
        world.set = world.tempRoot.getChildFile ("samples");
        world.makeFile ("{tmp}/samples/kick.wav");
    }
} // namespace MigrationSetUps

TEST_P (Migration, MovesWhatCanMoveAndTheDocumentFollows)
{
    const auto& row = GetParam();
    // Must come before the items are added, since a set-up may reassign set, and addItem expands
    // its placeholders at once.
    row.setUp (*this);
    for (const auto& [id, before, after] : row.items)
        addItem (id, before);

    const auto migration = migrate();

    EXPECT_EQ (migration.rewrittenPaths, row.rewrittenPaths);
    // The expected path is expanded only now, against the roots as the set-up left them. For files
    // that stay, the row gives the same path before and after.
    for (const auto& [id, before, after] : row.items)
        EXPECT_EQ (project.getLibraryItemFilePath (id), expand (after)) << id;
    for (const auto& [path, content] : row.entries)
    {
        const auto entry = at (path);
        // An empty string asks that nothing at all is left, not even a dangling link. Otherwise
        // the content is read through links, which is why the row for "link.wav" expects the text
        // of "{out}/song.wav".
        if (juce::String (content).isEmpty())
            EXPECT_FALSE (entryExists (entry)) << path;
        else
            EXPECT_EQ (entry.loadFileAsString(), juce::String (content)) << path;
    }
}

// Each row gives its name, set-up, items with their path before and after, entries with their
// expected content, and the number of rewritten paths. That number must equal the count of items
// whose two paths differ, for example 1 of 4 in the symlink row.
INSTANTIATE_TEST_SUITE_P (
    Cases, Migration,
    testing::Values (
        MigrationCase { "ArtefactsInEveryFolder", MigrationSetUps::everyFolder,
                        { { "stem", "{tmp}/stems/run1/vocals.wav", "{set}/stems/run1/vocals.wav" },
                          { "sample", "{tmp}/samples/kick.wav", "{set}/samples/kick.wav" },
                          { "channel", "{tmp}/channels/left.wav", "{set}/channels/left.wav" },
                          { "scratch", "{tmp}/scratches/p1/take.wav", "{set}/scratches/p1/take.wav" },
                          { "take", "{tmp}/recordings/take.wav", "{set}/recordings/take.wav" },
                          { "prepared", "{tmp}/scratch-cache/prepared.wav", "{tmp}/scratch-cache/prepared.wav" },
                          { "own", "{out}/song.wav", "{out}/song.wav" } },
                        { { "{set}/stems/run1/vocals.wav", "{tmp}/stems/run1/vocals.wav" },
                          { "{set}/samples/.hidden.wav", "{tmp}/samples/.hidden.wav" },
                          { "{set}/scratches/p1/source.wav", "{tmp}/scratches/p1/source.wav" },
                          { "{tmp}/samples/kick.wav", "" },
                          { "{tmp}/scratch-cache/prepared.wav", "{tmp}/scratch-cache/prepared.wav" },
                          { "{tmp}/captures/latency.wav", "{tmp}/captures/latency.wav" },
                          { "{set}/scratch-cache", "" } },
                        5 },
        MigrationCase { "NameTakenInTheProjectFolder", MigrationSetUps::nameTaken,
                        { { "sample", "{tmp}/samples/kick.wav", "{set}/samples/kick (2).wav" },
                          { "stem", "{tmp}/stems/run1/vocals.wav", "{set}/stems/run1/vocals (3).wav" },
                          { "drums", "{tmp}/stems/run2/drums.wav", "{set}/stems/run2 (2)/drums.wav" } },
                        { { "{set}/samples/kick.wav", "{set}/samples/kick.wav" },
                          { "{set}/samples/kick (2).wav", "{tmp}/samples/kick.wav" },
                          { "{set}/stems/run1/vocals.wav", "{set}/stems/run1/vocals.wav" },
                          { "{set}/stems/run1/vocals (2).wav", "{set}/stems/run1/vocals (2).wav" },
                          { "{set}/stems/run1/vocals (3).wav", "{tmp}/stems/run1/vocals.wav" },
                          { "{set}/stems/run2", "{set}/stems/run2" } },
                        3 },
        MigrationCase { "TargetFolderIsAFile", MigrationSetUps::targetIsAFile,
                        { { "sample", "{tmp}/samples/kick.wav", "{tmp}/samples/kick.wav" },
                          { "take", "{tmp}/recordings/take.wav", "{set}/recordings/take.wav" } },
                        { { "{tmp}/samples/kick.wav", "{tmp}/samples/kick.wav" },
                          { "{set}/samples", "{set}/samples" },
                          { "{set}/recordings/take.wav", "{tmp}/recordings/take.wav" } },
                        1 },
        MigrationCase { "VanishedFileKeepsItsPath", MigrationSetUps::vanished,
                        { { "gone", "{tmp}/recordings/gone.wav", "{tmp}/recordings/gone.wav" },
                          { "stem", "{tmp}/stems/run1/vocals.wav", "{tmp}/stems/run1/vocals.wav" },
                          { "take", "{tmp}/recordings/take.wav", "{set}/recordings/take.wav" } },
                        { { "{set}/recordings/gone.wav", "" } },
                        1 },
        MigrationCase { "SymlinksAreNeitherFollowedNorMoved", MigrationSetUps::symlinks,
                        { { "link", "{tmp}/samples/link.wav", "{tmp}/samples/link.wav" },
                          { "inner", "{tmp}/samples/evil/inner.wav", "{tmp}/samples/evil/inner.wav" },
                          { "channel", "{tmp}/channels/inner.wav", "{tmp}/channels/inner.wav" },
                          { "sample", "{tmp}/samples/kick.wav", "{set}/samples/kick.wav" } },
                        { { "{out}/song.wav", "{out}/song.wav" },
                          { "{out}/folder/inner.wav", "{out}/folder/inner.wav" },
                          { "{tmp}/samples/link.wav", "{out}/song.wav" },
                          { "{set}/samples/link.wav", "" },
                          { "{set}/samples/evil", "" },
                          { "{set}/channels", "" } },
                        1 },
        MigrationCase { "ProjectSavedInsideTheTemporaryFolder", MigrationSetUps::savedInsideTheTemporaryFolder,
                        { { "sample", "{tmp}/samples/kick.wav", "{tmp}/samples/kick.wav" } },
                        { { "{tmp}/samples/kick.wav", "{tmp}/samples/kick.wav" },
                          { "{tmp}/samples/samples", "" } },
                        0 }),
    test::rowName);

//==============================================================================
/** The first value stored under `key` anywhere in the JSON. */
juce::var findKey (const juce::var& json, const juce::Identifier& key)
{
    // At each object its own property is tried before the nested values, so a key near the top
    // wins over the same key deeper down.
    if (auto* object = json.getDynamicObject())
    {
        if (object->hasProperty (key))
            return object->getProperty (key);
        for (const auto& property : object->getProperties())
            if (auto found = findKey (property.value, key); ! found.isVoid())
                return found;
    }
    // Arrays have no keys of their own, so the search goes on into their elements and stops at the
    // first hit.
    if (auto* array = json.getArray())
        for (const auto& element : *array)
            if (auto found = findKey (element, key); ! found.isVoid())
                return found;
    // A void value stands for "not found", and the recursive calls rely on it to go on with the
    // next sibling.
    return {};
}

TEST_F (MigrationWorld, EveryPathKeyFollowsAndTheFileStoresThemRelative)
{
    makeFile ("{tmp}/scratches/p1/source.wav");
    makeFile ("{tmp}/scratches/p1/take.wav");
    makeFile ("{tmp}/recordings/take.wav");
    // One item carries three paths: its file, its playback file and, set on the next line, its
    // scratch source. Each is counted on its own, hence 3 rewritten paths below.
    addItem ("scratch", "{tmp}/scratches/p1/take.wav", "{tmp}/recordings/take.wav");
    ASSERT_TRUE (project.setLibraryItemScratchSource ("scratch", "p1", expand ("{tmp}/scratches/p1/source.wav"), false));

    const auto migration = migrate();

    EXPECT_EQ (migration.rewrittenPaths, 3);
    EXPECT_EQ (project.getLibraryItemFilePath ("scratch"), expand ("{set}/scratches/p1/take.wav"));
    EXPECT_EQ (project.getLibraryItemPlaybackFilePath ("scratch"), expand ("{set}/recordings/take.wav"));
    EXPECT_EQ (project.getLibraryItemScratchSourcePath ("scratch"), expand ("{set}/scratches/p1/source.wav"));

    // The saved file carries the folder with it; loading it finds the files again.
    ASSERT_TRUE (saveProjectFile (juce::File (savedPath()), project).wasOk());
    const auto saved = juce::JSON::parse (juce::File (savedPath()));
    // The path is stored relative to the folder of the project file, so the prefix of {set} is
    // gone. Reading the raw JSON is needed here, because loading turns the path back into an
    // absolute one.
    EXPECT_EQ (findKey (saved, ProjectIds::scratchSourcePath).toString(), "scratches/p1/source.wav");
    EXPECT_EQ (findKey (saved, ProjectIds::playbackFilePath).toString(), "recordings/take.wav");

    // A fresh state holds nothing from the migration, so the absolute path it reports can only
    // come from the saved file.
    ProjectState reloaded;
    ASSERT_TRUE (loadProjectFile (juce::File (savedPath()), reloaded).ok);
    EXPECT_EQ (reloaded.getLibraryItemScratchSourcePath ("scratch"), expand ("{set}/scratches/p1/source.wav"));
}

TEST_F (MigrationWorld, TemporaryFoldersGoOnlyOnceTheProjectIsWrittenAndOnlyWhenEmpty)
{
    makeFile ("{tmp}/recordings/take.wav");
    makeFile ("{tmp}/stems/run1/vocals.wav");
    makeFile ("{tmp}/samples/kick.wav");
    makeFile ("{set}/samples");  // the samples cannot move
    makeFile ("{tmp}/scratch-cache/prepared.wav");
    addItem ("take", "{tmp}/recordings/take.wav");

    const auto migration = migrate();

    // Until the file naming the new places is written, the old folders stay.
    EXPECT_TRUE (at ("{tmp}/recordings").isDirectory());
    EXPECT_TRUE (at ("{tmp}/stems/run1").isDirectory());
    EXPECT_EQ (migration.movedFiles, 2);
    // The recording and the stem make up the 2 moved files. The samples folder, blocked by a file
    // of the same name, counts as the 1 failed entry.
    EXPECT_EQ (migration.failedEntries, 1);

    // Written after the migration emptied this folder and before the clean-up, so the clean-up has
    // to look at the disk again and not rely on what the migration saw.
    makeFile ("{tmp}/stems/run1/late.wav");  // a running separation's output
    ASSERT_TRUE (saveProjectFile (juce::File (savedPath()), project).wasOk());
    // Works from the result of the migration and comes after the save: until then no file on disk
    // names the new places.
    removeEmptiedTempFolders (migration);

    EXPECT_FALSE (entryExists (at ("{tmp}/recordings")));
    EXPECT_EQ (at ("{tmp}/stems/run1/late.wav").loadFileAsString(), "{tmp}/stems/run1/late.wav");
    EXPECT_EQ (at ("{tmp}/samples/kick.wav").loadFileAsString(), "{tmp}/samples/kick.wav");
    EXPECT_EQ (at ("{tmp}/scratch-cache/prepared.wav").loadFileAsString(), "{tmp}/scratch-cache/prepared.wav");
    EXPECT_EQ (at ("{set}/recordings/take.wav").loadFileAsString(), "{tmp}/recordings/take.wav");
}

TEST_F (MigrationWorld, TheEngineReopensTheClipsWhereTheirFilesWent)
{
    const auto take = at ("{tmp}/recordings/take.wav");
    ASSERT_TRUE (take.getParentDirectory().createDirectory());
    // 4800 frames at 48000 Hz are 100 ms. A real WAV is needed because the engine has to open it,
    // which the text files from makeFile would not allow.
    juce::AudioBuffer<float> signal (2, 4800);
    signal.clear();
    test::writeWav (take, signal, 48000);
    addItem ("take", "{tmp}/recordings/take.wav");
    // The formats have to be known before the engine is rebuilt, or it would have no reader for
    // the WAV.
    engine.getFormatManager().registerBasicFormats();
    ASSERT_TRUE (project.addTrack ("t1", 0));
    ASSERT_TRUE (project.addClip ("t1", "c1", "take", 0, 100, 0, -1));
    rebuildEngineFromProject (services);
    // Shows that the clip was open at the old place first; without this, the checks after the move
    // would not prove a reopening.
    ASSERT_TRUE (clipPlayer.hasClip ("c1"));

    migrate();

    // The old name is gone: only a clip opened at the new place can play.
    EXPECT_FALSE (entryExists (take));
    EXPECT_TRUE (clipPlayer.hasClip ("c1"));
    // The length is read from the opened source and may be off by up to 1 ms from the 100 ms
    // written above.
    EXPECT_NEAR (clipPlayer.getClipSourceLengthMs ("c1"), 100.0, 1.0);
}

TEST_F (MigrationWorld, PathsAreMatchedByWhereTheyReallyLie)
{
    // The cache folder is reached through a symlink; the document spells the
    // file's path without it, and with a "..".
    const auto realCache = folder.getChildFile ("real-cache");
    ASSERT_TRUE (realCache.createDirectory());
    const auto linkedCache = folder.getChildFile ("linked-cache");
    ASSERT_EQ (::symlink (realCache.getFullPathName().toRawUTF8(), linkedCache.getFullPathName().toRawUTF8()), 0);
    // Replaces the fixture's cache home for the rest of this test. The temporary root was worked
    // out from the earlier value, so it has to be computed again on the next line.
    test::ScopedEnvironmentVariable linkedHome { "XDG_CACHE_HOME", linkedCache.getFullPathName() };
    tempRoot = projectTempRoot();
    ASSERT_NE (tempRoot, juce::File());
    makeFile ("{tmp}/samples/kick.wav");
    makeFile ("{tmp}/recordings/take.wav");
    // Same file as "{tmp}/samples/kick.wav", but spelled through the real folder. Comparing the
    // two as plain text would find no common prefix, and the item would keep its old path.
    addItem ("sample", realCache.getFullPathName() + "/Quorvalen/unsaved/samples/kick.wav");
    // As text this path lies under samples, but the ".." leads to recordings. The folder must be
    // judged after the path is resolved, or the item would be looked for in the wrong place.
    addItem ("take", realCache.getFullPathName() + "/Quorvalen/unsaved/samples/../recordings/take.wav");

    migrate();

    EXPECT_EQ (project.getLibraryItemFilePath ("sample"), expand ("{set}/samples/kick.wav"));
    EXPECT_EQ (project.getLibraryItemFilePath ("take"), expand ("{set}/recordings/take.wav"));
}

TEST_F (MigrationWorld, AFolderARunningJobWritesIntoStaysWholeWhileTheRestMoves)
{
    makeFile ("{tmp}/stems/Song-stems/Song - vocals.wav");
    makeFile ("{tmp}/stems/Song-stems/.Song - drums.tmp");
    makeFile ("{tmp}/stems/Old-stems/Old - bass.wav");
    makeFile ("{tmp}/samples/a.wav");
    addItem ("old", "{tmp}/stems/Old-stems/Old - bass.wav");
    // Marks the folder as in use, as a running job does. The handle is kept in a variable so that
    // the mark lasts through both the migration and the clean-up.
    const auto hold = services.longJobs.foldersInUse().hold (at ("{tmp}/stems/Song-stems"));

    const auto migration = migrate();
    removeEmptiedTempFolders (migration);

    // The job's folder, its finished stem and its temporary stay where it writes them.
    EXPECT_TRUE (at ("{tmp}/stems/Song-stems/Song - vocals.wav").existsAsFile());
    EXPECT_TRUE (at ("{tmp}/stems/Song-stems/.Song - drums.tmp").existsAsFile());
    EXPECT_FALSE (entryExists (at ("{set}/stems/Song-stems")));
    // A folder in use is left out on purpose and does not count as a failure, unlike a target that
    // is blocked.
    EXPECT_EQ (migration.failedEntries, 0);
    // Everything else moved, and the document follows it.
    EXPECT_TRUE (at ("{set}/stems/Old-stems/Old - bass.wav").existsAsFile());
    EXPECT_TRUE (at ("{set}/samples/a.wav").existsAsFile());
    EXPECT_EQ (project.getLibraryItemFilePath ("old"), expand ("{set}/stems/Old-stems/Old - bass.wav"));
}

TEST_F (MigrationWorld, OnlyAScratchCacheMeansNothingToMigrate)
{
    makeFile ("{tmp}/scratch-cache/prepared.wav");
    addItem ("prepared", "{tmp}/scratch-cache/prepared.wav");

    const auto migration = migrate();

    EXPECT_EQ (migration.movedFiles, 0);
    EXPECT_EQ (at ("{tmp}/scratch-cache/prepared.wav").loadFileAsString(), "{tmp}/scratch-cache/prepared.wav");
    // With nothing to move, not even the project folder is created.
    EXPECT_FALSE (entryExists (set));
}

TEST_F (MigrationWorld, AMoveToAnotherFileSystemCopiesFlushesThenDeletes)
{
    const auto shm = juce::File ("/dev/shm");
    struct stat shmStatus {}, folderStatus {};
    // Within one file system a file can simply be renamed. The copying path is reached only when
    // the device numbers differ, so the test is skipped when they are equal or cannot be read.
    if (::stat ("/dev/shm", &shmStatus) != 0 || ::stat (folder.getFullPathName().toRawUTF8(), &folderStatus) != 0
        || shmStatus.st_dev == folderStatus.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";

    const auto otherCache = shm.getNonexistentChildFile ("quorvalen-migration-", "", false);
    // Deletes the folder in /dev/shm when the test ends, also after a failed ASSERT, which returns
    // early. It lies outside the fixture's own folder, so it needs a clean-up of its own.
    struct Remove { juce::File f; ~Remove() { f.deleteRecursively(); } } removeLater { otherCache };
    test::ScopedEnvironmentVariable otherHome { "XDG_CACHE_HOME", otherCache.getFullPathName() };
    tempRoot = projectTempRoot();
    ASSERT_NE (tempRoot, juce::File());

    makeFile ("{tmp}/recordings/take.wav");
    makeFile ("{tmp}/samples/kick.wav");
    makeFile ("{set}/samples/kick.wav");
    // A new file would usually get other permissions than 0640, so finding this mode on the copy
    // shows that it was carried over and not left to the default.
    ASSERT_EQ (::chmod (expand ("{tmp}/recordings/take.wav").toRawUTF8(), 0640), 0);
    addItem ("take", "{tmp}/recordings/take.wav");
    addItem ("sample", "{tmp}/samples/kick.wav");

    const auto migration = migrate();

    EXPECT_EQ (migration.failedEntries, 0);
    EXPECT_EQ (project.getLibraryItemFilePath ("take"), expand ("{set}/recordings/take.wav"));
    // The rule for taken names holds for copies too: the existing kick.wav stays as it is, and the
    // one moved in becomes "kick (2).wav".
    EXPECT_EQ (project.getLibraryItemFilePath ("sample"), expand ("{set}/samples/kick (2).wav"));
    EXPECT_EQ (at ("{set}/recordings/take.wav").loadFileAsString(), "{tmp}/recordings/take.wav");
    EXPECT_EQ (modeOf (at ("{set}/recordings/take.wav")), 0640);
    EXPECT_EQ (at ("{set}/samples/kick.wav").loadFileAsString(), "{set}/samples/kick.wav");
    EXPECT_EQ (at ("{set}/samples/kick (2).wav").loadFileAsString(), "{tmp}/samples/kick.wav");
    // A copy alone would leave the originals behind, so both sources are checked to be gone.
    EXPECT_FALSE (entryExists (at ("{tmp}/recordings/take.wav")));
    EXPECT_FALSE (entryExists (at ("{tmp}/samples/kick.wav")));
}

} // namespace
} // namespace quorvalen
