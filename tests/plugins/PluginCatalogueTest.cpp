#include "plugins/PluginCatalogue.h"
#include "plugins/PluginNotices.h"
#include "project/ProjectLifecycle.h"
#include "project/ProjectState.h"
#include "support/RecordingReplies.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvalen
{
namespace
{
juce::PluginDescription makeDescription (const juce::String& name, const juce::String& fileOrIdentifier, int uniqueId)
{
    juce::PluginDescription description;
    description.name = name;
    description.descriptiveName = name + " effect";
    description.pluginFormatName = "VST3";
    description.category = "Fx|Delay";
    description.manufacturerName = "Test Audio";
    description.version = "1.2.3";
    description.fileOrIdentifier = fileOrIdentifier;
    description.uniqueId = uniqueId;
    description.deprecatedUid = uniqueId + 1000;
    description.numInputChannels = 2;
    description.numOutputChannels = 2;
    description.lastFileModTime = juce::Time (1700000000000);
    description.lastInfoUpdateTime = juce::Time (1700000500000);
    return description;
}

testing::AssertionResult sameDescription (const juce::PluginDescription& actual, const juce::PluginDescription& expected)
{
    const auto actualXml = actual.createXml();
    const auto expectedXml = expected.createXml();
    if (actualXml->isEquivalentTo (expectedXml.get(), false))
        return testing::AssertionSuccess();
    const auto oneLine = juce::XmlElement::TextFormat().singleLine().withoutHeader();
    return testing::AssertionFailure() << actualXml->toString (oneLine) << "\n  differs from\n"
                                       << expectedXml->toString (oneLine);
}

/** The list's order is not kept: each load of the XML reverses it, because
    KnownPluginList::addType puts new types first. Compare by identifier. */
testing::AssertionResult holdsExactly (const juce::Array<juce::PluginDescription>& actual,
                                       const juce::Array<juce::PluginDescription>& expected)
{
    if (actual.size() != expected.size())
        return testing::AssertionFailure() << actual.size() << " descriptions, expected " << expected.size();
    for (const auto& wanted : expected)
    {
        const auto* found = std::find_if (actual.begin(), actual.end(), [&wanted] (const auto& type)
                                          { return type.fileOrIdentifier == wanted.fileOrIdentifier; });
        if (found == actual.end())
            return testing::AssertionFailure() << "missing " << wanted.fileOrIdentifier;
        if (auto same = sameDescription (*found, wanted); ! same)
            return same;
    }
    return testing::AssertionSuccess();
}

class PluginCatalogueTest : public testing::Test
{
protected:
    void SetUp() override
    {
        root = juce::File::getSpecialLocation (juce::File::tempDirectory)
                   .getChildFile ("catalogue-test-" + juce::Uuid().toString());
        ASSERT_TRUE (root.createDirectory().wasOk());
        // Modules live outside the catalogue folder so a listing of that folder
        // shows only what the catalogue wrote.
        modules = root.getChildFile ("modules");
        ASSERT_TRUE (modules.createDirectory().wasOk());
        folder = root.getChildFile ("plugins");
    }

    void TearDown() override { root.deleteRecursively(); }

    // The VST3 format registers a message listener when it is created.
    juce::ScopedJuceInitialiser_GUI juceGui;

    /** A VST3 module as it looks on Linux: a bundle folder. */
    juce::String installModule (const juce::String& fileName)
    {
        const auto module = modules.getChildFile (fileName);
        EXPECT_TRUE (module.getChildFile ("Contents").createDirectory().wasOk());
        return module.getFullPathName();
    }

    void writeList (const juce::Array<juce::PluginDescription>& types, const juce::StringArray& blacklist = {})
    {
        juce::KnownPluginList list;
        for (const auto& type : types)
            list.addType (type);
        for (const auto& file : blacklist)
            list.addToBlacklist (file);
        ASSERT_TRUE (folder.createDirectory().wasOk());
        ASSERT_TRUE (list.createXml()->writeTo (folder.getChildFile ("known-plugins.xml")));
    }

    /** The list as another run would load it. */
    std::unique_ptr<juce::KnownPluginList> readListFromDisk() const
    {
        auto list = std::make_unique<juce::KnownPluginList>();
        if (auto xml = juce::parseXML (folder.getChildFile ("known-plugins.xml")))
            list->recreateFromXml (*xml);
        return list;
    }

    juce::File root, modules, folder;
};

TEST_F (PluginCatalogueTest, KeepsDescriptionsAndBlacklistAcrossSaveAndReload)
{
    const auto echo = makeDescription ("Echo", installModule ("Echo.vst3"), 11);
    const auto plate = makeDescription ("Plate", installModule ("Plate.vst3"), 22);
    writeList ({ echo, plate }, { "/opt/vst3/Broken.vst3" });

    PluginCatalogue first (folder);
    EXPECT_TRUE (holdsExactly (first.getKnownTypes(), { echo, plate }));
    EXPECT_EQ (first.getBlacklistedFiles(), juce::StringArray ("/opt/vst3/Broken.vst3"));

    ASSERT_TRUE (folder.getChildFile ("known-plugins.xml").deleteFile());
    first.save();

    // Only the list itself is left behind: the temporary sibling was renamed.
    const auto written = folder.findChildFiles (juce::File::findFilesAndDirectories, false);
    ASSERT_EQ (written.size(), 1);
    EXPECT_EQ (written[0].getFileName(), "known-plugins.xml");

    PluginCatalogue second (folder);
    EXPECT_TRUE (holdsExactly (second.getKnownTypes(), { echo, plate }));
    EXPECT_EQ (second.getBlacklistedFiles(), juce::StringArray ("/opt/vst3/Broken.vst3"));
}

TEST_F (PluginCatalogueTest, StartsEmptyWhenTheListIsMissingOrUnreadable)
{
    struct Case { const char* label; const char* content; };
    const Case cases[] = {
        { "missing", nullptr },
        { "empty", "" },
        { "not xml", "Echo.vst3\nPlate.vst3\n" },
        { "truncated", "<?xml version=\"1.0\"?>\n<KNOWNPLUGINS><PLUGIN name=\"Echo\" file=\"/x/Echo.vst3\"" },
        { "another root", "<PLUGINLIST><PLUGIN name=\"Echo\" format=\"VST3\" file=\"Echo\"/></PLUGINLIST>" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        folder.deleteRecursively();
        if (c.content != nullptr)
        {
            ASSERT_TRUE (folder.createDirectory().wasOk());
            ASSERT_TRUE (folder.getChildFile ("known-plugins.xml").replaceWithText (c.content));
        }

        PluginCatalogue catalogue (folder);
        EXPECT_TRUE (catalogue.getKnownTypes().isEmpty());
        EXPECT_TRUE (catalogue.getBlacklistedFiles().isEmpty());
        EXPECT_FALSE (catalogue.isKnownPlugin ("Echo"));
        EXPECT_TRUE (folder.isDirectory());
    }
}

TEST_F (PluginCatalogueTest, SurvivesAFolderThatCannotBeCreated)
{
    // A plain file where the folder should be: creation and every save fail.
    ASSERT_TRUE (folder.replaceWithText ("in the way"));

    PluginCatalogue catalogue (folder);
    EXPECT_TRUE (catalogue.getKnownTypes().isEmpty());
    catalogue.save();
    catalogue.clearBlacklist();
    EXPECT_EQ (folder.loadFileAsString(), "in the way");
}

TEST_F (PluginCatalogueTest, KnowsOnlyTheExactIdentifier)
{
    const auto echoPath = installModule ("Echo.vst3");
    writeList ({ makeDescription ("Echo", echoPath, 11), makeDescription ("Shim", "com.example.shim", 22) });
    PluginCatalogue catalogue (folder);

    struct Case { juce::String identifier; bool known; };
    const Case cases[] = {
        { echoPath, true },
        { "com.example.shim", true },
        { echoPath.toUpperCase(), false },
        { echoPath + "/", false },
        { " " + echoPath, false },
        { "Echo.vst3", false },
        { "Echo", false },
        { "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (catalogue.isKnownPlugin (c.identifier), c.known) << c.identifier;
}

TEST_F (PluginCatalogueTest, ForgetsPluginsWhoseModuleIsGoneAndSavesAtOnce)
{
    const auto kept = makeDescription ("Echo", installModule ("Echo.vst3"), 11);
    const auto gone = makeDescription ("Plate", modules.getChildFile ("Plate.vst3").getFullPathName(), 22);
    const auto notAPath = makeDescription ("Shim", "com.example.shim", 33);
    writeList ({ kept, gone, notAPath });

    PluginCatalogue catalogue (folder);
    EXPECT_FALSE (catalogue.isKnownPlugin (gone.fileOrIdentifier));
    EXPECT_TRUE (catalogue.isKnownPlugin (kept.fileOrIdentifier));
    EXPECT_TRUE (catalogue.isKnownPlugin (notAPath.fileOrIdentifier));
    EXPECT_EQ (readListFromDisk()->getNumTypes(), 2);

    // Later pruning leaves saving to the caller.
    ASSERT_TRUE (juce::File (kept.fileOrIdentifier).deleteRecursively());
    EXPECT_EQ (catalogue.forgetUninstalledPlugins(), 1);
    EXPECT_EQ (catalogue.getKnownTypes().size(), 1);
    EXPECT_EQ (readListFromDisk()->getNumTypes(), 2);
    EXPECT_EQ (catalogue.forgetUninstalledPlugins(), 0);
}

TEST_F (PluginCatalogueTest, ClearingTheBlacklistDeletesTheScanCrashesFileAndSaves)
{
    const auto echo = makeDescription ("Echo", installModule ("Echo.vst3"), 11);
    writeList ({ echo }, { "/opt/vst3/Broken.vst3", "/opt/vst3/Hangs.vst3" });
    const auto crashes = folder.getChildFile ("scan-crashes.txt");
    ASSERT_TRUE (crashes.replaceWithText ("/opt/vst3/Crashed.vst3\n"));

    PluginCatalogue catalogue (folder);
    // Only a scan turns the pedal file into blacklist entries; loading leaves it alone.
    EXPECT_EQ (catalogue.getBlacklistedFiles().size(), 2);
    EXPECT_FALSE (catalogue.getBlacklistedFiles().contains ("/opt/vst3/Crashed.vst3"));
    EXPECT_TRUE (crashes.existsAsFile());

    catalogue.clearBlacklist();
    EXPECT_TRUE (catalogue.getBlacklistedFiles().isEmpty());
    EXPECT_FALSE (crashes.exists());
    const auto onDisk = readListFromDisk();
    EXPECT_TRUE (onDisk->getBlacklistedFiles().isEmpty());
    EXPECT_TRUE (holdsExactly (onDisk->getTypes(), { echo }));

    // Nothing to delete is not a failure.
    catalogue.clearBlacklist();
    EXPECT_TRUE (catalogue.getBlacklistedFiles().isEmpty());
}

TEST (UninstalledPluginsText, NamesEachPluginInOneSentence)
{
    EXPECT_EQ (uninstalledPluginsText ({}), "");
    EXPECT_EQ (uninstalledPluginsText ({ "Alpha" }),
               "Alpha is not installed on this computer, so that insert plays unprocessed. Its settings are kept, "
               "and return if you install it again.");
    EXPECT_EQ (uninstalledPluginsText ({ "A", "B" }),
               "A and B are not installed on this computer, so those inserts play unprocessed. Their settings are "
               "kept, and return if you install them again.");
    EXPECT_TRUE (uninstalledPluginsText ({ "A", "B", "C" }).startsWith ("A, B and C are not installed"));
}

TEST_F (PluginCatalogueTest, ALoadedProjectsUninstalledInsertsAreNamedOnceInTrackAndSlotOrder)
{
    writeList ({ makeDescription ("Shim", "com.example.shim", 22) });
    PluginCatalogue catalogue (folder);

    ProjectState project;
    const auto slot = [] (const char* id, const char* identifier, const char* name)
    {
        PluginSlotSpec made;
        made.slotId = id;
        made.identifier = identifier;
        made.name = name;
        return made;
    };
    project.addTrack ("t1", 0);
    project.addTrack ("t2", 0);
    project.addPluginSlot ("t1", slot ("s1", "com.example.shim", "Shim"));
    project.addPluginSlot ("t1", slot ("s2", "com.example.alpha", "Alpha"));
    project.addPluginSlot ("t2", slot ("s3", "com.example.beta", "Beta"));
    project.addPluginSlot ("t2", slot ("s4", "com.example.alpha", "Alpha again"));
    project.addPluginSlot ("t2", slot ("s5", "/gone/Gamma.vst3", "Gamma"));

    test::RecordingReplies replies;
    noticeUninstalledProjectPlugins (catalogue, project, replies);
    const auto sent = replies.take();
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (sent[0].type, "PLUGIN_NOTICE");
    EXPECT_EQ (sent[0].payload["severity"].toString(), "info");
    EXPECT_EQ (sent[0].payload["message"].toString(), uninstalledPluginsText ({ "Alpha", "Beta", "Gamma" }));

    // Every insert installed: nothing is said.
    ProjectState installed;
    installed.addTrack ("t1", 0);
    installed.addPluginSlot ("t1", slot ("s1", "com.example.shim", "Shim"));
    noticeUninstalledProjectPlugins (catalogue, installed, replies);
    EXPECT_TRUE (replies.take().empty());
}

} // namespace
} // namespace quorvalen
