// The project file reader under ten thousand mutated files: no crash, no
// sanitizer report, flat heap, and every file it opens written back as JSON a
// strict reader takes.
#include "core/JsonText.h"
#include "core/JsonWriter.h"
#include "project/ProjectFile.h"
#include "project/ProjectState.h"
#include "project/ProjectTreeUtils.h"
#include "ProjectTestSupport.h"
#include "support/JsonMutator.h"
#include "support/LiveHeap.h"
#include "support/StrictJson.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
std::vector<std::string> projectFiles (const test::TempFolder& temp)
{
    ProjectState rich;
    test::buildRichProject (rich, temp.folder);
    const auto saved = temp.folder.getChildFile ("rich.json");
    EXPECT_TRUE (saveProjectFile (saved, rich).wasOk());

    return {
        saved.loadFileAsString().toStdString(),
        R"({"schemaVersion": 1, "project": {"$type": "PROJECT", "name": "Small", "$children": [
            {"$type": "TRACKS", "$children": [{"$type": "TRACK", "id": "t1", "volume": 0.5}]},
            {"$type": "MARKERS", "$children": [{"$type": "MARKER", "id": "m\u0007", "positionMs": 12.5}]}]}})",
    };
}

TEST (ProjectFileFuzz, TenThousandMutatedFilesLeaveNoTrace)
{
    constexpr int files = 10'000;
    constexpr int warmUp = 500;
    test::TempFolder temp;
    test::JsonMutator mutator (projectFiles (temp), 20261214u);
    const auto file = temp.folder.getChildFile ("mutated.json");

    int opened = 0;
    int notStrict = 0;
    std::string firstNotStrict;
    std::size_t heapAfterWarmUp = 0;

    for (int i = 0; i < files; ++i)
    {
        if (i == warmUp)
        {
            juce::StringPool::getGlobalPool().garbageCollect();
            heapAfterWarmUp = test::liveHeapBytes();
        }

        const auto text = mutator.next();
        ASSERT_TRUE (file.replaceWithData (text.data(), text.size()));

        ProjectState project;
        if (! loadProjectFile (file, project).ok)
            continue;

        ++opened;
        const auto written = juce::String (toJson (valueTreeToJson (project.getTree()), JsonLayout::indented));
        if (! test::isStrictJson (std::string_view (written.toRawUTF8(), written.getNumBytesAsUTF8())) && notStrict++ == 0)
            firstNotStrict = text;
    }

    juce::StringPool::getGlobalPool().garbageCollect();
    const auto heapAtEnd = test::liveHeapBytes();

    RecordProperty ("opened", opened);
    EXPECT_EQ (notStrict, 0) << firstNotStrict;
    EXPECT_GT (opened, files / 100);
    EXPECT_LT (heapAtEnd, heapAfterWarmUp + 256 * 1024) << heapAfterWarmUp << " -> " << heapAtEnd;
}

/** The tree as one line of tree JSON: objects inside property values compare
    by content, where var's own comparison compares their addresses. */
std::string asText (const juce::ValueTree& tree)
{
    return toJson (valueTreeToJson (tree), JsonLayout::oneLine);
}

/** The reader builds the tree straight from the text. Whatever it opens must
    be the tree the var route gives (parse, resolve the paths, decode), and
    whatever the var route decodes it must open: odd but readable files
    (keys twice, "$type" late or not text, paths inside values, elements
    that are no node) are where the two could part. */
TEST (ProjectFileFuzz, MutatedFilesReadAsTheVarDecoderReadsThem)
{
    constexpr int files = 3'000;
    test::TempFolder temp;
    auto documents = projectFiles (temp);
    documents.push_back (R"({"project": 5, "schemaVersion": 1, "project": {"name": "first", "$children": [
        {"$type": "TRACK", "id": "a", "$children": [{"$type": "CLIP", "id": "gone"}]}, null, [{"$type": "TRACK"}],
        {"id": "untyped", "$children": [{"$type": "CLIP"}]}, {"$type": 7, "x": {"filePath": "in/value.wav"}}],
        "$type": "PROJECT", "name": "last", "filePath": "a\\b.wav", "list": [{"playbackFilePath": "/abs.wav"}, 3],
        "$children": [{"$type": "LIBRARY", "$children": [{"filePath": 5, "$type": "ITEM", "playbackFilePath": null}]},
                      {"$type": "TRACK", "$type": "TRACK2", "id": "t", "id": "t2"}]}})");
    test::JsonMutator mutator (documents, 20261215u);
    const auto file = temp.folder.getChildFile ("mutated.json");

    int compared = 0;
    for (int i = 0; i < files; ++i)
    {
        const auto text = i == 0 ? documents.back() : mutator.next();
        ASSERT_TRUE (file.replaceWithData (text.data(), text.size()));

        juce::ValueTree tree;
        const auto read = readProjectFile (file, tree);

        juce::var root;
        const auto parsed = project_tree::parseJsonBounded (text, root);
        ASSERT_EQ (parsed.failed(), read.error.getErrorMessage().startsWith ("Malformed project file: ")) << text;
        if (parsed.failed())
            continue;
        auto project = root["project"];
        rebaseProjectPaths (project, temp.folder, false);
        const auto expected = valueTreeFromJson (project);

        ASSERT_TRUE (read.ok || i > 0) << read.error.getErrorMessage();
        if (read.ok)
        {
            ++compared;
            ASSERT_EQ (asText (tree), asText (expected)) << text;
        }
        else if (read.schemaVersion >= 1 && read.schemaVersion <= projectSchemaVersion)
        {
            ASSERT_FALSE (expected.isValid()) << text;
        }
    }
    EXPECT_GT (compared, files / 30);
}

} // namespace
} // namespace quorvalen
