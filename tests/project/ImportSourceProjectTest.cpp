// Reading another saved project for import: which of its library items can be
// imported, from which folder, and the scratch patterns they bring.

#include "project/ImportSourceProject.h"
#include "project/ProjectFile.h"
#include "project/ProjectIds.h"
#include "ProjectTestSupport.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace quorvalen
{
namespace
{
using test::TempFolder;

/** A source project on disk: its folder, the PROJECT tree written as its file. */
struct SourceProject
{
    TempFolder temp;
    // A ValueTree is a handle to shared data, so once the constructor has appended the two lists,
    // items added through library or patterns also appear under root.
    juce::ValueTree root { ProjectIds::PROJECT };
    juce::ValueTree library { ProjectIds::LIBRARY };
    juce::ValueTree patterns { ProjectIds::SCRATCH_PATTERNS };

    SourceProject()
    {
        root.appendChild (library, nullptr);
        root.appendChild (patterns, nullptr);
    }

    juce::File file() const { return temp.folder.getChildFile ("source.json"); }
    // Joins the parts as plain text, because getChildFile() would resolve ".." and a row such as
    // samples/../media/a.wav would lose the very form it tests.
    juce::String path (const juce::String& relative) const { return temp.folder.getFullPathName() + "/" + relative; }

    // Adds only the library entry; the file on disk has to be made separately. The returned handle
    // refers to the item already in the library, so callers can set more properties on it until
    // write() is called.
    juce::ValueTree addItem (const juce::String& itemId, const char* kind, const juce::String& relativePath)
    {
        juce::ValueTree item (ProjectIds::ITEM);
        item.setProperty (ProjectIds::id, itemId, nullptr);
        if (kind != nullptr)
            item.setProperty (ProjectIds::kind, kind, nullptr);
        item.setProperty (ProjectIds::filePath, path (relativePath), nullptr);
        item.setProperty (ProjectIds::name, "file.wav", nullptr);
        library.appendChild (item, nullptr);
        return item;
    }

    // The id is stored twice, on the node and inside the data, and both come from the same object
    // so they agree.
    void addPattern (const juce::var& data)
    {
        juce::ValueTree node (ProjectIds::SCRATCH_PATTERN);
        node.setProperty (ProjectIds::id, data["id"], nullptr);
        node.setProperty (ProjectIds::scratchPatternData, data, nullptr);
        patterns.appendChild (node, nullptr);
    }

    // Saves the trees as they stand, so later changes do not reach the file. The ASSERT inside
    // returns from this function only; the calling test carries on after a failed write.
    void write (int schemaVersion = projectSchemaVersion) const
    {
        // Reference counted: the var built around it below takes ownership and frees it, so there
        // is no delete.
        auto* document = new juce::DynamicObject();
        document->setProperty ("schemaVersion", schemaVersion);
        document->setProperty ("project", valueTreeToJson (root));
        ASSERT_TRUE (file().replaceWithText (juce::JSON::toString (juce::var (document))));
    }

    std::optional<ImportSourceProject> read (juce::String& error) const { return readImportSourceProject (file(), error); }
};

/** One library item of the source project and what the import makes of it. */
struct ItemRow
{
    const char* name;
    const char* itemId;
    const char* kind;              // null: the item stores no kind
    // Differs from where the file really lies only in the rows for a path climbing out with ".."
    // and for a symlink; the missing-file row has a path but no file.
    const char* filePath;          // relative to the source folder, as stored
    const char* scratchPatternId;  // null: none
    const char* fileAt;            // the file made on disk; null: none
    const char* linkAt;            // a symlink to the file made there; null: none
    // Doubles as the name of the top folder: the test builds the expected folderPath from it.
    const char* category;          // "" when not importable
    const char* importedKind;
};

class ImportSourceItems : public testing::TestWithParam<ItemRow>
{
};

// Sets up three scratch patterns of which only p1 is complete: p2 has a source file but no
// pattern, p3 a pattern but no source file. A row picks one through its pattern id, so each
// missing half is tested alone.
TEST_P (ImportSourceItems, AreImportableOnlyFromTheFolderTheirFileReallyLiesIn)
{
    const auto& row = GetParam();
    SourceProject source;
    // Patterns p1 and p3 exist; the recorded sources of p1 and p2 exist.
    source.addPattern (test::scratchPatternJson ("p1", "One"));
    source.addPattern (test::scratchPatternJson ("p3", "Three"));
    source.temp.makeFile ("scratches/p1/source.wav");
    source.temp.makeFile ("scratches/p2/source.wav");

    auto item = source.addItem (row.itemId, row.kind, row.filePath);
    if (row.scratchPatternId != nullptr)
        item.setProperty (ProjectIds::scratchPatternId, row.scratchPatternId, nullptr);
    if (row.fileAt != nullptr)
        source.temp.makeFile (row.fileAt);
    if (row.linkAt != nullptr)
    {
        // makeFile() was called for the target's path only, and symlink() does not create folders,
        // so the link's own folder has to be made first. A row with linkAt must also set fileAt,
        // which is the link's target.
        source.temp.folder.getChildFile (row.linkAt).getParentDirectory().createDirectory();
        ASSERT_EQ (::symlink (source.path (row.fileAt).toRawUTF8(), source.path (row.linkAt).toRawUTF8()), 0);
    }
    source.write();

    juce::String error;
    const auto read = source.read (error);
    ASSERT_TRUE (read) << error;
    const auto found = read->items.find (row.itemId);
    // The read itself has succeeded by this point: an item that cannot be imported is left out of
    // the list and does not make the whole project fail.
    if (juce::String (row.category).isEmpty())
    {
        EXPECT_TRUE (found == read->items.end());
        return;
    }
    ASSERT_TRUE (found != read->items.end());
    const auto& asset = found->second;
    EXPECT_EQ (asset.id, row.itemId);
    EXPECT_EQ (asset.category, row.category);
    EXPECT_EQ (asset.kind, row.importedKind);
    // The JSON carries the kind after import, not the stored one: an item saved as "source" under
    // samples must read "sample" here.
    EXPECT_EQ (asset.json["kind"].toString(), row.importedKind);
    EXPECT_EQ (asset.filePath, source.path (row.filePath));
    // This is the category's top folder, not the file's direct parent: samples/x/y/a.wav still
    // gives the samples folder.
    EXPECT_EQ (asset.folderPath, source.path (row.category));
    EXPECT_EQ (asset.json.hasProperty ("recordingOrigin"), juce::String (row.category) == "recordings");
    // Works as a test for scratch items because the only importable row that names a pattern is
    // the complete p1 one; the other rows with a pattern id have already returned.
    EXPECT_EQ (asset.json.hasProperty ("scratchOrigin"), row.scratchPatternId != nullptr);
}

// Kind and folder have to fit: a stem is taken from stems, a sample from samples, recordings or,
// with its pattern and source present, scratches. Items of kind "source" or without a kind count
// as samples when they lie in samples, and the id "sample-1" does the same for a stem. The last
// two rows have paths that begin with samples while the file lies in media, so going by the path
// text alone would wrongly accept them.
const ItemRow itemRows[] = {
    { "StemInStems", "a", "stem", "stems/a.wav", nullptr, "stems/a.wav", nullptr, "stems", "stem" },
    { "SampleInSamples", "a", "sample", "samples/a.wav", nullptr, "samples/a.wav", nullptr, "samples", "sample" },
    { "SampleDeepInSamples", "a", "sample", "samples/x/y/a.wav", nullptr, "samples/x/y/a.wav", nullptr, "samples", "sample" },
    { "SampleInRecordings", "a", "sample", "recordings/a.wav", nullptr, "recordings/a.wav", nullptr, "recordings", "sample" },
    { "SourceItemOutsideTheFolders", "a", "source", "media/a.wav", nullptr, "media/a.wav", nullptr, "", "" },
    { "SourceItemInSamplesBecomesASample", "a", "source", "samples/a.wav", nullptr, "samples/a.wav", nullptr, "samples", "sample" },
    { "ItemWithoutKindInSamplesBecomesASample", "a", nullptr, "samples/a.wav", nullptr, "samples/a.wav", nullptr, "samples", "sample" },
    { "SampleIdMakesAStemASample", "sample-1", "stem", "samples/a.wav", nullptr, "samples/a.wav", nullptr, "samples", "sample" },
    { "StemInSamples", "a", "stem", "samples/a.wav", nullptr, "samples/a.wav", nullptr, "", "" },
    { "SampleInStems", "a", "sample", "stems/a.wav", nullptr, "stems/a.wav", nullptr, "", "" },
    { "ClipItem", "a", "clip", "samples/a.wav", nullptr, "samples/a.wav", nullptr, "", "" },
    { "MissingFile", "a", "sample", "samples/a.wav", nullptr, nullptr, nullptr, "", "" },
    { "ScratchSampleWithPatternAndSource", "a", "sample", "scratches/p1/take.wav", "p1", "scratches/p1/take.wav", nullptr, "scratches", "sample" },
    { "ScratchSampleWithoutItsPattern", "a", "sample", "scratches/p2/take.wav", "p2", "scratches/p2/take.wav", nullptr, "", "" },
    { "ScratchSampleWithoutItsSource", "a", "sample", "scratches/p3/take.wav", "p3", "scratches/p3/take.wav", nullptr, "", "" },
    { "ScratchSampleWithoutPatternId", "a", "sample", "scratches/p1/take.wav", nullptr, "scratches/p1/take.wav", nullptr, "", "" },
    { "SampleInSamplesNamingAPatternItLacks", "a", "sample", "samples/a.wav", "p2", "samples/a.wav", nullptr, "", "" },
    { "PathClimbingOutOfSamples", "a", "sample", "samples/../media/a.wav", nullptr, "media/a.wav", nullptr, "", "" },
    { "SymlinkInSamplesToAFileElsewhere", "a", "sample", "samples/a.wav", nullptr, "media/a.wav", "samples/a.wav", "", "" },
};

INSTANTIATE_TEST_SUITE_P (Rows, ImportSourceItems, testing::ValuesIn (itemRows), test::rowName);

//==============================================================================
TEST (ImportSourceProject, ListsItemsByIdWithTheirDisplayNameAndValidPatternsFirstOfAnId)
{
    SourceProject source;
    source.root.setProperty (ProjectIds::name, "Other Song", nullptr);
    source.addItem ("b", "sample", "samples/b.wav").setProperty (ProjectIds::displayName, "Kick", nullptr);
    // An empty display name counts as none, so this item is expected under its stored name,
    // "file.wav".
    source.addItem ("a", "sample", "samples/a.wav").setProperty (ProjectIds::displayName, "", nullptr);
    source.addItem ("b", "stem", "stems/b.wav");  // a later item with a taken id is not listed
    // The stem's file is made as well, so that the second "b" can only be missing because its id
    // is taken and not because its file is absent.
    for (const auto* file : { "samples/a.wav", "samples/b.wav", "stems/b.wav" })
        source.temp.makeFile (file);

    auto broken = test::scratchPatternJson ("p2", "Broken");
    // getDynamicObject() returns the object the var shares, so this changes the pattern itself.
    // With this value p2 is expected to be left out, while the read still succeeds.
    broken.getDynamicObject()->setProperty ("ownerDeck", 3);
    source.addPattern (test::scratchPatternJson ("p1", "First"));
    source.addPattern (broken);
    source.addPattern (test::scratchPatternJson ("p1", "Second"));
    source.write();

    juce::String error;
    const auto read = source.read (error);
    ASSERT_TRUE (read) << error;
    EXPECT_EQ (read->name, "Other Song");
    ASSERT_EQ (read->items.size(), 2u);
    // Items come out ordered by id, so "a" is first although "b" was stored before it.
    EXPECT_EQ (read->items.begin()->first, "a");
    EXPECT_EQ (read->items.at ("a").json["name"].toString(), "file.wav");
    EXPECT_EQ (read->items.at ("b").json["name"].toString(), "Kick");
    EXPECT_EQ (read->items.at ("b").category, "samples");
    // Compares the full key list in order, which also shows that a plain sample gets neither of
    // the two origin properties.
    EXPECT_EQ (test::keysOf (read->items.at ("b").json),
               (std::vector<std::string> { "id", "kind", "filePath", "name", "displayName" }));

    ASSERT_EQ (read->patterns.size(), 1u);
    EXPECT_EQ (read->patterns.at ("p1")["name"].toString(), "First");
}

TEST (ImportSourceProject, FailsWithTheReadersMessageOrAnInvalidRoot)
{
    // Shared by all the blocks below, so each failing read has to replace the text that the one
    // before it left.
    juce::String error;
    {
        SourceProject source;
        source.write();
        const auto read = source.read (error);
        ASSERT_TRUE (read);
        // A project without a name or any items is still a valid source and gets this fallback
        // name.
        EXPECT_EQ (read->name, "Untitled");
        EXPECT_TRUE (read->items.empty());
    }
    {
        SourceProject source;
        // Points root at a new tree, leaving the one with the library and pattern lists behind, so
        // the saved file holds a bare SONG node.
        source.root = juce::ValueTree ("SONG");
        source.write();
        EXPECT_FALSE (source.read (error));
        EXPECT_EQ (error, "Source project has an invalid root");
    }
    {
        SourceProject source;
        source.write (2);
        EXPECT_FALSE (source.read (error));
        // The text holds both version numbers, so raising projectSchemaVersion above 1 means
        // changing this expectation and the version written above.
        EXPECT_EQ (error, "Project was saved by a newer Quorvalen (schemaVersion 2 > 1). Upgrade Quorvalen to open this file.");
    }
    {
        // write() is left out on purpose, so the path names a file that was never made.
        SourceProject source;
        EXPECT_FALSE (source.read (error));
        EXPECT_EQ (error, "File does not exist: " + source.file().getFullPathName());
    }
}

} // namespace
} // namespace quorvalen
