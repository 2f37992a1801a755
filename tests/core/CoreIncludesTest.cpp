// The source folders stand on one another in ranks:
//   core < engine < plugins, recording, scratch, stems, mixdown, midi < project < library < app.
// A file includes only its own folder and folders of a lower rank, so a DSP
// source never pulls in the document and the document never pulls in the
// jobs that read it. Request handlers (*Handlers.cpp, *Routes.h) are a tier
// of their own: they meet every owner a request touches, so they may include
// any folder but app/, which builds them. core is the ground every folder
// stands on: it may include only itself, its routes too, so nothing in it can
// pull the engine, the project or the app into a tool or a test that wants
// just the logger or the bridge.
#include "support/ParamNames.h"
#include "support/TemporaryFolder.h"

#include <juce_core/juce_core.h>
#include <gtest/gtest.h>

#include <map>

namespace quorvalen
{
namespace
{
const std::map<juce::String, int>& folderRanks()
{
    static const std::map<juce::String, int> ranks {
        { "core", 0 },    { "engine", 1 },  { "plugins", 2 }, { "recording", 2 }, { "scratch", 2 },
        { "stems", 2 },   { "mixdown", 2 }, { "midi", 2 },    { "project", 3 }, { "library", 4 },
        { "app", 5 },
    };
    return ranks;
}

bool isInHandlerTier (const juce::File& file)
{
    return file.getFileName().endsWith ("Handlers.cpp") || file.getFileName().endsWith ("Routes.h");
}

/** The source folder a line includes from ("engine" for `#include "engine/X.h"`);
    empty for any other line. */
juce::String includedFolder (const juce::String& line)
{
    const auto text = line.trimStart();
    if (! text.startsWith ("#"))
        return {};
    const auto directive = text.substring (1).trimStart();
    if (! directive.startsWith ("include"))
        return {};
    const auto target = directive.substring (7).trimStart();
    if (! target.startsWith ("\"") || ! target.containsChar ('/'))
        return {};
    return target.substring (1).upToFirstOccurrenceOf ("/", false, false);
}

struct IncludeScan
{
    juce::StringArray breaches;  // one readable sentence each: file, include, rule
    int filesRead = 0;
    int folderIncludes = 0;
};

/** Reads every source under `src` and names each include its rank forbids. */
IncludeScan scanIncludes (const juce::File& src)
{
    IncludeScan scan;
    const auto& ranks = folderRanks();
    juce::StringArray folders;
    for (const auto& entry : juce::RangedDirectoryIterator (src, false, "*", juce::File::findDirectories))
    {
        const auto folder = entry.getFile().getFileName();
        folders.add (folder);
        if (ranks.count (folder) == 0)
            scan.breaches.add ("src/" + folder + " has no rank: add it to the table of folder ranks");
    }

    for (const auto& entry : juce::RangedDirectoryIterator (src, true, "*.h;*.cpp"))
    {
        const auto& file = entry.getFile();
        const auto path = file.getRelativePathFrom (src);
        const auto folder = path.upToFirstOccurrenceOf ("/", false, false);
        if (ranks.count (folder) == 0)
            continue;
        ++scan.filesRead;

        juce::StringArray lines;
        lines.addLines (file.loadFileAsString());
        for (const auto& line : lines)
        {
            const auto target = includedFolder (line);
            if (! folders.contains (target) || target == folder)
                continue;
            ++scan.folderIncludes;

            const auto where = "src/" + path + ": " + line.trim() + ": ";
            if (folder == "core")
                scan.breaches.add (where + "core includes no other source folder, not even in its routes");
            else if (isInHandlerTier (file))
            {
                if (target == "app")
                    scan.breaches.add (where + "a request handler may include any folder but app/");
            }
            else if (ranks.count (target) != 0 && ranks.at (target) >= ranks.at (folder))
                scan.breaches.add (where + folder + " (rank " + juce::String (ranks.at (folder)) + ") may include only "
                                   + "lower ranks, and " + target + " has rank " + juce::String (ranks.at (target))
                                   + "; move the code, or reach it through a request handler or Services");
        }
    }
    return scan;
}

TEST (SourceFolders, IncludeOnlyLowerRanksOutsideTheHandlerTier)
{
    const auto src = juce::File (QUORVALEN_SOURCE_DIR).getChildFile ("src");
    ASSERT_TRUE (src.getChildFile ("engine").isDirectory()) << "the source tree was not found at " << src.getFullPathName();

    const auto scan = scanIncludes (src);
    EXPECT_GT (scan.filesRead, 100);
    EXPECT_GT (scan.folderIncludes, 100);  // the lines were parsed, not skipped
    EXPECT_TRUE (scan.breaches.isEmpty()) << scan.breaches.joinIntoString ("\n");
}

TEST (CoreFolder, IncludesNoOtherSourceFolder)
{
    const auto src = juce::File (QUORVALEN_SOURCE_DIR).getChildFile ("src");
    juce::StringArray folders;
    for (const auto& entry : juce::RangedDirectoryIterator (src, false, "*", juce::File::findDirectories))
        if (entry.getFile().getFileName() != "core")
            folders.add (entry.getFile().getFileName());
    ASSERT_TRUE (folders.contains ("engine")) << "the source tree was not found at " << src.getFullPathName();

    int filesRead = 0;
    for (const auto& entry : juce::RangedDirectoryIterator (src.getChildFile ("core"), true, "*.h;*.cpp"))
    {
        ++filesRead;
        juce::StringArray lines;
        lines.addLines (entry.getFile().loadFileAsString());
        for (const auto& line : lines)
        {
            const auto text = line.trimStart();
            if (! text.startsWith ("#") || ! text.substring (1).trimStart().startsWith ("include"))
                continue;
            for (const auto& folder : folders)
                EXPECT_FALSE (text.contains ("\"" + folder + "/")) << entry.getFile().getFileName() << ": " << text;
        }
    }
    EXPECT_GT (filesRead, 10);
}

//==============================================================================
// The scan itself, on a small tree of its own: a scan that saw nothing would
// pass the real tree too.

struct IncludeCase
{
    const char* name;
    const char* file;  // under src/
    const char* line;
    bool breaches;
};

class IncludeRank : public testing::TestWithParam<IncludeCase>
{
protected:
    void SetUp() override
    {
        for (const auto& [folder, rank] : folderRanks())
            ASSERT_TRUE (src.getChildFile (folder).createDirectory().wasOk());
    }

    void TearDown() override { root.deleteRecursively(); }

    juce::File root = test::makeTemporaryFolder ("quorvalen-includes-");
    juce::File src = root.getChildFile ("src");
};

TEST_P (IncludeRank, IsAllowedOnlyDownwardOrInTheHandlerTier)
{
    const auto& row = GetParam();
    const auto file = src.getChildFile (row.file);
    ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE (file.replaceWithText ("#pragma once\n\n" + juce::String (row.line) + "\n"));

    const auto scan = scanIncludes (src);
    EXPECT_EQ (scan.folderIncludes, 1);
    if (row.breaches)
    {
        ASSERT_EQ (scan.breaches.size(), 1);
        EXPECT_TRUE (scan.breaches[0].startsWith ("src/" + juce::String (row.file) + ": " + row.line + ": "))
            << scan.breaches[0];
    }
    else
    {
        EXPECT_TRUE (scan.breaches.isEmpty()) << scan.breaches.joinIntoString ("\n");
    }
}

INSTANTIATE_TEST_SUITE_P (
    Rows, IncludeRank,
    testing::Values (
        IncludeCase { "DocumentToLibrary", "project/ProjectEngineSync.cpp", "#include \"library/PlaybackFile.h\"", true },
        IncludeCase { "PluginsToDocument", "plugins/PluginNotices.cpp", "#include \"project/ProjectState.h\"", true },
        IncludeCase { "EngineSubfolderToPlugins", "engine/clips/ClipPlayer.cpp", "# include \"plugins/PluginHost.h\"", true },
        IncludeCase { "BetweenFoldersOfOneRank", "recording/Take.h", "#include \"scratch/ScratchEngine.h\"", true },
        IncludeCase { "MidiToScratch", "midi/MidiControlMapper.cpp", "#include \"scratch/ScratchEngine.h\"", true },
        IncludeCase { "MidiToDocument", "midi/MidiControlMapper.cpp", "#include \"project/ProjectState.h\"", true },
        IncludeCase { "MidiToEngine", "midi/MidiControlMapper.cpp", "#include \"engine/transport/Transport.h\"", false },
        IncludeCase { "MidiHandlerToDocument", "midi/MidiHandlers.cpp", "#include \"project/ProjectState.h\"", false },
        IncludeCase { "LibraryToApp", "library/PeaksCache.cpp", "#include \"app/Backend.h\"", true },
        IncludeCase { "HandlerToApp", "project/ClipHandlers.cpp", "#include \"app/Dispatcher.h\"", true },
        IncludeCase { "RoutesToApp", "stems/StemRoutes.h", "#include \"app/RouteTable.h\"", true },
        IncludeCase { "CoreRoutesToEngine", "core/Routes.h", "#include \"engine/AudioEngine.h\"", true },
        IncludeCase { "DocumentToEngine", "project/TrackSync.cpp", "#include \"engine/AudioEngine.h\"", false },
        IncludeCase { "AppToLibrary", "app/Backend.cpp", "#include \"library/PeaksCache.h\"", false },
        IncludeCase { "HandlerToLibrary", "project/ClipAddHandlers.cpp", "#include \"library/PlaybackFile.h\"", false },
        IncludeCase { "RecordHandlerToDocument", "recording/RecordHandlers.cpp", "#include \"project/ProjectState.h\"", false },
        IncludeCase { "RoutesToDocument", "scratch/ScratchRoutes.h", "#include \"project/ScratchPattern.h\"", false }),
    test::rowName);

TEST (IncludeRankTable, NamesEveryFolderOfTheSourceTree)
{
    const auto root = test::makeTemporaryFolder ("quorvalen-includes-");
    const auto src = root.getChildFile ("src");
    ASSERT_TRUE (src.getChildFile ("core").createDirectory().wasOk());
    ASSERT_TRUE (src.getChildFile ("video").createDirectory().wasOk());

    const auto scan = scanIncludes (src);
    root.deleteRecursively();
    ASSERT_EQ (scan.breaches.size(), 1);
    EXPECT_TRUE (scan.breaches[0].startsWith ("src/video has no rank")) << scan.breaches[0];
}

} // namespace
} // namespace quorvalen
