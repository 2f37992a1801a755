// The search for plugin files under the plugin folders: links followed, each
// real folder read once (a link loop ends), depth and folder count bounded,
// and a stop honoured between folders.
#include "plugins/PluginFileSearch.h"
#include "support/TemporaryFolder.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

namespace quorvalen
{
namespace
{
class PluginFileSearch : public testing::Test
{
protected:
    /** A folder (and its parents) under the root. */
    juce::File folderAt (const juce::String& relative)
    {
        const auto folder = root.folder.getChildFile (relative);
        EXPECT_TRUE (folder.createDirectory().wasOk()) << relative;
        return folder;
    }

    /** A VST3 bundle as the format recognises one: a ".vst3" folder. */
    juce::String bundleAt (const juce::String& relative)
    {
        return folderAt (relative).getFullPathName();
    }

    void linkAt (const juce::String& relative, const juce::String& target)
    {
        EXPECT_EQ (::symlink (target.toRawUTF8(), root.folder.getChildFile (relative).getFullPathName().toRawUTF8()), 0)
            << relative;
    }

    PluginSearchResult search (const std::function<bool()>& shouldStop = {}, const PluginSearchLimits& limits = {})
    {
        folders.clear();
        return searchPluginFiles (format, juce::FileSearchPath (root.folder.getFullPathName()), shouldStop,
                                  [this] (const juce::File& folder, int foldersRead)
                                  {
                                      EXPECT_EQ (foldersRead, (int) folders.size());
                                      folders.push_back (folder);
                                  },
                                  limits);
    }

    static juce::StringArray sorted (juce::StringArray paths)
    {
        paths.sort (false);
        return paths;
    }

    juce::ScopedJuceInitialiser_GUI juceGui;
    juce::VST3PluginFormat format;
    test::ScopedTemporaryFolder root { "plugin-search-" };
    std::vector<juce::File> folders;  // as the search announced them
};

TEST_F (PluginFileSearch, LinkLoopsEndTheWalkWithEveryRealFolderReadOnce)
{
    bundleAt ("vendor/suite/effects/Deep.vst3");
    const auto top = bundleAt ("Top.vst3");
    folderAt ("vendor/suite/effects/Deep.vst3/Contents/Inner.vst3");  // inside a bundle: never listed
    folderAt ("other");
    linkAt ("vendor/suite/up", "../..");          // to the root
    linkAt ("vendor/suite/effects/self", ".");    // to its own folder
    linkAt ("vendor/again", "suite");             // a second path to a real folder
    linkAt ("ping", "pong");                      // two links naming each other
    linkAt ("pong", "ping");
    linkAt ("other/there", "../vendor/again");    // a link to a link
    linkAt ("dangling", "nowhere");
    linkAt ("Linked.vst3", "Top.vst3");           // a linked bundle is a plugin path of its own

    const auto start = std::chrono::steady_clock::now();
    const auto found = search();
    const auto tookMs = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();

    EXPECT_FALSE (found.stopped);
    EXPECT_EQ (found.foldersLeftUnread, 0);
    EXPECT_EQ (found.foldersRead, 5) << "the root, vendor, suite, effects and other, each once";
    EXPECT_EQ ((int) folders.size(), found.foldersRead);
    // Deep.vst3 by whichever path to its folder came first: once.
    juce::StringArray names;
    for (const auto& file : found.files)
        names.add (juce::File (file).getFileName());
    EXPECT_EQ (sorted (names), juce::StringArray ("Deep.vst3", "Linked.vst3", "Top.vst3"));
    EXPECT_TRUE (found.files.contains (top));
    std::cout << "[ figures  ] a tree with five link loops: " << found.foldersRead << " folders read in " << tookMs
              << " ms\n";
}

TEST_F (PluginFileSearch, FoldersBelowTheDepthLimitAreLeftUnreadUnlessReachedHigherUp)
{
    juce::String path = "d1";
    for (int level = 2; level <= 20; ++level)
        path += "/d" + juce::String (level);
    folderAt (path);
    const auto shallow = bundleAt ("d1/d2/Shallow.vst3");
    bundleAt (path + "/TooDeep.vst3");
    const auto reachable = bundleAt ("near/Reachable.vst3");
    // Met first (maybe) one level too deep: that must not keep it from being read at its own place.
    linkAt ("d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/d13/d14/d15/d16/jump", root.folder.getChildFile ("near").getFullPathName());

    PluginSearchLimits limits;
    limits.maxDepth = 16;
    const auto found = search ({}, limits);
    EXPECT_FALSE (found.stopped);
    EXPECT_GT (found.foldersLeftUnread, 0);
    EXPECT_EQ (sorted (found.files), sorted ({ reachable, shallow }));
    EXPECT_EQ (found.foldersRead, 1 + 16 + 1) << "the root, d1 to d16, and near";
}

TEST_F (PluginFileSearch, StopsAtTheFolderCountLimitAndWhenToldTo)
{
    for (int i = 0; i < 10; ++i)
        folderAt ("f" + juce::String (i));

    PluginSearchLimits limits;
    limits.maxFolders = 4;
    auto found = search ({}, limits);
    EXPECT_EQ (found.foldersRead, 4);
    EXPECT_EQ (found.foldersLeftUnread, 7);
    EXPECT_FALSE (found.stopped);

    found = search ([this] { return folders.size() >= 3; });
    EXPECT_TRUE (found.stopped);
    EXPECT_EQ (found.foldersRead, 3);
    EXPECT_EQ (folders.size(), 3u);
}

TEST_F (PluginFileSearch, EachSearchPathFolderIsReadOnceAndAMissingOneIsSkipped)
{
    const auto plugin = bundleAt ("a/P.vst3");
    const auto a = root.folder.getChildFile ("a").getFullPathName();
    juce::FileSearchPath path;
    for (const auto& folder : { a, a, root.folder.getChildFile ("missing").getFullPathName(), root.folder.getFullPathName() })
        path.add (juce::File (folder));

    const auto found = searchPluginFiles (format, path, {}, {});
    EXPECT_EQ (found.files, juce::StringArray (plugin)) << "found once, by its first path";
    EXPECT_EQ (found.foldersRead, 2);
}

} // namespace
} // namespace quorvalen
