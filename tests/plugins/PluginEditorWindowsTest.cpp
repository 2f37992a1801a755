// The plugin host's editor windows on a real X display (ctest runs this suite
// under xvfb-run; without a DISPLAY the cases skip): one window per slot,
// deleted after its close button, and always closed before its slot goes.
#include "engine/BusGraph.h"
#include "engine/MasterClockSource.h"
#include "engine/PlaybackActivity.h"
#include "plugins/PluginChain.h"
#include "plugins/PluginEditorWindow.h"
#include "plugins/PluginHost.h"
#include "plugins/TestPlugins.h"
#include "support/TemporaryFolder.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <optional>

namespace quorvalen
{
namespace
{
/** Runs the message loop until the condition holds or 5 s have passed. */
bool pumpUntil (const std::function<bool()>& condition)
{
    const auto deadline = juce::Time::getMillisecondCounter() + 5000;
    while (! condition() && juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    return condition();
}

/** A plugin that notes, when it is destroyed, whether an editor of its is still alive. */
struct EditedPlugin : test::TestPlugin
{
    explicit EditedPlugin (std::optional<bool>& editorAliveAtDestruction, std::function<void()> onDestruction = {})
        : TestPlugin (Options {}), aliveFlag (editorAliveAtDestruction), destroyed (std::move (onDestruction))
    {
    }
    ~EditedPlugin() override
    {
        aliveFlag = getActiveEditor() != nullptr;
        if (destroyed)
            destroyed();
    }
    std::optional<bool>& aliveFlag;
    std::function<void()> destroyed;
};

/** An eventfd that stays readable, registered with the message loop: its
    callback runs once in every pass of the loop, after the callbacks of the
    descriptors opened before it (the message queue's among them), as the
    callbacks JUCE's VST3 host registers for an open editor's plugin do. It
    counts the passes. */
class PassCounter
{
public:
    PassCounter() : descriptor (::eventfd (1, EFD_NONBLOCK | EFD_CLOEXEC))
    {
        juce::LinuxEventLoop::registerFdCallback (descriptor, [this] (int) { ++passes; });
    }
    ~PassCounter()
    {
        juce::LinuxEventLoop::unregisterFdCallback (descriptor);
        ::close (descriptor);
    }
    bool isOpen() const { return descriptor >= 0; }

    const int descriptor;
    int passes = 0;
};

class PluginEditorWindows : public testing::Test
{
protected:
    void SetUp() override
    {
        if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
            GTEST_SKIP() << "no X display (ctest runs this suite under xvfb-run)";
    }

    void TearDown() override { host.closeAllPluginEditors(); }

    void addSlot (const juce::String& slotId, std::unique_ptr<juce::AudioPluginInstance> instance,
                  const juce::String& trackId = "t")
    {
        graph.withPluginChain (trackId, [&] (InsertChain& chain)
                               {
                                   PluginSlotRecord record { slotId, "test-plugin", "Test", "Test", "Tests", false };
                                   static_cast<PluginChain&> (chain).addSlot (
                                       std::make_unique<PluginChain::Slot> (record, std::move (instance)));
                               });
    }

    bool opens (const juce::String& trackId, const juce::String& slotId, const juce::String& title)
    {
        return host.openPluginEditor (trackId, slotId, title) == PluginEditorOpening::shown;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    test::ScopedTemporaryFolder catalogueFolder { "plugin-editors-" };
    BusGraph graph;
    PlaybackActivity activity;
    MasterClockSource clock { activity, &graph };
    PluginHost host { graph, clock, activity, catalogueFolder.folder };
};

TEST_F (PluginEditorWindows, OpeningASlotTwiceKeepsOneWindowAndRaisesIt)
{
    addSlot ("a", test::TestPlugin::withGain (0.5f));
    ASSERT_TRUE (opens ("t", "a", "Gain on Track 1"));
    auto* window = host.findPluginEditor ("t", "a");
    ASSERT_NE (window, nullptr);
    EXPECT_TRUE (window->isVisible());
    EXPECT_EQ (window->getName(), "Gain on Track 1");
    EXPECT_NE (dynamic_cast<juce::GenericAudioProcessorEditor*> (window->getContentComponent()), nullptr)
        << "a plugin without an editor of its own gets the generic one";

    window->setMinimised (true);
    ASSERT_TRUE (opens ("t", "a", "Gain on Track 1"));
    EXPECT_EQ (host.findPluginEditor ("t", "a"), window);
    EXPECT_FALSE (window->isMinimised());
}

TEST_F (PluginEditorWindows, TheSameSlotIdOnTwoTracksGetsAWindowOfItsOwnThatGoesOnlyWithItsSlot)
{
    // A slot id is unique within its track only: a project file may repeat one.
    auto first = test::TestPlugin::withGain (0.5f);
    auto second = test::TestPlugin::withGain (0.5f);
    auto* secondPlugin = second.get();
    addSlot ("s", std::move (first), "t");
    addSlot ("s", std::move (second), "u");

    ASSERT_TRUE (opens ("t", "s", "On T"));
    ASSERT_TRUE (opens ("u", "s", "On U"));
    auto* onT = host.findPluginEditor ("t", "s");
    auto* onU = host.findPluginEditor ("u", "s");
    ASSERT_NE (onT, nullptr);
    ASSERT_NE (onU, nullptr);
    EXPECT_NE (onT, onU) << "the second track's request raised the first track's window";
    EXPECT_EQ (onU->getName(), "On U");
    auto* editor = dynamic_cast<juce::AudioProcessorEditor*> (onU->getContentComponent());
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (editor->getAudioProcessor(), secondPlugin) << "the window shows the plugin of its own track";

    ASSERT_TRUE (host.removePlugin ("t", "s"));
    EXPECT_FALSE (host.hasPluginEditor ("t", "s"));
    EXPECT_EQ (host.findPluginEditor ("u", "s"), onU) << "the other track's slot and window stay";
}

TEST_F (PluginEditorWindows, TheCloseButtonHidesAtOnceAndDeletesOnALaterTurn)
{
    addSlot ("a", test::TestPlugin::withGain (0.5f));
    ASSERT_TRUE (opens ("t", "a", "Gain"));
    auto* window = host.findPluginEditor ("t", "a");
    window->closeButtonPressed();
    EXPECT_FALSE (window->isVisible());
    EXPECT_TRUE (host.hasPluginEditor ("t", "a")) << "still inside its own handler";

    EXPECT_TRUE (pumpUntil ([&] { return ! host.hasPluginEditor ("t", "a"); }));
    ASSERT_TRUE (opens ("t", "a", "Gain"));
    EXPECT_TRUE (host.hasPluginEditor ("t", "a")) << "a new window";
}

TEST_F (PluginEditorWindows, RemovingTheSlotOrTheTrackClosesTheWindowBeforeThePluginGoes)
{
    std::optional<bool> editorAliveAtA, editorAliveAtB;
    addSlot ("a", std::make_unique<EditedPlugin> (editorAliveAtA));
    addSlot ("b", std::make_unique<EditedPlugin> (editorAliveAtB));
    ASSERT_TRUE (opens ("t", "a", "A"));
    ASSERT_TRUE (opens ("t", "b", "B"));

    ASSERT_TRUE (host.removePlugin ("t", "a"));
    EXPECT_FALSE (host.hasPluginEditor ("t", "a"));
    ASSERT_TRUE (pumpUntil ([&] { return editorAliveAtA.has_value(); })) << "the removed plugin was never freed";
    EXPECT_FALSE (*editorAliveAtA);

    host.removeTrackPluginChain ("t");
    EXPECT_FALSE (host.hasPluginEditor ("t", "b"));
    ASSERT_TRUE (pumpUntil ([&] { return editorAliveAtB.has_value(); })) << "the removed track's plugin was never freed";
    EXPECT_FALSE (*editorAliveAtB);
}

TEST_F (PluginEditorWindows, APluginGoesOnALaterPassOfTheLoopThanTheRequestThatClosedItsEditor)
{
    // The pass that closes an editor still runs the callbacks it copied at
    // its start; JUCE's VST3 host frees what they refer to with its last plugin.
    PassCounter counter;
    ASSERT_TRUE (counter.isOpen());
    std::optional<bool> editorAlive;
    std::optional<int> removedInPass, freedInPass;
    addSlot ("a", std::make_unique<EditedPlugin> (editorAlive, [&] { freedInPass = counter.passes; }));
    addSlot ("b", std::make_unique<EditedPlugin> (editorAlive, [&] { freedInPass = counter.passes; }), "u");
    ASSERT_TRUE (opens ("t", "a", "A"));
    ASSERT_TRUE (opens ("u", "b", "B"));

    // Both ways a plugin leaves, each in one request as the bridge delivers it.
    struct Removal
    {
        const char* name;
        std::function<void()> run;
    };
    const Removal removals[] = { { "the slot", [&] { host.removePlugin ("t", "a"); } },
                                 { "the track", [&] { host.removeTrackPluginChain ("u"); } } };
    for (const auto& removal : removals)
    {
        SCOPED_TRACE (removal.name);
        editorAlive.reset();
        removedInPass.reset();
        freedInPass.reset();
        juce::MessageManager::callAsync ([&]
                                         {
                                             removedInPass = counter.passes;
                                             removal.run();
                                         });
        ASSERT_TRUE (pumpUntil ([&] { return freedInPass.has_value(); })) << "the plugin was never freed";
        ASSERT_TRUE (removedInPass.has_value());
        EXPECT_GT (*freedInPass, *removedInPass) << "freed in the pass of the request that closed its editor";
        EXPECT_FALSE (*editorAlive);
    }
}

TEST_F (PluginEditorWindows, ARestoreThatDropsASlotClosesItsWindow)
{
    addSlot ("a", test::TestPlugin::withGain (0.5f));
    ASSERT_TRUE (opens ("t", "a", "A"));
    host.restoreTrackPlugins ("t", {});
    EXPECT_FALSE (host.hasPluginEditor ("t", "a"));
}

TEST_F (PluginEditorWindows, AnUnresolvedOrAbsentSlotGetsNoWindow)
{
    addSlot ("gone", nullptr);
    EXPECT_EQ (host.openPluginEditor ("t", "gone", "Gone"), PluginEditorOpening::notLoaded);
    EXPECT_EQ (host.openPluginEditor ("t", "absent", "Absent"), PluginEditorOpening::notLoaded);
    EXPECT_EQ (host.openPluginEditor ("no-track", "gone", "Gone"), PluginEditorOpening::notLoaded);
    EXPECT_FALSE (host.hasPluginEditor ("t", "gone"));
    EXPECT_EQ (juce::Desktop::getInstance().getNumComponents(), 0);
}

} // namespace
} // namespace quorvalen
