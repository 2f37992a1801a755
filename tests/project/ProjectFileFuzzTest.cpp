// The project file reader under ten thousand mutated files: no crash, no
// sanitizer report, flat heap, and every file it opens written back as JSON a
// strict reader takes.
#include "core/JsonText.h"
#include "core/JsonWriter.h"
#include "project/ProjectFile.h"
#include "project/ProjectState.h"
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

} // namespace
} // namespace quorvalen
