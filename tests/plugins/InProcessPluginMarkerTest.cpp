// The file that names the plugin running in the backend's own process: there
// while a plugin is loaded, gone after; written by the crash handler when a
// block dies inside a plugin, from the slot's note, since the audio thread
// writes no files itself.
#include "core/CrashReport.h"
#include "plugins/InProcessPluginMarker.h"
#include "plugins/PluginChain.h"
#include "support/ChildTest.h"
#include "support/TemporaryFolder.h"
#include "TestPlugins.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>

#include <thread>

namespace quorvalen
{
namespace
{
constexpr const char* markerFolderVariable = "QUORVALEN_TEST_MARKER_FOLDER";
const juce::String crasherIdentifier ("/plugins/Crasher.vst3");
const juce::String crasherName ("Crasher");

struct ScopedFolder
{
    ScopedFolder() { folder.createDirectory(); }
    ~ScopedFolder() { folder.deleteRecursively(); }
    const juce::File folder = test::makeTemporaryFolder ("quorvalen-marker-");
};

TEST (InProcessPluginMarker, NamesThePluginOnlyWhileItsCodeRuns)
{
    ScopedFolder scoped;
    const InProcessPluginMarker marker (scoped.folder.getChildFile ("in-process-plugin.txt"));
    {
        const InProcessPluginMarker::Scope loading (&marker, crasherIdentifier, crasherName);
        EXPECT_EQ (marker.getFile().loadFileAsString(), crasherIdentifier + "\n" + crasherName + "\n");
    }
    EXPECT_FALSE (marker.getFile().exists());
    EXPECT_FALSE (marker.takeCrashedPlugin().has_value());
}

TEST (InProcessPluginMarker, AMarkerLeftBehindIsReadOnceAndDeleted)
{
    ScopedFolder scoped;
    const InProcessPluginMarker marker (scoped.folder.getChildFile ("in-process-plugin.txt"));
    ASSERT_TRUE (marker.getFile().replaceWithText (crasherIdentifier + "\n" + crasherName + "\n"));
    const auto crashed = marker.takeCrashedPlugin();
    ASSERT_TRUE (crashed.has_value());
    EXPECT_EQ (crashed->identifier, crasherIdentifier);
    EXPECT_EQ (crashed->name, crasherName);
    EXPECT_FALSE (marker.getFile().exists());
    EXPECT_FALSE (marker.takeCrashedPlugin().has_value());
}

/** A plugin whose block touches a page it may not: the kernel's fault, as a
    real plugin's bad pointer would be. */
class CrashingPlugin : public test::TestPlugin
{
public:
    CrashingPlugin() : TestPlugin (Options {}) {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override
    {
        auto* page = static_cast<volatile int*> (::mmap (nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        *page = 1;
    }
};

std::unique_ptr<PluginChain::Slot> makeSlot (const InProcessPluginMarker& marker, std::unique_ptr<juce::AudioPluginInstance> plugin)
{
    auto slot = std::make_unique<PluginChain::Slot> (
        PluginSlotRecord { "s1", crasherIdentifier, "VST3", crasherName, "Tests", false }, std::move (plugin));
    marker.prepareNote (slot->getCrashNote(), crasherIdentifier, crasherName);
    slot->prepare (48000.0, 64);
    return slot;
}

/** One block through the slot on a thread of its own, as the device's would run it. */
void processOneBlock (PluginChain::Slot& slot)
{
    std::thread audio ([&slot]
                       {
                           juce::AudioBuffer<float> buffer (2, 64);
                           buffer.clear();
                           slot.process (buffer, 0, 64);
                       });
    audio.join();
}

// Runs only in the child the test below starts.
TEST (PluginProcessCrashChild, DISABLED_DiesInsideAPluginsBlock)
{
    const auto folder = juce::SystemStats::getEnvironmentVariable (markerFolderVariable, {});
    ASSERT_TRUE (folder.isNotEmpty());
    // No report folder: the handler still writes the notes.
    installCrashHandler ({});
    const InProcessPluginMarker marker (juce::File (folder).getChildFile ("in-process-plugin.txt"));

    // A block that returns leaves nothing behind.
    auto healthy = makeSlot (marker, test::TestPlugin::withGain (0.5f));
    processOneBlock (*healthy);
    ASSERT_FALSE (marker.getFile().exists());

    auto crashing = makeSlot (marker, std::make_unique<CrashingPlugin>());
    processOneBlock (*crashing);
}

TEST (PluginProcessCrash, ABlockThatDiesInsideAPluginNamesItForTheNextStart)
{
    ScopedFolder scoped;
    const int status = test::runDisabledTestInChild (
        "PluginProcessCrashChild.DISABLED_DiesInsideAPluginsBlock",
        { std::string (markerFolderVariable) + "=" + scoped.folder.getFullPathName().toStdString() });
    EXPECT_FALSE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "the child did not crash";

    const auto crashed = InProcessPluginMarker (scoped.folder.getChildFile ("in-process-plugin.txt")).takeCrashedPlugin();
    ASSERT_TRUE (crashed.has_value()) << "nothing named the plugin";
    EXPECT_EQ (crashed->identifier, crasherIdentifier);
    EXPECT_EQ (crashed->name, crasherName);
}

} // namespace
} // namespace quorvalen
