// The file that names the plugin running in the backend's own process: there
// while a plugin is loaded, gone after; written by the crash handler when a
// block dies inside a plugin, from the slot's note, since the audio thread
// writes no files itself.
#include "core/CrashReport.h"
#include "plugins/InProcessPluginMarker.h"
#include "plugins/PluginChain.h"
#include "support/ChildTest.h"
#include "support/ParamNames.h"
#include "support/TemporaryFolder.h"
#include "TestPlugins.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <thread>

// The C library's own pthread_create, past the executable's wrapper: a thread
// started as a plugin's module starts its own.
extern "C" int __real_pthread_create (pthread_t*, const pthread_attr_t*, void* (*) (void*), void*);

namespace quorvalen
{
namespace
{
constexpr const char* markerFolderVariable = "QUORVALEN_TEST_MARKER_FOLDER";
constexpr const char* crashModeVariable = "QUORVALEN_TEST_CRASH_MODE";
const juce::String crasherIdentifier ("/plugins/Crasher.vst3");
const juce::String crasherName ("Crasher");
const juce::String bystanderIdentifier ("/plugins/Bystander.vst3");
const juce::String bystanderName ("Bystander");

/** Touches a page it may not: the kernel's fault, as a real plugin's bad pointer would be. */
void touchForbiddenPage()
{
    auto* page = static_cast<volatile int*> (::mmap (nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    *page = 1;
}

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
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override { touchForbiddenPage(); }
};

class CrashingOnRelease : public test::TestPlugin
{
public:
    CrashingOnRelease() : TestPlugin (Options {}) {}
    void releaseResources() override { touchForbiddenPage(); }
};

class CrashingOnDeletion : public test::TestPlugin
{
public:
    CrashingOnDeletion() : TestPlugin (Options {}) {}
    ~CrashingOnDeletion() override { touchForbiddenPage(); }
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


//==============================================================================
// Crashes outside a plugin's block: while it is released or deleted, and on
// a thread the backend did not start.

void* crashOnThisThread (void*)
{
    touchForbiddenPage();
    return nullptr;
}

/** Loads the module as a creation or restore would: inside the marker's scope. */
void loadModule (const InProcessPluginMarker& marker, const juce::String& identifier, const juce::String& name)
{
    const InProcessPluginMarker::Scope loading (&marker, identifier, name);
}

// Runs only in the child the test below starts, in the mode it names.
TEST (PluginProcessCrashChild, DISABLED_DiesOutsideAPluginsBlock)
{
    const auto folder = juce::SystemStats::getEnvironmentVariable (markerFolderVariable, {});
    const auto mode = juce::SystemStats::getEnvironmentVariable (crashModeVariable, {});
    ASSERT_TRUE (folder.isNotEmpty());
    installCrashHandler ({});
    const InProcessPluginMarker marker (juce::File (folder).getChildFile ("in-process-plugin.txt"));
    loadModule (marker, crasherIdentifier, crasherName);

    if (mode == "release" || mode == "deletion")
    {
        std::unique_ptr<PluginChain::Slot> slot;
        if (mode == "release")
            slot = makeSlot (marker, std::make_unique<CrashingOnRelease>());
        else
            slot = makeSlot (marker, std::make_unique<CrashingOnDeletion>());
        ASSERT_FALSE (marker.getFile().exists());
        slot.reset();
        return;
    }
    if (mode == "pluginThreadWithBystander")
        loadModule (marker, bystanderIdentifier, bystanderName);
    if (mode == "backendThread")
    {
        // One of the backend's own threads (started through the wrapper).
        juce::WaitableEvent never;
        juce::Thread::launch ([] { crashOnThisThread (nullptr); });
        never.wait (60000);
        return;
    }
    pthread_t thread {};
    ASSERT_EQ (__real_pthread_create (&thread, nullptr, crashOnThisThread, nullptr), 0);
    ::pthread_join (thread, nullptr);
}

struct OutsideCrashCase
{
    const char* name;
    const char* mode;
    bool crasherSetAside;
    std::vector<juce::String> suspects;  // identifiers named, nothing set aside
};

class PluginCrashOutsideABlock : public testing::TestWithParam<OutsideCrashCase> {};

TEST_P (PluginCrashOutsideABlock, NamesWhatTheNextStartActsOn)
{
    const auto& row = GetParam();
    ScopedFolder scoped;
    const int status = test::runDisabledTestInChild (
        "PluginProcessCrashChild.DISABLED_DiesOutsideAPluginsBlock",
        { std::string (markerFolderVariable) + "=" + scoped.folder.getFullPathName().toStdString(),
          std::string (crashModeVariable) + "=" + row.mode });
    ASSERT_FALSE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "the child did not crash";

    const InProcessPluginMarker marker (scoped.folder.getChildFile ("in-process-plugin.txt"));
    const auto crashed = marker.takeCrashedPlugin();
    ASSERT_EQ (crashed.has_value(), row.crasherSetAside);
    if (crashed)
    {
        EXPECT_EQ (crashed->identifier, crasherIdentifier);
        EXPECT_EQ (crashed->name, crasherName);
    }
    std::vector<juce::String> suspects;
    for (const auto& suspect : marker.takeSuspectedPlugins())
        suspects.push_back (suspect.identifier);
    EXPECT_EQ (suspects, row.suspects);
}

INSTANTIATE_TEST_SUITE_P (
    Outside, PluginCrashOutsideABlock,
    testing::Values (OutsideCrashCase { "WhileReleased", "release", true, {} },
                     OutsideCrashCase { "WhileDeleted", "deletion", true, {} },
                     OutsideCrashCase { "OnItsOwnThreadAsTheOnlyModuleLoaded", "pluginThread", true, {} },
                     OutsideCrashCase { "OnAPluginThreadWithTwoModulesLoaded", "pluginThreadWithBystander", false,
                                        { crasherIdentifier, bystanderIdentifier } },
                     OutsideCrashCase { "OnABackendThreadWithAModuleLoaded", "backendThread", false, {} }),
    test::rowName);

} // namespace
} // namespace quorvalen
