/*
 * Checks how the plugin catalogue loads, prunes, blacklists and saves its list, what the user is
 * told about inserts that cannot run, and how a changed bundle is picked out for rescanning. The
 * fixture gives a test its own temporary root, writes a list through JUCE's KnownPluginList,
 * constructs a PluginCatalogue on the folder, and then compares what it holds in memory with what
 * a separate load reads from disk. Files have to be in place before the catalogue is constructed,
 * because loading, pruning and the crash marker are handled there. The bundle tests also depend on
 * waiting for the file system's clock on both sides of the examination time.
 */
#include "plugins/PluginBundleChanges.h"
#include "plugins/PluginCatalogue.h"
#include "plugins/PluginNotices.h"
#include "project/ProjectLifecycle.h"
#include "project/ProjectState.h"
#include "support/ParamNames.h"
#include "support/RecordingReplies.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace quorvalen
{
namespace
{
// Gives the fields distinct values so that a mix-up on the way through XML shows: id 11 gets the
// deprecated id 1011, and the two times lie 500 seconds apart.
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

// Compares through createXml, so the check covers the fields JUCE writes to the list and nothing
// else. Attribute order counts here, which is harmless because the same function writes both
// sides.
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
    // With equal sizes, finding every wanted entry below also rules out extras, as long as the
    // expected identifiers are distinct. Two expected entries with the same identifier could both
    // match one actual entry and hide a stranger.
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

// Owns the temporary tree the tests work in: `modules` holds the pretend plugins and `folder` is
// what a catalogue is given. The known list, the crash marker and the scan-crashes file share that
// folder, so one test can stage what an earlier run would have left there.
class PluginCatalogueTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The random part of the name keeps tests that run at the same time out of each other's
        // files.
        root = juce::File::getSpecialLocation (juce::File::tempDirectory)
                   .getChildFile ("catalogue-test-" + juce::Uuid().toString());
        ASSERT_TRUE (root.createDirectory().wasOk());
        // Modules live outside the catalogue folder so a listing of that folder
        // shows only what the catalogue wrote.
        modules = root.getChildFile ("modules");
        ASSERT_TRUE (modules.createDirectory().wasOk());
        // Left uncreated on purpose: tests need to start without it, and one puts a plain file in
        // its place.
        folder = root.getChildFile ("plugins");
    }

    void TearDown() override { root.deleteRecursively(); }

    // The VST3 format registers a message listener when it is created.
    juce::ScopedJuceInitialiser_GUI juceGui;

    /** A VST3 module as it looks on Linux: a bundle folder. */
    juce::String installModule (const juce::String& fileName)
    {
        // The returned path doubles as the plugin's identifier in the list. A bare Contents folder
        // is enough for the catalogue tests, which need the path to exist but load no code from
        // it. The check is an EXPECT because a fatal ASSERT cannot be used in a function that
        // returns a value.
        const auto module = modules.getChildFile (fileName);
        EXPECT_TRUE (module.getChildFile ("Contents").createDirectory().wasOk());
        return module.getFullPathName();
    }

    // Builds the file with JUCE's own list class rather than the catalogue's save, so a fault in
    // saving cannot hide in the input of a loading test. An ASSERT that fails here leaves just
    // this helper; the calling test carries on.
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
        // A missing or unparsable file gives an empty list, so a count of zero does not by itself
        // prove that a file was written.
        auto list = std::make_unique<juce::KnownPluginList>();
        if (auto xml = juce::parseXML (folder.getChildFile ("known-plugins.xml")))
            list->recreateFromXml (*xml);
        return list;
    }

    juce::File root, modules, folder;
};

TEST_F (PluginCatalogueTest, KeepsDescriptionsAndBlacklistAcrossSaveAndReload)
{
    // Both modules are installed first, since the constructor would otherwise drop the two entries
    // as uninstalled.
    const auto echo = makeDescription ("Echo", installModule ("Echo.vst3"), 11);
    const auto plate = makeDescription ("Plate", installModule ("Plate.vst3"), 22);
    writeList ({ echo, plate }, { "/opt/vst3/Broken.vst3" });

    PluginCatalogue first (folder);
    EXPECT_TRUE (holdsExactly (first.getKnownTypes(), { echo, plate }));
    EXPECT_EQ (first.getBlacklistedFiles(), juce::StringArray ("/opt/vst3/Broken.vst3"));

    // With the old file gone, whatever the second catalogue loads must have come from the first
    // one's memory through save().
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
    // A null content means that not even the folder exists; the other rows put a file there that
    // yields no usable list. The last row is well-formed XML, so it is the root element's name
    // that has to rule it out.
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
        // Clears the previous row's file, so that no case passes on what another left behind.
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
        // In the "missing" row nothing here created the folder, so this shows that the catalogue
        // made it.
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
    // Neither save() nor clearBlacklist() may replace or delete the obstructing file, and both
    // have to return normally.
    EXPECT_EQ (folder.loadFileAsString(), "in the way");
}

TEST_F (PluginCatalogueTest, KnowsOnlyTheExactIdentifier)
{
    const auto echoPath = installModule ("Echo.vst3");
    writeList ({ makeDescription ("Echo", echoPath, 11), makeDescription ("Shim", "com.example.shim", 22) });
    PluginCatalogue catalogue (folder);

    struct Case { juce::String identifier; bool known; };
    // The first two rows repeat the listed strings exactly. The others are near misses, among them
    // a change of case, a trailing slash, a leading space, the bare file name and the display
    // name, so any normalising or partial matching in the lookup would fail here.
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
    // Three kinds of entry: a path that exists, a path where nothing was installed, and an
    // identifier that is no path and so cannot be looked for on disk. The last has to survive
    // pruning.
    const auto kept = makeDescription ("Echo", installModule ("Echo.vst3"), 11);
    const auto gone = makeDescription ("Plate", modules.getChildFile ("Plate.vst3").getFullPathName(), 22);
    const auto notAPath = makeDescription ("Shim", "com.example.shim", 33);
    writeList ({ kept, gone, notAPath });

    PluginCatalogue catalogue (folder);
    EXPECT_FALSE (catalogue.isKnownPlugin (gone.fileOrIdentifier));
    EXPECT_TRUE (catalogue.isKnownPlugin (kept.fileOrIdentifier));
    EXPECT_TRUE (catalogue.isKnownPlugin (notAPath.fileOrIdentifier));
    // The file held three entries and no save() was called, so the drop to two shows that the
    // constructor wrote the pruned list itself.
    EXPECT_EQ (readListFromDisk()->getNumTypes(), 2);

    // Later pruning leaves saving to the caller.
    ASSERT_TRUE (juce::File (kept.fileOrIdentifier).deleteRecursively());
    // The return value is the number of entries dropped. Memory goes from two to one while the
    // file still holds two, so a caller that wants the result kept has to call save(). The second
    // call finds nothing more to drop and returns 0.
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

    // One call has three effects, checked in turn: the entries in memory go, scan-crashes.txt is
    // deleted, and the shortened list is written. Had the crashes file stayed, the next scan could
    // have turned it into blacklist entries again.
    catalogue.clearBlacklist();
    EXPECT_TRUE (catalogue.getBlacklistedFiles().isEmpty());
    EXPECT_FALSE (crashes.exists());
    const auto onDisk = readListFromDisk();
    EXPECT_TRUE (onDisk->getBlacklistedFiles().isEmpty());
    // The known plugin must still be there: clearing touches the blacklist and leaves the types
    // alone.
    EXPECT_TRUE (holdsExactly (onDisk->getTypes(), { echo }));

    // Nothing to delete is not a failure.
    catalogue.clearBlacklist();
    EXPECT_TRUE (catalogue.getBlacklistedFiles().isEmpty());
}

TEST (UninstalledPluginsText, NamesEachPluginInOneSentence)
{
    // No names give an empty text. One name takes singular wording and two take the plural
    // throughout, down to "those inserts" and "them".
    EXPECT_EQ (uninstalledPluginsText ({}), "");
    EXPECT_EQ (uninstalledPluginsText ({ "Alpha" }),
               "Alpha is not installed on this computer, so that insert plays unprocessed. Its settings are kept, "
               "and return if you install it again.");
    EXPECT_EQ (uninstalledPluginsText ({ "A", "B" }),
               "A and B are not installed on this computer, so those inserts play unprocessed. Their settings are "
               "kept, and return if you install them again.");
    // From three names on, commas separate the names and "and" joins the last, with no comma
    // before it.
    EXPECT_TRUE (uninstalledPluginsText ({ "A", "B", "C" }).startsWith ("A, B and C are not installed"));
}

TEST_F (PluginCatalogueTest, ALoadedProjectsUninstalledInsertsAreNamedOnceInTrackAndSlotOrder)
{
    // Shim is the one known plugin. Its identifier is not a path, so it needs no module on disk to
    // stay listed.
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
    // Same identifier as s2 under another name. Repeats are recognised by identifier and the first
    // name is used: s1 is known, s2 gives Alpha, s3 Beta, s4 is a repeat and s5 gives Gamma, hence
    // "Alpha, Beta and Gamma".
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
    // The earlier take() emptied the recorder, so an empty result here means that this call sent
    // nothing.
    noticeUninstalledProjectPlugins (catalogue, installed, replies);
    EXPECT_TRUE (replies.take().empty());
}

TEST_F (PluginCatalogueTest, APluginThatTookTheLastRunDownIsSetAsideOnceAtTheNextStart)
{
    const auto echo = makeDescription ("Echo", installModule ("Echo.vst3"), 11);
    // Plate's module is really installed, so its disappearance below comes from the crash marker
    // and not from pruning.
    const auto plate = makeDescription ("Plate", installModule ("Plate.vst3"), 22);
    writeList ({ echo, plate });
    EXPECT_FALSE (PluginCatalogue::hasCrashedPlugin (folder));
    // The marker a load or a block left when the process died in Plate.
    ASSERT_TRUE (folder.getChildFile ("in-process-plugin.txt").replaceWithText (plate.fileOrIdentifier + "\nPlate\n"));
    // Asking does not use the marker up: the constructor below still finds it, and after that the
    // answer is false again.
    EXPECT_TRUE (PluginCatalogue::hasCrashedPlugin (folder));

    PluginCatalogue catalogue (folder);
    EXPECT_FALSE (catalogue.isKnownPlugin (plate.fileOrIdentifier));
    EXPECT_TRUE (catalogue.isKnownPlugin (echo.fileOrIdentifier));
    EXPECT_EQ (catalogue.getBlacklistedFiles(), juce::StringArray (plate.fileOrIdentifier));
    // Names for the user, not identifiers, and handed over once: a second take is empty, so the
    // same crash is not announced twice.
    EXPECT_EQ (catalogue.takeQuarantinedNames(), juce::StringArray ("Plate"));
    EXPECT_TRUE (catalogue.takeQuarantinedNames().isEmpty());
    EXPECT_FALSE (PluginCatalogue::hasCrashedPlugin (folder));

    // Saved at once: the next run finds it set aside and says nothing again.
    const auto onDisk = readListFromDisk();
    EXPECT_TRUE (holdsExactly (onDisk->getTypes(), { echo }));
    EXPECT_EQ (onDisk->getBlacklistedFiles(), juce::StringArray (plate.fileOrIdentifier));
    PluginCatalogue next (folder);
    EXPECT_TRUE (next.takeQuarantinedNames().isEmpty());
}

TEST_F (PluginCatalogueTest, ALoadedProjectsSetAsideInsertsAreNamedApartFromUninstalledOnes)
{
    // The blacklist entry alone separates the two inserts. Neither is a known type, but Crasher is
    // listed as blacklisted and Gone is not.
    writeList ({}, { "/opt/vst3/Crasher.vst3" });
    PluginCatalogue catalogue (folder);
    ProjectState project;
    project.addTrack ("t1", 0);
    PluginSlotSpec crasher, gone;
    crasher.slotId = "s1";
    crasher.identifier = "/opt/vst3/Crasher.vst3";
    crasher.name = "Crasher";
    gone.slotId = "s2";
    gone.identifier = "/opt/vst3/Gone.vst3";
    gone.name = "Gone";
    project.addPluginSlot ("t1", crasher);
    project.addPluginSlot ("t1", gone);

    test::RecordingReplies replies;
    noticeUninstalledProjectPlugins (catalogue, project, replies);
    const auto sent = replies.take();
    // The uninstalled notice goes out first and the set-aside one second; each names its own
    // plugin and gives its own way to get it back.
    ASSERT_EQ (sent.size(), 2u);
    EXPECT_EQ (sent[0].payload["message"].toString(), uninstalledPluginsText ({ "Gone" }));
    EXPECT_EQ (sent[1].payload["message"].toString(),
               "Crasher is set aside after stopping Quorvalen, so that insert plays unprocessed. Its settings are "
               "kept, and return once you clear the blacklist and rescan.");
}

//==============================================================================
/** The newest status-change time of a file written now, in ms. */
juce::int64 fileClockNowMs (const juce::File& probe)
{
    // Rewriting the file makes the kernel stamp it afresh, so the result reads the clock used for
    // file times, which can lag behind the system clock.
    probe.replaceWithText ("tick");
    struct stat info {};
    ::stat (probe.getFullPathName().toRawUTF8(), &info);
    // Status-change time serves here because programs cannot set it the way they set a
    // modification time. Seconds and nanoseconds are cut down to whole milliseconds: 5 s and
    // 250000000 ns give 5250.
    return (juce::int64) info.st_ctim.tv_sec * 1000 + info.st_ctim.tv_nsec / 1000000;
}

/** Waits until the file system stamps a new file later than `moment`: its
    clock advances in ticks coarser than a millisecond. */
bool waitForFileClockPast (const juce::File& folder, juce::Time moment)
{
    const auto probe = folder.getChildFile ("clock-probe");
    // The steady clock keeps the ten-second limit independent of changes to the system time.
    // Running out returns false, which the caller's ASSERT turns into a failure instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    while (std::chrono::steady_clock::now() < deadline)
        if (fileClockNowMs (probe) > moment.toMilliseconds())
            return probe.deleteFile();
        else
            std::this_thread::yield();
    return false;
}

struct BundleChange
{
    const char* name;
    std::function<void (const juce::File& bundle)> change;  // null: nothing changes
    // One expectation drives three checks: the bundle test itself, the number of entries marked,
    // and JUCE's view of the listing.
    bool examinedAgain;
};

// The base fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class BundleChanges : public PluginCatalogueTest, public testing::WithParamInterface<BundleChange> {};

TEST_P (BundleChanges, AreSeenInAnyFileOfTheBundle)
{
    const auto bundle = juce::File (installModule ("Echo.vst3"));
    const auto module = bundle.getChildFile ("Contents/x86_64-linux/Echo.so");
    ASSERT_TRUE (module.getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE (module.replaceWithText ("module, first build"));
    ASSERT_TRUE (bundle.getChildFile ("Contents/Resources/preset.txt").create().wasOk());

    // Examined once everything above was written.
    ASSERT_TRUE (waitForFileClockPast (modules, juce::Time (fileClockNowMs (modules.getChildFile ("stamp")))));
    // Taken between two waits so that file times fall clearly on either side. Say the bundle's
    // files are stamped up to 1000 ms: the first wait ends once new files get 1004, this reads
    // 1005, and the second wait ends when they get 1008. The change that follows is then stamped
    // later than 1005, and the untouched files stay earlier.
    const auto examined = juce::Time::getCurrentTime();
    auto description = makeDescription ("Echo", bundle.getFullPathName(), 11);
    // The VST3 format compares this with the bundle folder's own modification time. Recording the
    // true value makes the listing start out as up to date, so a rescan request at the end has to
    // come from the marking.
    description.lastFileModTime = bundle.getLastModificationTime();
    description.lastInfoUpdateTime = examined;
    juce::KnownPluginList list;
    list.addType (description);

    ASSERT_TRUE (waitForFileClockPast (modules, examined));
    // The "Unchanged" row holds an empty std::function, and calling one would throw.
    if (GetParam().change)
        GetParam().change (bundle);

    EXPECT_EQ (bundleChangedSince (bundle, examined), GetParam().examinedAgain);
    // The list holds a single entry, so the count is 1 or 0. Marking must not remove it, which the
    // size check after this confirms.
    EXPECT_EQ (markChangedBundlesForRescan (list), GetParam().examinedAgain ? 1 : 0);
    ASSERT_EQ (list.getNumTypes(), 1);
    // What the directory scanner asks before it skips a known file.
    juce::VST3PluginFormat format;
    EXPECT_EQ (! list.isListingUpToDate (bundle.getFullPathName(), format), GetParam().examinedAgain);
}

/** A file moved in over another, as installers replace modules. */
void replaceFile (const juce::File& target, const juce::String& content)
{
    // Written beside the target, so the move stays within one folder and file system and leaves no
    // temporary file in the bundle.
    const auto incoming = target.getSiblingFile ("incoming.tmp");
    ASSERT_TRUE (incoming.replaceWithText (content));
    ASSERT_TRUE (incoming.moveFileTo (target));
}

// The changing rows work below Contents, which leaves the bundle folder's own modification time as
// it was. A check of that folder alone would miss them, so the search has to go down into the
// tree.
INSTANTIATE_TEST_SUITE_P (
    Bundles, BundleChanges,
    testing::Values (
        BundleChange { "Unchanged", nullptr, false },
        BundleChange { "ModuleReplaced",
                       [] (const juce::File& bundle)
                       { replaceFile (bundle.getChildFile ("Contents/x86_64-linux/Echo.so"), "module, broken update"); },
                       true },
        // An installer that keeps the archive's old times still gives the new file a new status-change time.
        BundleChange { "ModuleReplacedKeepingAnOldTime",
                       [] (const juce::File& bundle)
                       {
                           const auto module = bundle.getChildFile ("Contents/x86_64-linux/Echo.so");
                           replaceFile (module, "module, broken update");
                           // Puts the module's modification time well before `examined`, so
                           // comparing that time alone would take the new file for an old one.
                           ASSERT_TRUE (module.setLastModificationTime (juce::Time (1600000000000)));
                       },
                       true },
        BundleChange { "FileAddedDeepInside",
                       [] (const juce::File& bundle)
                       { ASSERT_TRUE (bundle.getChildFile ("Contents/Resources/more/extra.txt").create().wasOk()); },
                       true }),
    test::rowName);

} // namespace
} // namespace quorvalen
