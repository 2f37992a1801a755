// Opening a project takes time in proportion to what it holds: a document
// with four times the tracks, library items or markers loads in about four
// times as long, not sixteen (a look-up per element that walks all of them).
// Timed until the load is done: "PROJECT_LOAD" through the backend's own
// dispatcher, the file read, the document made (on the pool for a big file),
// the engine rebuilt and "PROJECT_STATE" built and serialised. What is timed
// is the CPU time of this process, so other processes on a busy machine do
// not count,
// and the limit is a ratio, generous for a slow machine, since absolute times
// say nothing across machines.
#include "project/ProjectIds.h"
#include "project/ProjectState.h"
#include "support/DispatchHarness.h"
#include "support/ParamNames.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <string>

namespace quorvalen
{
namespace
{
/** Linear growth gives a ratio near 4 (less where a fixed cost counts),
    quadratic growth near 16. */
constexpr int growth = 4;

enum class Holds
{
    tracks,
    itemsOfAMissingSource,  // each names a source item the library does not hold
    markers
};

/** A project file's text holding `count` of the elements. */
std::string projectText (Holds holds, int count)
{
    const auto list = [count] (Holds wanted, Holds holding, auto element)
    {
        std::string text;
        for (int i = 0; wanted == holding && i < count; ++i)
            text += (i > 0 ? "," : "") + element (std::to_string (i));
        return text;
    };
    const auto item = [] (const std::string& i)
    {
        return R"({"$type": "ITEM", "id": "item-)" + i + R"(", "kind": "sample", "sourceItemId": "gone-)" + i
             + R"(", "filePath": "/nowhere/)" + i + R"(.wav"})";
    };
    const auto marker = [] (const std::string& i)
    { return R"({"$type": "MARKER", "id": "m-)" + i + R"(", "positionMs": )" + i + ".5}"; };
    const auto track = [] (const std::string& i)
    { return R"({"$type": "TRACK", "id": "t-)" + i + R"(", "name": "Track )" + i + R"("})"; };

    return R"({"schemaVersion": 1, "project": {"$type": "PROJECT", "name": "Scale", "bpm": 120, "$children": [)"
           R"({"$type": "LIBRARY", "$children": [)" + list (Holds::itemsOfAMissingSource, holds, item) + "]}, "
           R"({"$type": "MARKERS", "$children": [)" + list (Holds::markers, holds, marker) + "]}"
           + (holds == Holds::tracks ? ", " + list (Holds::tracks, holds, track) : std::string()) + "]}}";
}

/** CPU seconds of this thread, the message thread. */
double threadSeconds()
{
    timespec now {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return (double) now.tv_sec + (double) now.tv_nsec * 1.0e-9;
}

/** CPU seconds of the whole process: a big file is read on the pool and
    taken over by the message thread, and both count. */
double processSeconds()
{
    timespec now {};
    clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &now);
    return (double) now.tv_sec + (double) now.tv_nsec * 1.0e-9;
}

struct ScaleCase
{
    const char* name;
    Holds holds;
    int count;  // in the smaller project

    friend void PrintTo (const ScaleCase& c, std::ostream* os) { *os << c.name; }
};

class ProjectLoadScale : public test::DispatchHarness, public testing::WithParamInterface<ScaleCase>
{
protected:
    /** The bridge runs, so each "PROJECT_STATE" is serialised as for a
        client, but no client is connected: a test client parsing megabytes
        on a thread of its own would only add noise to the times. */
    void SetUp() override
    {
        ASSERT_TRUE (bridge.start (port));
        engine.initialiseGraph();
    }

    /** Seconds of the fastest of two loads of the file: one run slowed by
        something else must not decide. */
    double loadSeconds (const juce::File& file)
    {
        auto best = std::numeric_limits<double>::max();
        for (int run = 0; run < 2; ++run)
        {
            const auto start = processSeconds();
            dispatch ("PROJECT_LOAD", test::jsonObject ({ { "filePath", file.getFullPathName() } }));
            while (requestHold.isHolding())
                juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
            best = std::min (best, processSeconds() - start);
        }
        return best;
    }

    /** Writes and loads a project of `count` elements; the load must have taken them all. */
    double timeLoadOf (int count)
    {
        const auto& c = GetParam();
        const auto file = folder.getChildFile ("scale-" + juce::String (count) + ".json");
        const auto text = projectText (c.holds, count);
        EXPECT_TRUE (file.replaceWithData (text.data(), text.size()));
        const auto seconds = loadSeconds (file);

        const auto held = c.holds == Holds::tracks ? project.getTrackIds().size()
                        : c.holds == Holds::markers ? project.getMarkerCount()
                                                    : project.getLibraryNode().getNumChildren();
        EXPECT_EQ (held, count) << "the file did not load";
        return seconds;
    }
};

TEST_P (ProjectLoadScale, GrowsInProportionToTheDocument)
{
    const auto count = GetParam().count;
    const auto smaller = timeLoadOf (count);
    const auto larger = timeLoadOf (growth * count);
    // Between the two: the larger library's items no longer stay in the
    // caches the smaller one's do, which under the sanitizers beside a busy
    // test run alone took the ratio to 9.3.
    constexpr double maxLookUpRatio = 12.0;
    EXPECT_LT (larger / smaller, maxLookUpRatio) << count << " took " << smaller << " s, " << growth * count << " took "
                                                 << larger << " s";
}

INSTANTIATE_TEST_SUITE_P (Documents, ProjectLoadScale,
                          testing::Values (ScaleCase { "tracks", Holds::tracks, 2000 },
                                           ScaleCase { "itemsOfAMissingSource", Holds::itemsOfAMissingSource, 5000 },
                                           ScaleCase { "markers", Holds::markers, 10000 }),
                          test::rowName);

/** A project whose library holds `count` sources of distinct files, each
    with a decoded copy recorded, and a saved clip of each sharing its file. */
juce::ValueTree libraryOfDistinctFiles (int count)
{
    juce::ValueTree library (ProjectIds::LIBRARY);
    for (int i = 0; i < count; ++i)
        for (const char* kind : { "clip", "source" })
            library.appendChild (juce::ValueTree (ProjectIds::ITEM)
                                     .setProperty (ProjectIds::id, juce::String (kind) + "-" + juce::String (i), nullptr)
                                     .setProperty (ProjectIds::kind, kind, nullptr)
                                     .setProperty (ProjectIds::filePath, "/audio/" + juce::String (i) + ".mp3", nullptr)
                                     .setProperty (ProjectIds::playbackFilePath, "/copies/" + juce::String (i) + ".wav",
                                                   nullptr),
                                 nullptr);
    juce::ValueTree root (ProjectIds::PROJECT);
    root.appendChild (library, nullptr);
    return root;
}

/** Seconds of one pass asking the item and the recorded copy of every file,
    as an engine rebuild does once per distinct file, after a fresh load, so
    any index is built within it. */
double lookUpEveryFileSeconds (int count)
{
    ProjectState project;
    EXPECT_TRUE (project.loadProjectTree (libraryOfDistinctFiles (count), {}).wasOk());
    const auto start = threadSeconds();
    int found = 0;
    for (int i = 0; i < count; ++i)
    {
        const auto filePath = "/audio/" + juce::String (i) + ".mp3";
        found += project.findLibraryItemIdForFile (filePath) == "source-" + juce::String (i)
              && project.getPlaybackFilePathForFile (filePath) == "/copies/" + juce::String (i) + ".wav";
    }
    const auto seconds = threadSeconds() - start;
    EXPECT_EQ (found, count) << "a file resolved to another item than its source";
    return seconds;
}

// Resolving each distinct file of a project's clips, once per file, costs
// about the same per file however large the library is.
TEST (LibraryFileLookUp, GrowsInProportionToTheLibrary)
{
    // A pass takes milliseconds: the fastest of five of each size, the sizes
    // taking turns, is what a busy machine leaves of the work itself.
    constexpr int count = 2000;
    auto smaller = std::numeric_limits<double>::max(), larger = smaller;
    for (int run = 0; run < 5; ++run)
    {
        smaller = std::min (smaller, lookUpEveryFileSeconds (count));
        larger = std::min (larger, lookUpEveryFileSeconds (growth * count));
    }
    // Between the two: the larger library's items no longer stay in the
    // caches the smaller one's do, which under the sanitizers beside a busy
    // test run alone took the ratio to 9.3.
    constexpr double maxLookUpRatio = 12.0;
    EXPECT_LT (larger / smaller, maxLookUpRatio) << count << " took " << smaller << " s, " << growth * count << " took "
                                                 << larger << " s";
}

} // namespace
} // namespace quorvalen
