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

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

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

/** A plugin that notes whether an editor of its is still alive when it is destroyed. */
struct EditedPlugin : test::TestPlugin
{
    explicit EditedPlugin (bool& editorAliveAtDestruction) : TestPlugin (Options {}), aliveFlag (editorAliveAtDestruction) {}
    ~EditedPlugin() override { aliveFlag = getActiveEditor() != nullptr; }
    bool& aliveFlag;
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

    void addSlot (const juce::String& slotId, std::unique_ptr<juce::AudioPluginInstance> instance)
    {
        graph.withPluginChain ("t", [&] (InsertChain& chain)
                               {
                                   PluginSlotRecord record { slotId, "test-plugin", "Test", "Test", "Tests", false };
                                   static_cast<PluginChain&> (chain).addSlot (
                                       std::make_unique<PluginChain::Slot> (record, std::move (instance)));
                               });
    }

    juce::ScopedJuceInitialiser_GUI juce;
    BusGraph graph;
    PlaybackActivity activity;
    MasterClockSource clock { activity, &graph };
    PluginHost host { graph, clock, activity };
};

TEST_F (PluginEditorWindows, OpeningASlotTwiceKeepsOneWindowAndRaisesIt)
{
    addSlot ("a", test::TestPlugin::withGain (0.5f));
    ASSERT_TRUE (host.openPluginEditor ("t", "a", "Gain on Track 1"));
    auto* window = host.findPluginEditor ("a");
    ASSERT_NE (window, nullptr);
    EXPECT_TRUE (window->isVisible());
    EXPECT_EQ (window->getName(), "Gain on Track 1");
    EXPECT_NE (dynamic_cast<juce::GenericAudioProcessorEditor*> (window->getContentComponent()), nullptr)
        << "a plugin without an editor of its own gets the generic one";

    window->setMinimised (true);
    ASSERT_TRUE (host.openPluginEditor ("t", "a", "Gain on Track 1"));
    EXPECT_EQ (host.findPluginEditor ("a"), window);
    EXPECT_FALSE (window->isMinimised());
}

TEST_F (PluginEditorWindows, TheCloseButtonHidesAtOnceAndDeletesOnALaterTurn)
{
    addSlot ("a", test::TestPlugin::withGain (0.5f));
    ASSERT_TRUE (host.openPluginEditor ("t", "a", "Gain"));
    auto* window = host.findPluginEditor ("a");
    window->closeButtonPressed();
    EXPECT_FALSE (window->isVisible());
    EXPECT_TRUE (host.hasPluginEditor ("a")) << "still inside its own handler";

    EXPECT_TRUE (pumpUntil ([&] { return ! host.hasPluginEditor ("a"); }));
    ASSERT_TRUE (host.openPluginEditor ("t", "a", "Gain"));
    EXPECT_TRUE (host.hasPluginEditor ("a")) << "a new window";
}

TEST_F (PluginEditorWindows, RemovingTheSlotOrTheTrackClosesTheWindowBeforeThePluginGoes)
{
    bool editorAliveAtA = true, editorAliveAtB = true;
    addSlot ("a", std::make_unique<EditedPlugin> (editorAliveAtA));
    addSlot ("b", std::make_unique<EditedPlugin> (editorAliveAtB));
    ASSERT_TRUE (host.openPluginEditor ("t", "a", "A"));
    ASSERT_TRUE (host.openPluginEditor ("t", "b", "B"));

    ASSERT_TRUE (host.removePlugin ("t", "a"));
    EXPECT_FALSE (host.hasPluginEditor ("a"));
    graph.collect();
    EXPECT_FALSE (editorAliveAtA);

    host.removeTrackPluginChain ("t");
    EXPECT_FALSE (host.hasPluginEditor ("b"));
    graph.collect();
    EXPECT_FALSE (editorAliveAtB);
}

TEST_F (PluginEditorWindows, ARestoreThatDropsASlotClosesItsWindow)
{
    addSlot ("a", test::TestPlugin::withGain (0.5f));
    ASSERT_TRUE (host.openPluginEditor ("t", "a", "A"));
    host.restoreTrackPlugins ("t", {});
    EXPECT_FALSE (host.hasPluginEditor ("a"));
}

TEST_F (PluginEditorWindows, AnUnresolvedOrAbsentSlotGetsNoWindow)
{
    addSlot ("gone", nullptr);
    EXPECT_FALSE (host.openPluginEditor ("t", "gone", "Gone"));
    EXPECT_FALSE (host.openPluginEditor ("t", "absent", "Absent"));
    EXPECT_FALSE (host.openPluginEditor ("no-track", "gone", "Gone"));
    EXPECT_FALSE (host.hasPluginEditor ("gone"));
    EXPECT_EQ (juce::Desktop::getInstance().getNumComponents(), 0);
}

} // namespace
} // namespace quorvalen
