// Importing another project's assets in this process, through the backend's
// own dispatcher (so the undo transaction is the one the dispatcher opens):
// what the source offers, what lands in this project's folders and document,
// what a failure leaves behind, and what a hostile source project cannot do.
// The replies of a successful import from the real executable are checked in
// app/ProjectImportOverBridgeTest.cpp.
#include "project/DocumentLimits.h"
#include "project/ImportSourceProject.h"
#include "project/ProjectFile.h"
#include "project/ProjectIds.h"
#include "project/ScratchPattern.h"
#include "support/BridgeExchange.h"
#include "support/DispatchHarness.h"
#include "support/Json.h"
#include "support/ParamNames.h"
#include "support/PoolBlocker.h"

#include <functional>
#include <set>
#include <unistd.h>

namespace quorvalen
{
namespace
{
using Message = test::WsTestClient::Message;
using test::typesOf;
// Every file planted outside the source project holds exactly this text. expectNoSecretHere
// compares whole file contents with it, so a case that writes a longer or altered text there would
// no longer be caught.
const juce::String secretText { "SECRET" };

/** The one message of that type, checked to be the only one. */
juce::var payloadOf (const std::vector<Message>& messages, const juce::String& type)
{
    // Stays void when nothing matches. The count check below does not stop the test, so a caller
    // that indexes the result then reads void values on top of that failure.
    juce::var found;
    int count = 0;
    // The type is compared before the count is raised, so only matching messages count. With two
    // matches the first payload is kept, count ends at 2 and the check below fails.
    for (const auto& message : messages)
        if (message.type == type && ++count == 1)
            found = message.payload;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so compiles
    // only in a function returning void. The same holds for the other helpers here that return
    // something.
    EXPECT_EQ (count, 1) << type;
    return found;
}

// Creates the missing parent folders and replaces any earlier text, then returns the file so that
// a caller can go on with its path. Writing below `here` therefore also creates this project's
// folder, which some tests expect not to exist.
juce::File write (const juce::File& file, const juce::String& text)
{
    EXPECT_TRUE (file.getParentDirectory().createDirectory());
    EXPECT_TRUE (file.replaceWithText (text));
    return file;
}

// `at` is where the link is made and `target` what it names, as a full path. Nothing may exist at
// `at` yet, since symlink does not replace a file: callers first move or delete what is there. A
// failed ASSERT leaves only this helper; the calling test runs on.
void link (const juce::File& at, const juce::File& target)
{
    ASSERT_TRUE (at.getParentDirectory().createDirectory());
    ASSERT_EQ (::symlink (target.getFullPathName().toRawUTF8(), at.getFullPathName().toRawUTF8()), 0);
}

/** Every file below `folder` (symlinks not followed), relative to it. */
std::set<juce::String> filesBelow (const juce::File& folder)
{
    // A sorted set, so two listings compare equal whatever order the folder was scanned in.
    // Folders are not listed: a test that must notice an empty folder left behind has to look for
    // it separately.
    std::set<juce::String> files;
    // Links must not be followed: the runFolderHoldsALinkOut case links a folder of the source to
    // `sources`, which contains that same source, so a scan going through it would come round to
    // the link again.
    for (const auto& file : folder.findChildFiles (juce::File::findFiles, true, "*", juce::File::FollowSymlinks::no))
        files.insert (file.getRelativePathFrom (folder));
    return files;
}

/** A pattern as a scratch recording stores it, made on a clip of the source. */
juce::var storedPattern (const juce::String& id)
{
    // One platter and one crossfader sample are all these tests need. The id goes into the
    // pattern's name too, so "p1" gives "Cut p1", by which a copy is still recognised once it has
    // a new id.
    ScratchPattern pattern;
    pattern.id = id;
    pattern.name = "Cut " + id;
    pattern.platter = { PlatterSample { 0, 0.0, false } };
    pattern.crossfader = { CrossfaderSample { 0, 0.0 } };
    // Filled in so that an import can be seen to drop it: without a value here, the later check
    // that the imported pattern has no provenance would pass without proving anything.
    pattern.provenance = ScratchProvenance { "source-clip", juce::String ("source-item") };
    return writeScratchPattern (pattern);
}

/** This project lies in here/ (the folder of its file), the source project in
    sources/there/; both sit at different depths, so a name that climbs out of
    one by ".." lands outside the other too, in a folder the test watches. */
class ProjectImportRequests : public test::DispatchHarness
{
public:
    using test::BackendOwners::folder;
    using test::BackendOwners::projectPath;

    // Sets the two paths and plants the secrets beside there/, outside both projects. It creates
    // neither here/ nor a file at projectPath, and the refusal tests rely on that when they check
    // that no folder was made.
    void SetUp() override
    {
        DispatchHarness::SetUp();
        projectPath = here.getChildFile ("Song.json").getFullPathName();
        sourcePath = there.getChildFile ("Source.json").getFullPathName();
        // One secret for each kind of file an import may look for: audio, metadata and cover.
        // Their places fit the climbing names, for example "../../secret" taken from
        // there/metadata with ".json" added is sources/secret.json.
        write (folder.getChildFile ("sources/secret.wav"), secretText);
        write (folder.getChildFile ("sources/secret.json"), secretText);
        write (folder.getChildFile ("sources/secret.png"), secretText);
    }

    /** A library item of the source project, with its file at `relativePath`. */
    juce::File addSourceItem (const juce::String& id, const juce::String& relativePath, const juce::String& kind,
                              const juce::String& mediaId = {})
    {
        // The content names the item, so a test can tell from a copied file which source file it
        // came from: "stem-1" is stored as "audio of stem-1".
        const auto file = write (there.getChildFile (relativePath), "audio of " + id);
        LibraryItemRecord record;
        record.itemId = id;
        record.filePath = file.getFullPathName();
        record.fileName = file.getFileName();
        record.durationMs = 1500.0;
        record.sampleRateHz = 48000;
        record.channelCount = 2;
        record.key = "Am";
        record.kind = kind;
        record.displayName = "Take " + id;
        record.mediaId = mediaId;
        // Changes only the document in memory. An import or inspection reads the file at
        // sourcePath, so the source has to be saved after the last item is added; importItems does
        // that itself.
        EXPECT_TRUE (source.upsertLibraryItem (record));
        return file;
    }

    /** A scratch sample in the source's "scratches" folder made from `patternId`. */
    void addScratchSample (const juce::String& id, const juce::String& patternId)
    {
        addSourceItem (id, "scratches/" + id + ".wav", "sample");
        // Only the path is recorded; the snapshot file is not created here. addSourcePattern or
        // the test itself must write it, except where a missing one is wanted.
        const auto snapshot = there.getChildFile ("scratches").getChildFile (patternId).getChildFile ("source.wav");
        EXPECT_TRUE (source.setLibraryItemScratchSource (id, patternId, snapshot.getFullPathName(), false));
    }

    /** A stored pattern of the source with its folder and "source.wav". */
    void addSourcePattern (const juce::String& patternId)
    {
        // The pattern exists twice, as an entry of the document and as a folder on disk. The
        // folder name is the id unchanged, so this helper suits only ids that are plain folder
        // names.
        EXPECT_TRUE (source.saveScratchPattern (storedPattern (patternId)));
        write (there.getChildFile ("scratches").getChildFile (patternId).getChildFile ("source.wav"), "snapshot " + patternId);
        // A second file beside the snapshot, so that a test can tell a copy of the whole folder
        // from a copy of source.wav alone.
        write (there.getChildFile ("scratches").getChildFile (patternId).getChildFile ("notation.json"), "{}");
    }

    /** Saves the source project and imports those of its items. */
    std::vector<Message> importItems (const juce::StringArray& ids)
    {
        // Saved first because the request names a file, not this document. Changes made to
        // `source` after this line do not reach the import.
        EXPECT_TRUE (saveProjectFile (juce::File (sourcePath), source).wasOk());
        send ("PROJECT_IMPORT_ASSETS", test::jsonObject ({ { "sourceProjectPath", sourcePath },
                                                           { "libraryItemIds", juce::Array<juce::var> (ids.begin(), ids.size()) } }));
        return sent;
    }

    // Dispatches and waits for the replies, then overwrites `sent`. A test must look at the result
    // of one request before it sends the next. Tests that hold the pool call dispatch directly,
    // since the reply cannot come until they release it.
    void send (const juce::String& type, const juce::var& payload)
    {
        dispatch (type, payload);
        sent = sentOnceSettled (0);
    }

    // Looks through `sent` anew and repeats the count check at each call, so it holds only while
    // the last request stored there was an import.
    juce::var completed() const { return payloadOf (sent, "PROJECT_IMPORT_COMPLETED"); }

    /** Dispatches a "PING": the types sent before its answer. */
    std::vector<std::string> typesSentBeforeAPong()
    {
        // Sent after the request under test, so what comes before the PONG was answered while the
        // pool was still held, and an answer from the pool cannot be among it.
        dispatch ("PING", test::jsonObject ({ { "id", 77 } }));
        std::vector<std::string> types;
        // Ends at the PONG, which is left out of the list, or when no further message is had from
        // the client.
        while (auto message = client.nextMessage (waitMs))
        {
            if (message->type == "PONG")
                break;
            types.push_back (message->type.toStdString());
        }
        return types;
    }

    /** This project's library items, in order. */
    std::vector<juce::ValueTree> items() const
    {
        // A ValueTree is a handle to a shared node: the list is fixed at the time of the call, but
        // its entries still show later changes to those nodes. Tests call this again after an undo
        // or redo.
        std::vector<juce::ValueTree> found;
        for (const auto& item : project.getLibraryNode())
            found.push_back (item);
        return found;
    }

    // Gives an invalid tree when the document has no such child. That tree reports 0 children, so
    // a check for "no patterns" holds whether the node is missing or empty.
    juce::ValueTree patterns() const { return project.getTree().getChildWithName (ProjectIds::SCRATCH_PATTERNS); }

    /** Files outside both projects' folders, for a check that nothing was written there. */
    std::set<juce::String> filesOutsideTheProjects() const
    {
        // The prefixes end in a slash, so a sibling such as "sources/there-2/a.wav" still counts
        // as outside. Names are compared, not contents: a new or removed file shows, a rewritten
        // one does not.
        std::set<juce::String> outside;
        for (const auto& file : filesBelow (folder))
            if (! file.startsWith ("x/y/here/") && ! file.startsWith ("sources/there/"))
                outside.insert (file);
        return outside;
    }

    /** No file of this project holds what lies outside the source project. */
    void expectNoSecretHere() const
    {
        // Compares each file's whole text, so a secret copied under any name is found, also in a
        // staging folder left behind.
        for (const auto& file : filesBelow (here))
            EXPECT_NE (here.getChildFile (file).loadFileAsString(), secretText) << file;
    }

    // These initialisers use the base class's `folder`, which is constructed before them. The
    // depth matters: "../../sneak" taken from here/scratches is x/y/sneak, and from
    // there/scratches it is sources/sneak. Both lie inside the watched folder, so a write to
    // either is noticed.
    juce::File here = folder.getChildFile ("x/y/here");
    juce::File there = folder.getChildFile ("sources/there");
    juce::String sourcePath;
    ProjectState source;
    std::vector<Message> sent;
};

// The items are chosen so that folder and kind disagree: take-1 has the kind "sample" but is
// listed as a recording because it lies in "recordings", and scratch-1 from "scratches" is listed
// among the samples.
TEST_F (ProjectImportRequests, InspectionListsWhatTheSourceOffersAndRefusesThisProjectAndAMissingFile)
{
    addSourceItem ("stem-1", "stems/run/vocals.wav", "stem");
    addSourceItem ("stem-outside", "elsewhere/bass.wav", "stem");  // not in "stems": not offered
    addSourceItem ("sample-1", "samples/kick.wav", "sample");
    addSourceItem ("take-1", "recordings/voice.wav", "sample");
    addSourcePattern ("p1");
    addScratchSample ("scratch-1", "p1");
    source.setName ("Other Song");
    ASSERT_TRUE (saveProjectFile (juce::File (sourcePath), source).wasOk());

    send ("PROJECT_IMPORT_SOURCE_INSPECT", test::jsonObject ({ { "sourceProjectPath", sourcePath } }));
    const auto manifest = payloadOf (sent, "PROJECT_IMPORT_SOURCE_MANIFEST");
    // The keys are compared as an ordered list, so an added, missing or moved key fails here as
    // well as a renamed one.
    EXPECT_EQ (test::keysOf (manifest), (std::vector<std::string> { "sourceProjectPath", "name", "stems", "samples", "recordings" }));
    EXPECT_EQ (manifest["name"].toString(), "Other Song");
    // Turns one list of the manifest into "id=name" entries, which checks order, ids and display
    // names together. getArray gives null for a value that is no array, so it may be asked only
    // for keys that hold a list.
    const auto listed = [&manifest] (const char* list)
    {
        std::vector<std::string> entries;
        for (const auto& entry : *manifest[list].getArray())
            entries.push_back ((entry["id"].toString() + "=" + entry["name"].toString()).toStdString());
        return entries;
    };
    EXPECT_EQ (listed ("stems"), (std::vector<std::string> { "stem-1=Take stem-1" }));
    EXPECT_EQ (listed ("samples"), (std::vector<std::string> { "sample-1=Take sample-1", "scratch-1=Take scratch-1" }));
    EXPECT_EQ (listed ("recordings"), (std::vector<std::string> { "take-1=Take take-1" }));

    // No file was ever written at projectPath in this test. Getting this error and not a read
    // error shows that the refusal rests on the path alone.
    send ("PROJECT_IMPORT_SOURCE_INSPECT", test::jsonObject ({ { "sourceProjectPath", projectPath } }));
    auto failed = payloadOf (sent, "PROJECT_IMPORT_SOURCE_FAILED");
    EXPECT_EQ (test::keysOf (failed), (std::vector<std::string> { "ok", "sourceProjectPath", "error" }));
    EXPECT_EQ (failed["error"].toString(), "Choose a different project to import from");

    // The expected text is taken from the reader itself, called directly on the same missing file,
    // so the test checks that its error is passed on unchanged and does not fix the wording.
    const auto missing = there.getChildFile ("Missing.json");
    juce::String readerError;
    ASSERT_FALSE (readImportSourceProject (missing, readerError).has_value());
    send ("PROJECT_IMPORT_SOURCE_INSPECT", test::jsonObject ({ { "sourceProjectPath", missing.getFullPathName() } }));
    failed = payloadOf (sent, "PROJECT_IMPORT_SOURCE_FAILED");
    EXPECT_FALSE ((bool) failed["ok"]);
    EXPECT_EQ (failed["error"].toString(), readerError);
}

// A source file may be hundreds of megabytes: the message thread answers
// while the pool reads it, and the manifest follows once it is read.
TEST_F (ProjectImportRequests, InspectionReadsOnThePoolWhileTheMessageThreadGoesOnAnswering)
{
    addSourceItem ("stem-1", "stems/run/vocals.wav", "stem");
    ASSERT_TRUE (saveProjectFile (juce::File (sourcePath), source).wasOk());
    juce::WaitableEvent release;
    // Occupies the pool's one thread until `release` is signalled, so the read has to queue behind
    // it. The `true` leaves the deletion of the job to the pool.
    pool.addJob (new test::PoolBlocker (release), true);

    dispatch ("PROJECT_IMPORT_SOURCE_INSPECT", test::jsonObject ({ { "sourceProjectPath", sourcePath } }));
    const auto beforePong = typesSentBeforeAPong();
    // front() is reached only when the check fails, because the streamed message is evaluated only
    // then. With an empty list, where front() would be undefined, it is not called.
    EXPECT_TRUE (beforePong.empty()) << "the inspection answered before its read could run: " << beforePong.front();

    release.signal();
    sent = sentOnceSettled (0);
    const auto manifest = payloadOf (sent, "PROJECT_IMPORT_SOURCE_MANIFEST");
    ASSERT_TRUE (manifest["stems"].isArray());
    EXPECT_EQ (manifest["stems"].size(), 1);
}

// The import reads its source on the pool too; its refusals come once it is read.
TEST_F (ProjectImportRequests, AnImportReadsItsSourceOnThePool)
{
    juce::WaitableEvent release;
    pool.addJob (new test::PoolBlocker (release), true);
    // A missing file makes the refusal depend on the read: its error can be known only after the
    // pool has tried the file, whereas a bad id list could be refused at once.
    const auto missing = there.getChildFile ("Missing.json");

    dispatch ("PROJECT_IMPORT_ASSETS", test::jsonObject ({ { "sourceProjectPath", missing.getFullPathName() },
                                                           { "libraryItemIds", juce::Array<juce::var> { "stem-1" } } }));
    // The one message allowed this early is the dispatcher's own undo state. An inspection, which
    // the test above checks in the same way, sends not even that.
    EXPECT_EQ (typesSentBeforeAPong(), (std::vector<std::string> { "EDIT_UNDO_STATE" })) << "the source was read on the message thread";

    release.signal();
    sent = sentOnceSettled (0);
    juce::String readerError;
    ASSERT_FALSE (readImportSourceProject (missing, readerError).has_value());
    EXPECT_FALSE ((bool) completed()["ok"]);
    EXPECT_EQ (completed()["error"].toString(), readerError);
}

// The assets go to the project open when they were asked for: one saved
// elsewhere while the source was read is another, and gets nothing.
TEST_F (ProjectImportRequests, AnImportIsRefusedWhenTheProjectChangedWhileItsSourceWasRead)
{
    addSourceItem ("stem-1", "stems/run/vocals.wav", "stem");
    ASSERT_TRUE (saveProjectFile (juce::File (sourcePath), source).wasOk());
    juce::WaitableEvent release;
    pool.addJob (new test::PoolBlocker (release), true);

    dispatch ("PROJECT_IMPORT_ASSETS", test::jsonObject ({ { "sourceProjectPath", sourcePath },
                                                           { "libraryItemIds", juce::Array<juce::var> { "stem-1" } } }));
    // Must lie between the dispatch and the signal: the request has then been accepted for the old
    // path, and the read is still held. Set any earlier, both paths would agree and the import
    // would go through.
    projectPath = folder.getChildFile ("elsewhere/Song.json").getFullPathName();  // a save as
    release.signal();
    sent = sentOnceSettled (0);

    EXPECT_FALSE ((bool) completed()["ok"]);
    EXPECT_EQ (completed()["error"].toString(), "The open project changed during the import");
    EXPECT_TRUE (items().empty());
    // Both folders are checked, since a copy could go wrong either way: to the project the request
    // was made for or to the one open now.
    EXPECT_FALSE (here.getChildFile ("stems").exists());
    EXPECT_FALSE (folder.getChildFile ("elsewhere/stems").exists());
}

// Every client is sent the manifest: the source's texts keep the bound a
// load gives them, however long the file has them.
TEST_F (ProjectImportRequests, InspectionCutsTheSourcesTextsAsALoadDoes)
{
    addSourceItem ("stem-1", "stems/run/vocals.wav", "stem");
    source.setName ("Other Song");
    ASSERT_TRUE (saveProjectFile (juce::File (sourcePath), source).wasOk());
    // Longer than the backend ever writes a name: put into the file by hand.
    const auto longName = juce::String::repeatedString (juce::String::fromUTF8 ("n\xc3\xa9"), 40000);
    // The long name is 40000 times a one-byte and a two-byte character, 120000 bytes in UTF-8. It
    // has to stay longer than maxDocumentTextBytes, or nothing would be cut and the lower bound
    // below would fail.
    const juce::File file (sourcePath);
    const auto text = file.loadFileAsString();
    // replace leaves a text unchanged when it finds no match. Without this check a change in how
    // the file is written would leave the short names in place.
    ASSERT_TRUE (text.contains ("\"Other Song\"") && text.contains ("\"Take stem-1\""));
    ASSERT_TRUE (file.replaceWithText (text.replace ("Other Song", longName).replace ("Take stem-1", longName)));

    send ("PROJECT_IMPORT_SOURCE_INSPECT", test::jsonObject ({ { "sourceProjectPath", sourcePath } }));
    const auto manifest = payloadOf (sent, "PROJECT_IMPORT_SOURCE_MANIFEST");
    ASSERT_TRUE (manifest["stems"].isArray());
    ASSERT_EQ (manifest["stems"].size(), 1);
    for (const auto& name : { manifest["name"].toString(), manifest["stems"][0]["name"].toString() })
    {
        // The cut has to fall between whole characters, so it may end a little under the limit:
        // the two bounds allow the limit itself or up to 2 bytes less. startsWith then shows that
        // the end was cut off and no character was split.
        EXPECT_LE (name.getNumBytesAsUTF8(), (size_t) maxDocumentTextBytes);
        EXPECT_GT (name.getNumBytesAsUTF8(), (size_t) maxDocumentTextBytes - 3);
        EXPECT_TRUE (longName.startsWith (name));
    }
}

// The path comes from a function, not a string, because the cases are built when the tests are
// registered, before a fixture and its temporary folder exist.
struct RefusalCase
{
    const char* name;
    std::function<juce::String (ProjectImportRequests&)> sourcePathFor;
    juce::StringArray ids;
    const char* error;
};

class ImportRefusals : public ProjectImportRequests, public testing::WithParamInterface<RefusalCase>
{
};

// Refused before anything is written: no folder, no item, no undo step.
TEST_P (ImportRefusals, WriteNothing)
{
    const auto& c = GetParam();
    addSourceItem ("sample-1", "samples/kick.wav", "sample");
    // The source is valid and holds sample-1, so each refusal comes from the case's own path or
    // ids and not from an unreadable file.
    ASSERT_TRUE (saveProjectFile (juce::File (sourcePath), source).wasOk());
    // Taken after the save, so that Source.json is part of both listings.
    const auto before = filesBelow (folder);

    send ("PROJECT_IMPORT_ASSETS", test::jsonObject ({ { "sourceProjectPath", c.sourcePathFor (*this) },
                                                       { "libraryItemIds", juce::Array<juce::var> (c.ids.begin(), c.ids.size()) } }));
    EXPECT_EQ (test::keysOf (completed()), (std::vector<std::string> { "ok", "sourceProjectPath", "error" }));
    EXPECT_FALSE ((bool) completed()["ok"]);
    EXPECT_EQ (completed()["error"].toString(), c.error);
    EXPECT_EQ (filesBelow (folder), before);
    // Needed beside the comparison of files, which would not show an empty folder. It works
    // because nothing in this test writes below here/.
    EXPECT_FALSE (here.exists()) << "a folder was created";
    EXPECT_TRUE (items().empty());
    // The dispatcher has opened an undo transaction for the request by now; with no edit made in
    // it, there must be no step to undo.
    EXPECT_FALSE (project.canUndo());
}

// unknownId puts a good id before the unknown one: a single bad id refuses the whole request, and
// sample-1 is not imported on its own. thisProject asks for an id that the source does hold, so
// only the path can be the reason.
INSTANTIATE_TEST_SUITE_P (
    Cases, ImportRefusals,
    testing::Values (RefusalCase { "noIds", [] (auto& t) { return t.sourcePath; }, {}, "Select at least one asset to import" },
                     RefusalCase { "thisProject", [] (auto& t) { return t.projectPath; }, { "sample-1" },
                                   "Choose a different project to import from" },
                     RefusalCase { "unknownId", [] (auto& t) { return t.sourcePath; }, { "sample-1", "nope" },
                                   "A selected source asset is unavailable" }),
    test::rowName);

// drums.wav is in the run folder but is no library item of the source. It must be copied along,
// yet it must not become an item here.
TEST_F (ProjectImportRequests, AStemComesWithItsWholeRunFolderAndARepeatedIdIsTakenOnce)
{
    addSourceItem ("stem-1", "stems/song-stems/vocals.wav", "stem");
    write (there.getChildFile ("stems/song-stems/drums.wav"), "drums");
    importItems ({ "stem-1", "stem-1", "stem-1" });
    ASSERT_TRUE ((bool) completed()["ok"]) << completed()["error"].toString();
    // The dispatcher's history answer comes with the request; the import's
    // own messages once its files are in place.
    EXPECT_EQ (typesOf (sent), (std::vector<std::string> { "EDIT_UNDO_STATE", "PROJECT_STATE", "PROJECT_IMPORT_COMPLETED",
                                                            "EDIT_UNDO_STATE" }));
    EXPECT_EQ (test::keysOf (completed()), (std::vector<std::string> { "ok", "sourceProjectPath" }));

    const auto added = items();
    ASSERT_EQ (added.size(), 1u);
    for (const auto& item : added)
    {
        const auto id = item["id"].toString();
        // The item gets a new id of 32 hex digits in place of "stem-1", and the same id names its
        // folder, so a second import of the stem would not meet the first one's files.
        EXPECT_TRUE (id.containsOnly ("0123456789abcdef") && id.length() == 32) << id;
        const auto runFolder = here.getChildFile ("stems").getChildFile ("import-" + id);
        EXPECT_EQ (item["filePath"].toString(), runFolder.getChildFile ("vocals.wav").getFullPathName());
        EXPECT_EQ (item["playbackFilePath"], item["filePath"]);
        EXPECT_EQ (runFolder.getChildFile ("vocals.wav").loadFileAsString(), "audio of stem-1");
        EXPECT_EQ (runFolder.getChildFile ("drums.wav").loadFileAsString(), "drums") << "the run's other stems stay with it";
        EXPECT_EQ (item["kind"].toString(), "stem");
        // The source's own item ids mean nothing in this project, so the imported stem names
        // itself as its source.
        EXPECT_EQ (item["sourceItemId"].toString(), id);
        EXPECT_EQ (item["displayName"].toString(), "Take stem-1");
        EXPECT_EQ (item["key"].toString(), "Am");
    }
    // vocals.wav and drums.wav make 2. Had the repeated id been taken three times, three run
    // folders would hold 6 files.
    EXPECT_EQ (filesBelow (here).size(), 2u) << "one copy, and no staging folder is left";
    EXPECT_EQ (project.getUndoLabel(), "Import project assets");
}

// The pool's one thread is held, so the copies cannot have started: the
// request returns at once, the message thread answers a PING, and the
// import's answer and items come only once its job has run.
TEST_F (ProjectImportRequests, CopiesOnThePoolWhileTheMessageThreadGoesOnAnswering)
{
    // Same arrangement as for the read, but here the import is a valid one, so after the release
    // it has to finish with its item and file in place.
    addSourceItem ("stem-1", "stems/run/vocals.wav", "stem");
    ASSERT_TRUE (saveProjectFile (juce::File (sourcePath), source).wasOk());
    juce::WaitableEvent release;
    pool.addJob (new test::PoolBlocker (release), true);

    dispatch ("PROJECT_IMPORT_ASSETS", test::jsonObject ({ { "sourceProjectPath", sourcePath },
                                                           { "libraryItemIds", juce::Array<juce::var> { "stem-1" } } }));
    dispatch ("PING", test::jsonObject ({ { "id", 77 } }));
    std::vector<std::string> beforePong;
    while (auto message = client.nextMessage (waitMs))
    {
        if (message->type == "PONG")
            break;
        beforePong.push_back (message->type.toStdString());
    }
    EXPECT_EQ (beforePong, (std::vector<std::string> { "EDIT_UNDO_STATE" })) << "the import answered before its copies ran";
    EXPECT_TRUE (items().empty());
    EXPECT_FALSE (here.getChildFile ("stems").exists());

    release.signal();
    sent = sentOnceSettled (0);
    ASSERT_TRUE ((bool) completed()["ok"]) << completed()["error"].toString();
    ASSERT_EQ (items().size(), 1u);
    EXPECT_EQ (juce::File (items()[0]["filePath"].toString()).loadFileAsString(), "audio of stem-1");
    EXPECT_EQ (project.getUndoLabel(), "Import project assets");
}

TEST_F (ProjectImportRequests, ScratchSamplesSharingAPatternGetOneNewPatternWithoutTheSourcesProvenance)
{
    addSourcePattern ("p1");
    addScratchSample ("scratch-1", "p1");
    addScratchSample ("scratch-2", "p1");
    importItems ({ "scratch-1", "scratch-2" });
    ASSERT_TRUE ((bool) completed()["ok"]) << completed()["error"].toString();

    ASSERT_EQ (patterns().getNumChildren(), 1);
    const auto pattern = patterns().getChild (0);
    const auto patternId = pattern["id"].toString();
    // The new id has to be used in every place: as the entry's id, inside the stored pattern data,
    // as the folder name under "scratches" and in both samples. The checks below go through them
    // one by one.
    EXPECT_NE (patternId, "p1");
    const auto stored = parseScratchPattern (pattern[ProjectIds::scratchPatternData]);
    ASSERT_TRUE (stored.has_value());
    EXPECT_EQ (stored->id, patternId);
    EXPECT_EQ (stored->name, "Cut p1");
    EXPECT_FALSE (stored->provenance.has_value()) << "the source's clip and item ids mean nothing here";

    const auto snapshot = here.getChildFile ("scratches").getChildFile (patternId).getChildFile ("source.wav");
    EXPECT_EQ (snapshot.loadFileAsString(), "snapshot p1");
    EXPECT_TRUE (snapshot.getSiblingFile ("notation.json").existsAsFile());
    ASSERT_EQ (items().size(), 2u);
    for (const auto& item : items())
    {
        EXPECT_EQ (item["scratchPatternId"].toString(), patternId);
        EXPECT_EQ (item["scratchSourcePath"].toString(), snapshot.getFullPathName());
        EXPECT_TRUE (item["filePath"].toString().startsWith (here.getChildFile ("samples").getFullPathName() + "/import-"));
    }
}

TEST_F (ProjectImportRequests, AScratchSampleIsFoundInTheFolderItsBakeMadeForItsPatternId)
{
    // A bake keeps a pattern's source in a folder named after the id made
    // safe (scratchPatternFolder): "cut:1" in "cut_1".
    EXPECT_TRUE (source.saveScratchPattern (storedPattern ("cut:1")));
    // Written by hand, not with addSourcePattern, which would use the folder "cut:1".
    // addScratchSample still records a path in that folder, where no file exists, so the import
    // can succeed only by deriving "cut_1" from the id.
    write (there.getChildFile ("scratches/cut_1/source.wav"), "snapshot cut:1");
    addScratchSample ("scratch-1", "cut:1");
    importItems ({ "scratch-1" });
    ASSERT_TRUE ((bool) completed()["ok"]) << completed()["error"].toString();

    ASSERT_EQ (patterns().getNumChildren(), 1);
    const auto patternId = patterns().getChild (0)["id"].toString();
    const auto snapshot = here.getChildFile ("scratches").getChildFile (patternId).getChildFile ("source.wav");
    EXPECT_EQ (snapshot.loadFileAsString(), "snapshot cut:1");
    ASSERT_EQ (items().size(), 1u);
    EXPECT_EQ (items()[0]["scratchSourcePath"].toString(), snapshot.getFullPathName());
}

TEST_F (ProjectImportRequests, MetadataAndCoversAreCopiedButNeverOverwritten)
{
    addSourceItem ("sample-1", "samples/kick.wav", "sample", "media-1");
    addSourceItem ("sample-2", "samples/snare.wav", "sample", "media-2");
    write (there.getChildFile ("metadata/media-1.json"), R"({"title":"theirs"})");
    // The cover is given as a full Windows path. Only its last part, cover.png, can be matched in
    // the source's "covers" folder; the metadata file itself is copied with that text unchanged.
    write (there.getChildFile ("metadata/media-2.json"), R"({"cover":{"file":"C:\\Art\\cover.png"}})");
    write (there.getChildFile ("covers/cover.png"), "their cover");
    // Already there under the same media id. It must survive, while media-2, which has no file
    // here yet, receives the source's metadata.
    write (here.getChildFile ("metadata/media-1.json"), "mine");
    importItems ({ "sample-1", "sample-2" });
    ASSERT_TRUE ((bool) completed()["ok"]) << completed()["error"].toString();

    EXPECT_EQ (here.getChildFile ("metadata/media-1.json").loadFileAsString(), "mine");
    EXPECT_EQ (here.getChildFile ("metadata/media-2.json").loadFileAsString(), R"({"cover":{"file":"C:\\Art\\cover.png"}})");
    EXPECT_EQ (here.getChildFile ("covers/cover.png").loadFileAsString(), "their cover");
}

// The stem moves into place, then the recording cannot: this project has a
// file where its "recordings" folder would be.
TEST_F (ProjectImportRequests, ASecondMoveThatFailsTakesBackTheFirst)
{
    // The media id matters: its metadata file must not stay behind when the import fails, which
    // the exact list of files below would show.
    addSourceItem ("stem-1", "stems/vocals.wav", "stem", "media-1");
    addSourceItem ("take-1", "recordings/voice.wav", "sample");
    write (there.getChildFile ("metadata/media-1.json"), "{}");
    write (here.getChildFile ("recordings"), "not a folder");
    importItems ({ "stem-1", "take-1" });

    EXPECT_FALSE ((bool) completed()["ok"]);
    EXPECT_EQ (completed()["error"].toString(), "Could not copy imported audio into this project");
    EXPECT_EQ (filesBelow (here), (std::set<juce::String> { "recordings" })) << "the stem or the staging folder is left";
    // A count of folders, because filesBelow does not see empty ones. The one folder allowed is
    // the "stems" folder made for the first move; a staging or metadata folder would make it 2.
    EXPECT_EQ (here.findChildFiles (juce::File::findDirectories, true, "*").size(), 1) << "only the empty stems folder";
    EXPECT_TRUE (items().empty());
    EXPECT_FALSE (project.canUndo());
}

/** A source whose pattern snapshot is a link: the check finds the file it
    names inside the source, but the copy leaves links out, so the scratch
    sample cannot be linked. The import fails after the stem's item was added. */
struct DocumentFailure
{
    static void arrange (ProjectImportRequests& t)
    {
        t.addSourceItem ("stem-1", "stems/vocals.wav", "stem");
        t.addSourcePattern ("p1");
        // The real file is moved away before the link is made, because the name has to be free.
        // The link leads to real.wav in the same folder, so it does not point out of the source.
        const auto snapshot = t.there.getChildFile ("scratches/p1/source.wav");
        ASSERT_TRUE (snapshot.moveFileTo (snapshot.getSiblingFile ("real.wav")));
        link (snapshot, snapshot.getSiblingFile ("real.wav"));
        t.addScratchSample ("scratch-1", "p1");
    }
};

TEST_F (ProjectImportRequests, AFailureAfterItemsWereAddedLeavesNoUndoOrRedoStepOfTheImport)
{
    // Two adds and one undo leave t1 as the step to undo and t2 as the step to redo. The import's
    // own edits displace that redo step, which is what the failure has to restore.
    send ("TRACK_ADD", test::jsonObject ({ { "trackId", "t1" } }));
    send ("TRACK_ADD", test::jsonObject ({ { "trackId", "t2" } }));
    send ("EDIT_UNDO", {});
    ASSERT_EQ (project.getRedoLabel(), "Add track");
    DocumentFailure::arrange (*this);

    importItems ({ "stem-1", "scratch-1" });
    EXPECT_EQ (completed()["error"].toString(), "Could not link an imported scratch sample");
    EXPECT_TRUE (items().empty());
    EXPECT_EQ (patterns().getNumChildren(), 0);
    EXPECT_EQ (filesBelow (here).size(), 0u);
    EXPECT_EQ (project.getUndoLabel(), "Add track");
    EXPECT_EQ (project.getRedoLabel(), "Add track") << "the redo step the import displaced is back";

    // Both steps carry the label "Add track", so the label alone does not prove which one came
    // back. Redoing it and finding t2 does.
    send ("EDIT_REDO", {});
    EXPECT_TRUE (project.hasTrack ("t2"));
    EXPECT_TRUE (items().empty());
}

TEST_F (ProjectImportRequests, AFailureInsideAnEditGroupKeepsTheGroupsOtherEdits)
{
    DocumentFailure::arrange (*this);
    // The import now makes its edits in a transaction that already holds the add of t1. It has to
    // take back its own edits without undoing the entire transaction.
    send ("EDIT_GROUP_BEGIN", test::jsonObject ({ { "label", "Session" } }));
    send ("TRACK_ADD", test::jsonObject ({ { "trackId", "t1" } }));
    importItems ({ "stem-1", "scratch-1" });
    EXPECT_EQ (completed()["error"].toString(), "Could not link an imported scratch sample");
    send ("TRACK_ADD", test::jsonObject ({ { "trackId", "t2" } }));
    send ("EDIT_GROUP_END", {});

    EXPECT_TRUE (project.hasTrack ("t1")) << "the group's earlier edit was undone";
    EXPECT_TRUE (project.hasTrack ("t2"));
    EXPECT_TRUE (items().empty());
    EXPECT_EQ (project.getUndoLabel(), "Session");

    // The group is one step, so a single undo removes both tracks. The redo that follows would
    // also replay the import's item if its edits had merely been reversed and were still kept in
    // that step.
    send ("EDIT_UNDO", {});
    EXPECT_FALSE (project.hasTrack ("t1"));
    EXPECT_FALSE (project.hasTrack ("t2"));
    EXPECT_TRUE (items().empty());
    send ("EDIT_REDO", {});
    EXPECT_TRUE (project.hasTrack ("t1"));
    EXPECT_TRUE (project.hasTrack ("t2"));
    EXPECT_TRUE (items().empty()) << "a redo brought back an item whose files are gone";
}

TEST_F (ProjectImportRequests, OneUndoRemovesTheWholeImportAndLeavesItsFiles)
{
    addSourceItem ("stem-1", "stems/vocals.wav", "stem");
    addSourcePattern ("p1");
    addScratchSample ("scratch-1", "p1");
    importItems ({ "stem-1", "scratch-1" });
    ASSERT_TRUE ((bool) completed()["ok"]) << completed()["error"].toString();
    ASSERT_EQ (items().size(), 2u);
    // Listed before the undo. The undo changes only the document, so the files stay, and items
    // brought back by a redo would still name existing ones.
    const auto files = filesBelow (here);

    send ("EDIT_UNDO", {});
    EXPECT_TRUE (items().empty());
    EXPECT_EQ (patterns().getNumChildren(), 0);
    EXPECT_EQ (filesBelow (here), files);
}

// Each case arranges its source in a function that runs on the live fixture, since the paths it
// plants depend on the temporary folder.
struct HostileCase
{
    const char* name;
    std::function<void (ProjectImportRequests&)> arrange;
    const char* error;  // nullptr: the import goes through without what is hostile
};

class HostileSource : public ProjectImportRequests, public testing::WithParamInterface<HostileCase>
{
};

TEST_P (HostileSource, ReadsNothingFromOutsideItAndWritesNothingOutsideThisProject)
{
    const auto& c = GetParam();
    c.arrange (*this);
    // Taken after the arrangement, because several cases plant files outside the source
    // themselves; those must not count as written by the import.
    const auto outsideBefore = filesOutsideTheProjects();
    juce::StringArray ids;
    // Selects every item the case has added, so a case needs no id list of its own.
    for (const auto& item : source.getLibraryNode())
        ids.add (item["id"].toString());

    importItems (ids);
    if (c.error == nullptr)
        EXPECT_TRUE ((bool) completed()["ok"]) << completed()["error"].toString();
    else
        EXPECT_EQ (completed()["error"].toString(), c.error);
    // Checked whether the import succeeded or was refused: going through without the outside file
    // is as good an outcome as an error, but a write outside is not.
    EXPECT_EQ (filesOutsideTheProjects(), outsideBefore);
    expectNoSecretHere();
}

INSTANTIATE_TEST_SUITE_P (
    Cases, HostileSource,
    testing::Values (
        HostileCase { "mediaIdClimbsOut",
                      [] (auto& t) { t.addSourceItem ("sample-1", "samples/kick.wav", "sample", "../../secret"); },
                      nullptr },
        HostileCase { "mediaIdIsAPath",
                      [] (auto& t)
                      {
                          // Starts with an ordinary name, so looking only for a leading ".." would
                          // miss it. From metadata/, "sub/.." cancels out and the other two steps
                          // lead to sources/secret.json.
                          t.addSourceItem ("sample-1", "samples/kick.wav", "sample", "sub/../../../secret");
                          // A full path without its extension: adding ".json" gives the planted
                          // sources/secret.json. getChildFile returns an absolute path as it is,
                          // so joining it to the metadata folder would not keep it inside.
                          t.addSourceItem ("sample-2", "samples/snare.wav", "sample",
                                           t.folder.getChildFile ("sources/secret").getFullPathName());
                      },
                      nullptr },
        HostileCase { "coverNameClimbsOut",
                      [] (auto& t)
                      {
                          t.addSourceItem ("sample-1", "samples/kick.wav", "sample", "media-1");
                          // The media id and the metadata file are ordinary here; only the name
                          // inside the JSON climbs. Taken from covers/ it leads to
                          // sources/secret.png.
                          write (t.there.getChildFile ("metadata/media-1.json"), R"({"cover":{"file":"../../secret.png"}})");
                      },
                      nullptr },
        HostileCase { "metadataIsALinkOut",
                      [] (auto& t)
                      {
                          t.addSourceItem ("sample-1", "samples/kick.wav", "sample", "media-1");
                          // Here the name is harmless and the file itself leads out, so a check of
                          // the media id's text would find nothing wrong.
                          link (t.there.getChildFile ("metadata/media-1.json"), t.folder.getChildFile ("sources/secret.json"));
                      },
                      nullptr },
        HostileCase { "patternIdClimbsOut",
                      [] (auto& t)
                      {
                          t.source.saveScratchPattern (storedPattern ("../../sneak"));
                          // Resolves to sources/sneak/source.wav, the same place the recorded
                          // snapshot path leads to. The file does exist, so the refusal cannot be
                          // due to a missing one.
                          write (t.there.getChildFile ("scratches/../../sneak/source.wav"), secretText);
                          t.addScratchSample ("scratch-1", "../../sneak");
                      },
                      "A selected scratch source is unavailable" },
        HostileCase { "patternIdIsAbsolute",
                      [] (auto& t)
                      {
                          const auto outside = t.folder.getChildFile ("sneak").getFullPathName();
                          t.source.saveScratchPattern (storedPattern (outside));
                          write (t.folder.getChildFile ("sneak/source.wav"), secretText);
                          t.addScratchSample ("scratch-1", outside);
                      },
                      "A selected scratch source is unavailable" },
        HostileCase { "stemIsALinkOut",
                      [] (auto& t)
                      {
                          t.addSourceItem ("stem-1", "stems/vocals.wav", "stem");
                          // addSourceItem has just written a real file there. It has to go first,
                          // since a link cannot be made over an existing name; the library item
                          // keeps its path.
                          ASSERT_TRUE (t.there.getChildFile ("stems/vocals.wav").deleteFile());
                          link (t.there.getChildFile ("stems/vocals.wav"), t.folder.getChildFile ("sources/secret.wav"));
                      },
                      "A selected source asset is unavailable" },
        HostileCase { "runFolderHoldsALinkOut",
                      [] (auto& t)
                      {
                          t.addSourceItem ("stem-1", "stems/run/vocals.wav", "stem");
                          link (t.there.getChildFile ("stems/run/leak.wav"), t.folder.getChildFile ("sources/secret.wav"));
                          // A linked folder beside the linked file. It leads to the folder holding
                          // the secrets and the source project itself, so a copy that followed it
                          // would bring them in. The stem is a real file, so the import still
                          // succeeds.
                          link (t.there.getChildFile ("stems/run/all"), t.folder.getChildFile ("sources"));
                      },
                      nullptr },
        HostileCase { "samplesFolderIsALinkOut",
                      [] (auto& t)
                      {
                          write (t.folder.getChildFile ("sources/elsewhere/kick.wav"), secretText);
                          // The whole "samples" folder is the link, so kick.wav is an ordinary
                          // file whose path only looks as if it lay in the source. The record is
                          // filled in by hand because addSourceItem would create a real "samples"
                          // folder where the link has to go.
                          link (t.there.getChildFile ("samples"), t.folder.getChildFile ("sources/elsewhere"));
                          LibraryItemRecord record;
                          record.itemId = "sample-1";
                          record.filePath = t.there.getChildFile ("samples/kick.wav").getFullPathName();
                          record.fileName = "kick.wav";
                          record.kind = "sample";
                          EXPECT_TRUE (t.source.upsertLibraryItem (record));
                      },
                      "Could not stage imported project artifacts" }),
    test::rowName);

} // namespace
} // namespace quorvalen
