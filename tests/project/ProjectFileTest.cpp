// The project file: round trips, older files, read errors, the writers.

#include "core/BridgeServer.h"
#include "project/ProjectFile.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectIds.h"
#include "project/ProjectState.h"
#include "ProjectTestSupport.h"
#include "support/Json.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvalen
{
namespace
{
using test::TempFolder;

using test::buildRichProject;

// The second save goes into "again", a folder this test never creates, so the save itself has to
// make it. Reloading from there also checks that the paths resolve when the project file sits in a
// different folder from the first one.
TEST (ProjectFile, ABuiltProjectSavesReloadsAndComparesEqual)
{
    TempFolder temp;
    const auto first = temp.folder.getChildFile ("song.json");
    const auto second = temp.folder.getChildFile ("again/song.json");

    ProjectState original;
    buildRichProject (original, temp.folder);
    ASSERT_TRUE (saveProjectFile (first, original).wasOk());

    ProjectState reloaded;
    const auto loaded = loadProjectFile (first, reloaded);
    ASSERT_TRUE (loaded.ok) << loaded.error.getErrorMessage();
    EXPECT_EQ (loaded.schemaVersion, 1);
    // Compared as JSON text, not with isEquivalentTo: a var holding an object compares by address,
    // so two equal trees with separate objects in their properties would count as different.
    EXPECT_EQ (juce::JSON::toString (valueTreeToJson (reloaded.getTree()), true),
               juce::JSON::toString (valueTreeToJson (original.getTree()), true));
    // The file stores this path relative to its folder as samples/kick.wav, so getting the full
    // path back shows that the load resolved it against the folder of the file it read.
    EXPECT_EQ (reloaded.getLibraryItemFilePath ("inside"), temp.folder.getChildFile ("samples/kick.wav").getFullPathName());

    // Saving the reloaded project elsewhere gives the same document.
    ASSERT_TRUE (saveProjectFile (second, reloaded).wasOk());
    ProjectState third;
    ASSERT_TRUE (loadProjectFile (second, third).ok);
    EXPECT_EQ (juce::JSON::toString (valueTreeToJson (third.getTree()), true),
               juce::JSON::toString (valueTreeToJson (original.getTree()), true));
}

TEST (ProjectFile, WrittenTextIsWhatJucesWriterGave)
{
    // The file and the frames keep their bytes: a minimal and a fully
    // dressed project, saved and sent as PROJECT_STATE.
    TempFolder temp;
    ProjectState minimal;
    ProjectState rich;
    buildRichProject (rich, temp.folder);

    // Both projects go to the same written.json, so the second pass also saves over an existing
    // file.
    for (auto* project : { &minimal, &rich })
    {
        const auto file = temp.folder.getChildFile ("written.json");
        ASSERT_TRUE (saveProjectFile (file, *project).wasOk());
        const auto saved = file.loadFileAsString();
        // The expected text is made from the saved file's own parsed content. This pins the
        // layout, number format and escapes and says nothing about whether the right values were
        // saved, which the round trip above covers.
        EXPECT_EQ (saved.toStdString(), test::asJuceWroteIt (juce::JSON::parse (saved), JsonLayout::indented));

        const auto payload = buildProjectStatePayload (file.getFullPathName(), *project, ProjectStateKind::reset);
        // The var built from this pointer below takes a reference and so owns the object. A
        // DynamicObject keeps its keys in the order they were set, and the texts are compared
        // whole, so "type" has to be set before "payload".
        auto* envelope = new juce::DynamicObject();
        envelope->setProperty ("type", "PROJECT_STATE");
        envelope->setProperty ("payload", test::readBack (payload));
        EXPECT_EQ (serialiseEnvelope ("PROJECT_STATE", payload), test::asJuceWroteIt (juce::var (envelope), JsonLayout::oneLine));
    }
}

TEST (ProjectFile, WritesTheDocumentedLayout)
{
    TempFolder temp;
    const auto target = temp.folder.getChildFile ("song.json");

    ProjectState project;
    buildRichProject (project, temp.folder);
    ASSERT_TRUE (saveProjectFile (target, project).wasOk());

    juce::MemoryBlock bytes;
    ASSERT_TRUE (target.loadFileAsData (bytes));
    // The cast matters where plain char is signed: there the byte 0xef reads as -17, which differs
    // from 239 whatever the file holds, and the check would pass even with a mark present.
    EXPECT_NE (static_cast<unsigned char> (bytes[0]), 0xef);  // no byte-order mark
    const auto text = target.loadFileAsString();
    // Two checks are needed. This one shows that there are line ends at all; the next takes out
    // each "\r\n" and finds no lone "\n" left over. A file written on one line would pass the
    // second alone.
    EXPECT_TRUE (text.contains ("\r\n"));
    EXPECT_FALSE (text.replace ("\r\n", "").containsChar ('\n'));

    const auto root = juce::JSON::parse (text);
    // The keys are compared as an ordered list, so moving one counts as a change of layout just as
    // adding or dropping one does.
    EXPECT_EQ (test::keysOf (root), (std::vector<std::string> { "schemaVersion", "appVersion", "savedAt", "project" }));
    EXPECT_EQ (static_cast<int> (root["schemaVersion"]), 1);
    EXPECT_EQ (root["appVersion"].toString(), "1.10.0");
    // fromISO8601 gives time zero for a text it cannot read, so a positive value means that
    // savedAt really parsed.
    EXPECT_TRUE (juce::Time::fromISO8601 (root["savedAt"].toString()).toMilliseconds() > 0);
    EXPECT_EQ (test::keysOf (root["project"]).front(), "$type");

    // Paths inside the folder are stored relative; the live tree keeps them absolute.
    const auto* items = root["project"]["$children"][0]["$children"].getArray();
    // getArray returns null when the value is no array, and the lines below dereference it, so the
    // test has to stop here instead of carrying on. The pointer leads into root, which must
    // outlive it.
    ASSERT_NE (items, nullptr);
    EXPECT_EQ ((*items)[0]["filePath"].toString(), "samples/kick.wav");
    // A file outside the project folder keeps its absolute path, since only paths under the folder
    // are shortened.
    EXPECT_EQ ((*items)[1]["filePath"].toString(), "/elsewhere/loop.wav");
    EXPECT_TRUE (juce::File::isAbsolutePath (project.getLibraryItemFilePath ("inside")));

    // A node without children has no "$children" key.
    const auto markers = root["project"]["$children"][1];
    EXPECT_EQ (markers["$type"].toString(), "MARKERS");
    EXPECT_FALSE (markers["$children"][0].hasProperty ("$children"));
}

// One old document passes through the loader's repairs, then through a save. The checks first look
// at the repaired tree, then at the saved text, so that a legacy key which was understood but
// still written out would be caught as well.
TEST (ProjectFile, OlderFilesLoadIntoTheCurrentForm)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("old.json");
    temp.makeFile ("stems/vocals.wav");
    // Written by an older version on Windows: legacy kinds and sample mode,
    // clip fades, tempo data on a one-shot, backslash paths, no MARKERS and
    // no colour indices.
    file.replaceWithText (R"({
        "schemaVersion": 1,
        "project": { "$type": "PROJECT", "bpm": 90, "$children": [
            { "$type": "LIBRARY", "$children": [
                { "$type": "ITEM", "id": "v", "kind": "audio-file", "filePath": "stems\\vocals.wav" },
                { "$type": "ITEM", "id": "s", "kind": "saved-clip", "filePath": "C:\\Music\\a.wav", "sourceItemId": "v" },
                { "$type": "ITEM", "id": "o", "filePath": "hit.wav", "sampleMode": "sample", "bpm": 180, "beats": [0.1] } ] },
            { "$type": "TRACK", "id": "t", "$children": [
                { "$type": "CLIP", "id": "c", "libraryItemId": "o", "warpEnabled": true, "fadeInMs": 5, "fadeOutMs": 5 } ] } ] } })");

    ProjectState project;
    const auto loaded = loadProjectFile (file, project);
    ASSERT_TRUE (loaded.ok) << loaded.error.getErrorMessage();
    // The repairs made while loading must not count as edits: a project just opened has nothing to
    // save, even when its old form was changed on the way in.
    EXPECT_FALSE (project.isDirty());

    EXPECT_EQ (project.getLibraryItemFilePath ("v"), temp.folder.getChildFile ("stems/vocals.wav").getFullPathName());
    EXPECT_EQ (project.findLibraryItem ("v").getProperty (ProjectIds::kind).toString(), "stem");  // repaired from its folder
    EXPECT_EQ (project.findLibraryItem ("s").getProperty (ProjectIds::kind).toString(), "clip");
    EXPECT_EQ (project.getLibraryItemFilePath ("s"), "C:\\Music\\a.wav");  // another system's absolute path stays
    EXPECT_EQ (project.findLibraryItem ("o").getProperty (ProjectIds::audioType).toString(), "simple");
    // The expected 0.5 is the project's 90 bpm divided by the item's 180 bpm. The file gives the
    // clip no ratio of its own.
    EXPECT_EQ (static_cast<double> (project.findClip ("c").getProperty (ProjectIds::tempoRatio)), 0.5);
    EXPECT_EQ (static_cast<int> (project.findTrack ("t").getProperty (ProjectIds::colorIndex)), 0);

    const auto resaved = temp.folder.getChildFile ("resaved.json");
    ASSERT_TRUE (saveProjectFile (resaved, project).wasOk());
    const auto text = resaved.loadFileAsString();
    // The search is for plain substrings of the whole file. "beats" is looked for with its quotes
    // so that it matches that exact name and not a longer one that merely contains it.
    for (const auto* legacy : { "fadeInMs", "sampleMode", "audio-file", "saved-clip", "\"beats\"" })
        EXPECT_FALSE (text.contains (legacy)) << legacy;
    EXPECT_TRUE (text.contains ("\"$type\": \"MARKERS\""));
}

// One row of the table below: what to put in the file and which message to expect. The pointers
// are not owned, so the texts behind them must live until the tests have run.
struct ReadErrorCase
{
    const char* name;
    const char* content;  // nullptr: no file at all
    const char* error;    // the message, or its start when it ends with "..."

    // GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
    // failing row would be shown as the raw bytes of the struct.
    friend void PrintTo (const ReadErrorCase& c, std::ostream* os) { *os << c.name; }
};

class ProjectFileReadErrors : public testing::TestWithParam<ReadErrorCase> {};

TEST_P (ProjectFileReadErrors, GiveTheirMessageAndLeaveTheProjectUntouched)
{
    const auto& c = GetParam();
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("p.json");
    // A null content leaves the path without a file, while an empty string still creates a file of
    // zero length. The two cases expect different messages.
    if (c.content != nullptr)
        file.replaceWithText (c.content);

    ProjectState project;
    // The open project gets a track first, so that it has content and an undo step to lose. On a
    // blank project a load that wiped everything before failing could go unnoticed.
    project.addTrack ("open", 0);
    // A ValueTree is a handle to shared data. Without createCopy, "before" would follow every
    // change made to the project and the comparison at the end would prove nothing.
    const auto before = project.getTree().createCopy();
    const bool dirtyBefore = project.isDirty();

    const auto result = loadProjectFile (file, project);
    EXPECT_FALSE (result.ok);
    juce::String expected (c.error);
    // The temporary folder has a different name on each run, so the table writes $PATH and the
    // real path is filled in here.
    expected = expected.replace ("$PATH", file.getFullPathName());
    if (expected.endsWith ("..."))
        EXPECT_TRUE (result.error.getErrorMessage().startsWith (expected.dropLastCharacters (3))) << result.error.getErrorMessage();
    else
        EXPECT_EQ (result.error.getErrorMessage(), expected);
    EXPECT_TRUE (project.getTree().isEquivalentTo (before));
    EXPECT_EQ (project.isDirty(), dirtyBefore);
    // The undo step from addTrack must still be there: a refused file may not clear the history of
    // the project that stays open.
    EXPECT_TRUE (project.canUndo());
}

// These strings live at namespace scope because the rows keep only their c_str() pointers, which
// would dangle if the strings were temporaries.
const std::string deepNesting = std::string (5000, '[') + std::string (5000, ']');
// The 100 arrays sit inside the root object and the project object, 102 levels in all. It shows
// that the depth limit also holds for a value deep in an otherwise well-formed project, not just
// at the start of the text.
const std::string deepProject = "{\"schemaVersion\": 1, \"project\": {\"$type\": \"PROJECT\", \"x\": "
                              + std::string (100, '[') + std::string (100, ']') + "}}";

// The rows also fix the order of the checks. "zeroVersion" and "hugeVersion" have no project at
// all, yet must complain about the version, so the version is judged first. 1e300 does not fit an
// int and has to end up at the largest one, 2147483647, which reads as a newer file; wrapping
// round to a negative number would give the wrong message.
INSTANTIATE_TEST_SUITE_P (
    Files, ProjectFileReadErrors,
    testing::Values (
        ReadErrorCase { "missing", nullptr, "File does not exist: $PATH" },
        ReadErrorCase { "empty", "", "Project file is empty: $PATH" },
        ReadErrorCase { "notJson", "schemaVersion = 1", "Malformed project file: ..." },
        ReadErrorCase { "truncated", "{\"schemaVersion\": 1, \"project\": {\"$type\": \"PRO", "Malformed project file: ..." },
        ReadErrorCase { "tooDeep", deepNesting.c_str(), "Malformed project file: ..." },
        ReadErrorCase { "arrayRoot", "[1]", "Project file is not a JSON object" },
        ReadErrorCase { "noVersion", "{\"project\": {}}", "Project file is missing a valid schemaVersion" },
        ReadErrorCase { "zeroVersion", "{\"schemaVersion\": 0}", "Project file is missing a valid schemaVersion" },
        ReadErrorCase { "negativeVersion", "{\"schemaVersion\": -1}", "Project file is missing a valid schemaVersion" },
        ReadErrorCase { "textVersion", "{\"schemaVersion\": \"abc\"}", "Project file is missing a valid schemaVersion" },
        ReadErrorCase { "hugeVersion", "{\"schemaVersion\": 1e300}",
                        "Project was saved by a newer Quorvalen (schemaVersion 2147483647 > 1). Upgrade Quorvalen to open this file." },
        ReadErrorCase { "newerVersion", "{\"schemaVersion\": 2, \"project\": {\"$type\": \"PROJECT\"}}",
                        "Project was saved by a newer Quorvalen (schemaVersion 2 > 1). Upgrade Quorvalen to open this file." },
        ReadErrorCase { "nullProject", "{\"schemaVersion\": 1, \"project\": null}", "Project file has no \"project\" object" },
        ReadErrorCase { "arrayProject", "{\"schemaVersion\": 1, \"project\": []}", "Project file has no \"project\" object" },
        ReadErrorCase { "textProject", "{\"schemaVersion\": 1, \"project\": \"x\"}", "Project file has no \"project\" object" },
        ReadErrorCase { "noType", "{\"schemaVersion\": 1, \"project\": {\"name\": \"x\"}}",
                        "Failed to decode \"project\" object as a ValueTree" },
        ReadErrorCase { "typeWithSpace", "{\"schemaVersion\": 1, \"project\": {\"$type\": \"PRO JECT\"}}",
                        "Failed to decode \"project\" object as a ValueTree" },
        ReadErrorCase { "deepInsideProject", deepProject.c_str(), "Malformed project file: ..." },
        ReadErrorCase { "wrongRootType", "{\"schemaVersion\": 1, \"project\": {\"$type\": \"TRACK\"}}",
                        "Expected root <PROJECT> element" }),
    test::rowName);

TEST (ProjectFile, AFifoOrAFolderNamedAsAProjectIsRefusedAtOnce)
{
    // Opening a FIFO for reading waits for a writer: the message thread must not.
    TempFolder temp;
    const auto fifo = temp.folder.getChildFile ("pipe.json");
    // No process ever opens the other end of this pipe, so a load that opened it in the ordinary
    // blocking way would hang here instead of failing.
    ASSERT_EQ (mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);

    ProjectState project;
    const auto fromFifo = loadProjectFile (fifo, project);
    EXPECT_FALSE (fromFifo.ok);
    EXPECT_EQ (fromFifo.error.getErrorMessage(), "Not a readable regular file: " + fifo.getFullPathName());
    // Removing an item reads the saved file too, so it needs the same refusal as loading.
    EXPECT_FALSE (removeItemFromSavedProjectFile (fifo, { "item" }).wasOk());

    EXPECT_FALSE (loadProjectFile (temp.folder, project).ok);
}

// The size is decided on the opened file, before anything is read: a sparse
// file of a gigabyte costs neither the time to read it nor the memory to hold
// it, and the open project stays. Just past the bound is refused as well.
TEST (ProjectFile, AFileLargerThanAnyProjectIsRefusedUnreadAndTheProjectKept)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("huge.json");
    ASSERT_TRUE (file.replaceWithText (R"({"schemaVersion": 1, "project": {"$type": "PROJECT"}})"));
    // Growing a file with truncate adds a hole that reads as zeros and takes up no disk blocks on
    // usual Linux file systems. The start of the file is still a valid project, so the message
    // must come from the size.
    ASSERT_EQ (::truncate (file.getFullPathName().toRawUTF8(), juce::int64 (1) << 30), 0);

    ProjectState project;
    project.addTrack ("open", 0);
    const auto before = project.getTree().createCopy();
    const auto result = loadProjectFile (file, project);
    EXPECT_FALSE (result.ok);
    EXPECT_EQ (result.error.getErrorMessage(),
               "Project file is too large: " + file.getFullPathName() + " (1.0 GB; a project file holds at most 256 MB)");
    EXPECT_TRUE (project.getTree().isEquivalentTo (before));

    EXPECT_TRUE (removeItemFromSavedProjectFile (file, { "item" }).getErrorMessage().startsWith ("Project file is too large"));

    // The same call now shrinks the file to one byte over the limit, the smallest size that must
    // be refused.
    ASSERT_EQ (::truncate (file.getFullPathName().toRawUTF8(), maxProjectFileBytes + 1), 0);
    EXPECT_TRUE (loadProjectFile (file, project).error.getErrorMessage().startsWith ("Project file is too large"));
}

TEST (ProjectFile, ByteOrderMarksAreRead)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("marked.json");
    const auto document = juce::String::fromUTF8 ("{\"schemaVersion\": 1, \"project\": {\"$type\": \"PROJECT\", \"name\": \"Marked \xc3\xa9\"}}");

    // The first pass writes the three UTF-8 mark bytes and then the text, the second writes UTF-16
    // with its own mark. Each pass replaces the file, so neither sees the other's content.
    for (const bool asUtf16 : { false, true })
    {
        if (asUtf16)
            ASSERT_TRUE (file.replaceWithText (document, true, true, nullptr));
        else
            ASSERT_TRUE (file.replaceWithData ("\xEF\xBB\xBF", 3) && file.appendText (document));
        ProjectState project;
        const auto loaded = loadProjectFile (file, project);
        ASSERT_TRUE (loaded.ok) << loaded.error.getErrorMessage();
        // The accented letter is two bytes in UTF-8 and one unit in UTF-16. A reader that took the
        // wrong encoding would garble it, where a name in plain ASCII could hide some mistakes.
        EXPECT_EQ (project.getTree()[ProjectIds::name].toString(), juce::String::fromUTF8 ("Marked \xc3\xa9"));
    }
}

// Version 1.7 must be cut down to 1; rounded to 2 it would be refused as a newer file. Of the
// three children, the object without a "$type" and the bare number 7 are dropped, and the track
// between them survives.
TEST (ProjectFile, AcceptsFractionalVersionsAndSkipsChildrenWithoutAType)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("p.json");
    file.replaceWithText (R"({"schemaVersion": 1.7, "project": {"$type": "PROJECT", "$children": [
                               {"id": "no type"}, {"$type": "TRACK", "id": "t"}, 7 ]}})");
    ProjectState project;
    ASSERT_TRUE (loadProjectFile (file, project).ok);
    EXPECT_EQ (project.getTrackIds(), juce::StringArray ("t"));
}

TEST (ProjectFile, KeepsPropertiesWhateverTheirNames)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("p.json");
    file.replaceWithText (R"({"schemaVersion": 1, "project": {"$type": "PROJECT", "meta.version": "2", "with space": 1,
                               "\u00e9t\u00e9": true, "$children": [{"$type": "TRACK", "id": "t", "bad name\n": 1}]}})");
    ProjectState project;
    ASSERT_TRUE (loadProjectFile (file, project).ok);
    EXPECT_EQ (project.getTrackIds(), juce::StringArray ("t"));

    const auto saved = temp.folder.getChildFile ("saved.json");
    ASSERT_TRUE (saveProjectFile (saved, project).wasOk());
    const auto root = juce::JSON::parse (saved.loadFileAsString())["project"];
    EXPECT_EQ (root["meta.version"].toString(), "2");
    EXPECT_EQ ((int) root["with space"], 1);
    // The key is built from its UTF-8 bytes because the file's escapes have been decoded by now,
    // so the property is named with the real letters.
    EXPECT_TRUE ((bool) root[juce::Identifier (juce::String::fromUTF8 ("\xc3\xa9t\xc3\xa9"))]);
}

TEST (ProjectFile, CodecRefusesTreesItCouldNotWalkSafely)
{
    juce::var deep;
    for (int level = 0; level < 100; ++level)
        deep = juce::Array<juce::var> { deep };
    // The Ptr keeps the object alive between the calls. Each var made from node.get() drops its
    // reference at the end of its statement, and without another owner that would delete the node.
    juce::DynamicObject::Ptr node = new juce::DynamicObject();
    node->setProperty ("$type", "PROJECT");
    node->setProperty ("automation", deep);
    EXPECT_FALSE (valueTreeFromJson (juce::var (node.get())).isValid());

    // The same node is accepted once the deep value is gone, which shows that the nesting caused
    // the refusal and not anything else about the node.
    node->removeProperty ("automation");
    node->setProperty ("fine", 1);
    EXPECT_TRUE (valueTreeFromJson (juce::var (node.get())).isValid());
    node->setProperty ("not an identifier", 1);
    EXPECT_EQ ((int) valueTreeFromJson (juce::var (node.get())).getProperty ("not an identifier"), 1);
}

TEST (ProjectFile, FailedWritesLeaveTheTargetAsItWas)
{
    TempFolder temp;
    ProjectState project;

    EXPECT_EQ (saveProjectFile (juce::File(), project).getErrorMessage(), "Save target path is empty");

    // A plain file stands where the target's parent folder should be, so no folder can be made
    // there and the save fails at its first step, the temporary file.
    const auto blocker = temp.makeFile ("blocker");
    const auto underFile = blocker.getChildFile ("song.json");
    EXPECT_TRUE (saveProjectFile (underFile, project).getErrorMessage().startsWith ("Cannot create temp file"));

    // A folder in the target's place cannot be replaced by a file.
    const auto folderTarget = temp.folder.getChildFile ("taken.json");
    // create() also makes the missing parent, so taken.json becomes a folder with a file in it.
    // Here the temporary file can be written, and it is the final replacement that fails.
    folderTarget.getChildFile ("inside").create();
    EXPECT_EQ (saveProjectFile (folderTarget, project).getErrorMessage(),
               "Failed to replace project file " + folderTarget.getFullPathName());
    EXPECT_TRUE (folderTarget.getChildFile ("inside").existsAsFile());
    // The two entries are the blocker and taken.json; the count does not go into subfolders. A
    // temporary file left by the failed replacement would make it three.
    EXPECT_EQ (temp.folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 2) << "no temporary left behind";
}

//==============================================================================
/** What lies at "<target>.tmp" before a save; a save must neither write
    through it, nor delete or change it, nor put it in the target's place. */
struct PlantedCase
{
    const char* name;
    std::function<void (const juce::File& planted, const juce::File& outside)> plant;
    friend void PrintTo (const PlantedCase& row, std::ostream* os) { *os << row.name; }
};

class PlantedTemporary : public testing::TestWithParam<PlantedCase> {};

// Reads the link itself without following it. readlink adds no terminating null, so the length it
// returns has to be passed on. It fails on anything that is not a link, which gives an empty
// string here.
std::string linkTargetOf (const juce::File& link)
{
    char buffer[4096];
    const auto length = ::readlink (link.getFullPathName().toRawUTF8(), buffer, sizeof (buffer));
    return length < 0 ? std::string() : std::string (buffer, (size_t) length);
}

TEST_P (PlantedTemporary, IsNeitherFollowedNorRemovedBySaves)
{
    TempFolder temp;
    TempFolder elsewhere;
    const auto target = temp.folder.getChildFile ("song.json");
    const auto planted = temp.folder.getChildFile ("song.json.tmp");
    const auto outside = elsewhere.folder.getChildFile ("victim.txt");
    GetParam().plant (planted, outside);
    const bool plantedIsLink = planted.isSymbolicLink();
    const auto plantedLink = linkTargetOf (planted);
    const auto outsideBefore = outside.existsAsFile() ? outside.loadFileAsString() : juce::String();
    // The text is read only when the planted entry is a file of its own. Reading a link would
    // follow it and give the outside file's content, which is checked separately.
    const auto plantedText = plantedIsLink ? juce::String() : planted.loadFileAsString();

    ProjectState project;
    buildRichProject (project, temp.folder);
    for (int save = 0; save < 2; ++save)  // a first save, then one over an existing file
    {
        ASSERT_TRUE (saveProjectFile (target, project).wasOk());

        struct stat status {};
        // lstat looks at the entry itself. With stat, a link moved into the target's place would
        // be followed, and a regular file behind it would pass the check below.
        ASSERT_EQ (::lstat (target.getFullPathName().toRawUTF8(), &status), 0);
        EXPECT_TRUE (S_ISREG (status.st_mode)) << "the project file is a file of its own, not the planted entry";
        EXPECT_EQ (planted.isSymbolicLink(), plantedIsLink);
        EXPECT_EQ (linkTargetOf (planted), plantedLink);
        if (! plantedIsLink)
        {
            EXPECT_EQ (planted.loadFileAsString(), plantedText);
        }
        EXPECT_EQ (outside.existsAsFile() ? outside.loadFileAsString() : juce::String(), outsideBefore)
            << "nothing is written through the planted entry";
        // The two entries are song.json and the planted song.json.tmp, so a temporary under any
        // other name would show up as a third.
        EXPECT_EQ (temp.folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 2) << "no temporary left behind";
    }

    ProjectState reloaded;
    EXPECT_TRUE (loadProjectFile (target, reloaded).ok);
}

INSTANTIATE_TEST_SUITE_P (
    Cases, PlantedTemporary,
    testing::Values (
        PlantedCase { "DanglingSymlink",
                      [] (const juce::File& planted, const juce::File& outside)
                      { ASSERT_EQ (::symlink (outside.getFullPathName().toRawUTF8(), planted.getFullPathName().toRawUTF8()), 0); } },
        PlantedCase { "SymlinkToAFile",
                      [] (const juce::File& planted, const juce::File& outside)
                      {
                          ASSERT_TRUE (outside.replaceWithText ("keep me"));
                          ASSERT_EQ (::symlink (outside.getFullPathName().toRawUTF8(), planted.getFullPathName().toRawUTF8()), 0);
                      } },
        PlantedCase { "SymlinkToAFolder",
                      [] (const juce::File& planted, const juce::File& outside)
                      {
                          const auto folder = outside.getParentDirectory();
                          ASSERT_EQ (::symlink (folder.getFullPathName().toRawUTF8(), planted.getFullPathName().toRawUTF8()), 0);
                      } },
        PlantedCase { "StaleFile", [] (const juce::File& planted, const juce::File&) { ASSERT_TRUE (planted.replaceWithText ("stale")); } }),
    test::rowName);

TEST (ProjectFile, ViewStateRewriteKeepsEverythingElse)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("song.json");
    ProjectState project;
    buildRichProject (project, temp.folder);
    // Switched on before the save, so that the missing metronomeEnabled key further down comes
    // from the rewrite and not from a project that never had it on.
    project.setMetronomeEnabled (true);
    ASSERT_TRUE (saveProjectFile (file, project).wasOk());
    const auto before = juce::JSON::parse (file.loadFileAsString());

    ASSERT_TRUE (saveProjectViewState (file, -5, 0.5, 1200, "t2", true, false, true, std::nullopt, {}, "eq").wasOk());
    const auto after = juce::JSON::parse (file.loadFileAsString());
    const auto projectAfter = after["project"];
    // The scroll of -5 is raised to 0 and the zoom of 0.5 pixels per second to 1: values below the
    // range are corrected, and the call still succeeds.
    EXPECT_EQ (static_cast<double> (projectAfter["viewScrollX"]), 0.0);
    EXPECT_EQ (static_cast<double> (projectAfter["viewPxPerSecond"]), 1.0);
    EXPECT_EQ (projectAfter["viewSnapGrid"].toString(), "1/8");  // an empty grid keeps the stored one
    EXPECT_FALSE (projectAfter.hasProperty ("viewTimelineSelectionStartMs"));
    EXPECT_FALSE (projectAfter.hasProperty ("metronomeEnabled"));
    EXPECT_TRUE (static_cast<bool> (projectAfter["clipEditorMetronomeEnabled"]));
    EXPECT_EQ (test::keysOf (projectAfter).back(), "clipEditorMetronomeEnabled");  // new keys go last
    // The comparison uses the file's own JSON and not a loaded tree, so relative paths have to
    // stay relative as well.
    EXPECT_EQ (juce::JSON::toString (projectAfter["$children"], true), juce::JSON::toString (before["project"]["$children"], true));

    EXPECT_EQ (saveProjectViewState (temp.folder.getChildFile ("none.json"), 0, 1, 0, {}, false, false, false, {}, {}, {})
                   .getErrorMessage(),
               "File does not exist: " + temp.folder.getChildFile ("none.json").getFullPathName());
}

TEST (ProjectFile, RemovingItemsRewritesOnlyWhenOneWasThere)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("song.json");
    ProjectState project;
    buildRichProject (project, temp.folder);
    ASSERT_TRUE (saveProjectFile (file, project).wasOk());
    const auto original = file.loadFileAsString();

    ASSERT_TRUE (removeItemFromSavedProjectFile (file, { "not-there" }).wasOk());
    // An unknown id is no error, but the file has to keep its exact text.
    EXPECT_EQ (file.loadFileAsString(), original);

    ASSERT_TRUE (removeItemFromSavedProjectFile (file, { "inside" }).wasOk());
    ProjectState reloaded;
    ASSERT_TRUE (loadProjectFile (file, reloaded).ok);
    EXPECT_FALSE (reloaded.hasLibraryItem ("inside"));
    EXPECT_TRUE (reloaded.hasLibraryItem ("outside"));
}

TEST (ProjectFile, RebasesPathsAtAnyDepthInBothDirections)
{
    const juce::File folder ("/projects/p");
    auto json = test::parseJson (R"({"filePath": "/projects/p/a.wav", "list": [{"playbackFilePath": "/projects/p/d/b.wav"}],
                                      "other": {"filePath": "/projects/q/c.wav"}, "note": "/projects/p/x.wav"})");
    // Copying a var that holds an array shares the array. This copy therefore shows whether the
    // rebase edits the nested values in place or builds new ones.
    const auto shared = json["list"];
    rebaseProjectPaths (json, folder, true);
    EXPECT_EQ (json["filePath"].toString(), "a.wav");
    EXPECT_EQ (json["list"][0]["playbackFilePath"].toString(), "d/b.wav");
    EXPECT_EQ (json["other"]["filePath"].toString(), "/projects/q/c.wav");
    // This path lies in the folder too, yet it stays: the key decides what is rewritten, not
    // whether the value looks like a path.
    EXPECT_EQ (json["note"].toString(), "/projects/p/x.wav");
    EXPECT_EQ (shared[0]["playbackFilePath"].toString(), "/projects/p/d/b.wav");  // values shared elsewhere stay

    // After JSON decoding these are samples\kick.wav and \\server\x.wav. The first is relative, so
    // its backslash is turned and the folder put in front. The second is an absolute network path
    // from Windows and must not be joined to the folder.
    auto windows = test::parseJson (R"({"filePath": "samples\\kick.wav", "playbackFilePath": "\\\\server\\x.wav"})");
    rebaseProjectPaths (windows, folder, false);
    EXPECT_EQ (windows["filePath"].toString(), "/projects/p/samples/kick.wav");
    EXPECT_EQ (windows["playbackFilePath"].toString(), "\\\\server\\x.wav");
}

} // namespace
} // namespace quorvalen
