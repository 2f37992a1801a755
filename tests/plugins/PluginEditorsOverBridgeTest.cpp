// Plugin editor windows as the frontend opens them: the real backend on the X
// display of the test run's Xvfb (ctest runs this suite under xvfb-run;
// without a DISPLAY it skips), asked over the bridge. What the display server
// lists is the evidence: one window per slot, titled with the slot's name,
// gone once the slot is removed. A picture of the gain plugin's editor is
// kept in the case's temporary folder, and copied to the folder named by
// QUORVALEN_SCREENSHOT_DIR when that is set.
#include "support/BackendProcess.h"
#include "support/PluginFixtures.h"
#include "support/BridgeExchange.h"
#include "support/Json.h"
#include "support/TemporaryFolder.h"
#include "support/WsTestClient.h"

#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace quorvalen::test
{
namespace
{
using Message = WsTestClient::Message;
constexpr int replyTimeoutMs = 20000;
constexpr int scanTimeoutMs = 60000;
constexpr int windowTimeoutMs = 10000;
/** For the backend to exit after SIGTERM. Its shut-down takes a moment; its
    exit under LeakSanitizer takes longer: Xlib's kept allocations are matched
    against the suppressions by name, which has llvm-symbolizer read the
    executable's debug information: up to two minutes on a busy machine. */
constexpr int exitTimeoutMs = 300000;

juce::String displayName() { return juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}); }

/** Standard output of a helper program; empty when it failed. */
juce::String outputOf (const juce::StringArray& command)
{
    juce::ChildProcess process;
    if (! process.start (command, juce::ChildProcess::wantStdOut))
        return {};
    const auto text = process.readAllProcessOutput();
    return process.waitForProcessToFinish (windowTimeoutMs) && process.getExitCode() == 0 ? text : juce::String();
}

bool isInstalled (const juce::String& program)
{
    return outputOf ({ "sh", "-c", "command -v " + program }).isNotEmpty();
}

bool waitUntil (const std::function<bool()>& condition, int timeoutMs = windowTimeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        juce::Thread::sleep (50);  // polls the display server; nothing is timed by it
    }
    return true;
}

/** The lines of the display's window tree naming a window with exactly this title. */
juce::StringArray windowLinesTitled (const juce::String& title)
{
    juce::StringArray matching;
    for (const auto& line : juce::StringArray::fromLines (outputOf ({ "xwininfo", "-root", "-tree" })))
        if (line.contains ("\"" + title + "\":"))
            matching.add (line);
    return matching;
}

int windowsTitled (const juce::String& title) { return windowLinesTitled (title).size(); }

/** The titled window's place on the screen: its tree line ends in
    "<width>x<height>+<x>+<y>  +<screen x>+<screen y>". */
juce::Rectangle<int> screenBoundsOf (const juce::String& title)
{
    const auto lines = windowLinesTitled (title);
    if (lines.isEmpty())
        return {};
    auto tokens = juce::StringArray::fromTokens (lines[0].fromLastOccurrenceOf (")", false, false), " ", {});
    tokens.removeEmptyStrings();
    if (tokens.size() < 2)
        return {};
    const auto size = tokens[tokens.size() - 2].upToFirstOccurrenceOf ("+", false, false);
    const auto place = juce::StringArray::fromTokens (tokens[tokens.size() - 1], "+", {});
    if (place.size() < 3)
        return {};
    return { place[1].getIntValue(), place[2].getIntValue(), size.upToFirstOccurrenceOf ("x", false, false).getIntValue(),
             size.fromFirstOccurrenceOf ("x", false, false).getIntValue() };
}

/** One frame of that part of the screen, grabbed into a PNG; a null image when it failed. */
juce::Image grab (const juce::Rectangle<int>& area, const juce::File& png)
{
    png.deleteFile();
    outputOf ({ "ffmpeg", "-loglevel", "error", "-nostdin", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                juce::String (area.getWidth()) + "x" + juce::String (area.getHeight()), "-i",
                displayName() + "+" + juce::String (area.getX()) + "," + juce::String (area.getY()), "-frames:v", "1",
                png.getFullPathName() });
    return png.existsAsFile() ? juce::ImageFileFormat::loadFrom (png) : juce::Image();
}

/** A window still blank is one colour; a drawn editor has a slider on its background. */
int coloursIn (const juce::Image& image)
{
    std::set<juce::uint32> colours;
    for (int y = 0; y < image.getHeight(); y += 2)
        for (int x = 0; x < image.getWidth(); x += 2)
            colours.insert (image.getPixelAt (x, y).getARGB());
    return (int) colours.size();
}

juce::var payloadOf (const std::vector<Message>& messages, const juce::String& type)
{
    for (const auto& message : messages)
        if (message.type == type)
            return message.payload;
    return {};
}

class PluginEditorsOverBridge : public testing::Test
{
protected:
    void SetUp() override
    {
        if (displayName().isEmpty())
            GTEST_SKIP() << "no X display (ctest runs this suite under xvfb-run)";
        folder = makeTemporaryFolder ("quorvalen-plugin-editors-");

        BackendOptions options;
        options.beforeStart = [] (const juce::File& root)
        { installPluginFixtures (root, { "QuorvalenTestGain", "QuorvalenTestNoEditor", "QuorvalenTestReadyEditor" }); };
        backend = std::make_unique<BackendProcess> (std::move (options));
        ASSERT_TRUE (backend->waitUntilRunning());
        ASSERT_TRUE (client.connect (backend->port()));
        client.send ("AUTH", jsonObject ({ { "token", "test-token" } }));
        ASSERT_TRUE (client.waitFor ("READY", replyTimeoutMs).has_value());
    }

    void TearDown() override
    {
        if (backend != nullptr)
        {
            EXPECT_EQ (backend->stop (exitTimeoutMs), 0) << backend->stderrText();
            backend.reset();
        }
        if (folder != juce::File())
            folder.deleteRecursively();
    }

    /** What the backend sent about plugins and the project for the request. */
    std::vector<Message> exchange (const juce::String& type, const juce::var& payload)
    {
        auto sent = exchangeUntilPong (client, type, payload, ++fence, replyTimeoutMs, isPluginOrProjectMessage);
        EXPECT_TRUE (sent.has_value()) << "no answer to " << type << "\n" << backend->logText()
                                       << "\nthe backend's threads:\n" << backend->threadStacks();
        return sent.value_or (std::vector<Message>());
    }

    /** The "PLUGIN_LIST" sent at the end of a scan. */
    juce::var scan()
    {
        client.send ("PLUGIN_SCAN", jsonObject ({}));
        for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (scanTimeoutMs);
             std::chrono::steady_clock::now() < deadline;)
        {
            const auto message = client.nextMessage (scanTimeoutMs);
            if (! message)
                break;
            if (message->type == "PLUGIN_LIST" && ! (bool) message->payload["scanning"])
                return message->payload;
        }
        return {};
    }

    /** Inserts the plugin on the track; the new slot's id. */
    juce::String insert (const juce::var& list, const juce::String& name)
    {
        juce::String identifier;
        if (const auto* plugins = list["plugins"].getArray())
            for (const auto& plugin : *plugins)
                if (plugin["name"].toString() == name)
                    identifier = plugin["identifier"].toString();
        const auto state = payloadOf (exchange ("TRACK_ADD_PLUGIN", jsonObject ({ { "trackId", "t1" }, { "identifier", identifier } })),
                                      "PROJECT_STATE");
        if (const auto* tracks = state["tracks"].getArray())
            for (const auto& track : *tracks)
                if (const auto* slots = track["plugins"].getArray())
                    for (const auto& slot : *slots)
                        if (slot["name"].toString() == name)
                            return slot["slotId"].toString();
        return {};
    }

    std::vector<Message> openEditor (const juce::String& slotId)
    {
        return exchange ("TRACK_OPEN_PLUGIN_EDITOR", jsonObject ({ { "trackId", "t1" }, { "slotId", slotId } }));
    }

    std::unique_ptr<BackendProcess> backend;
    WsTestClient client;
    int fence = 0;
    juce::File folder;
};

TEST_F (PluginEditorsOverBridge, EachSlotOpensOneWindowTitledWithItsNameThatItsRemovalCloses)
{
    const auto list = scan();
    ASSERT_TRUE (list.isObject()) << backend->logText();
    exchange ("TRACK_ADD", jsonObject ({ { "trackId", "t1" }, { "name", "Keys" } }));

    // The plugin without an editor of its own gets JUCE's generic one, in a window all the same.
    for (const juce::String name : { "QuorvalenTestGain", "QuorvalenTestNoEditor" })
    {
        SCOPED_TRACE (name);
        const auto slotId = insert (list, name);
        ASSERT_TRUE (slotId.isNotEmpty());
        ASSERT_EQ (windowsTitled (name), 0);

        EXPECT_EQ (payloadOf (openEditor (slotId), "PLUGIN_NOTICE"), juce::var());
        ASSERT_TRUE (waitUntil ([&] { return windowsTitled (name) > 0; })) << backend->logText();
        EXPECT_EQ (payloadOf (openEditor (slotId), "PLUGIN_NOTICE"), juce::var());
        EXPECT_EQ (windowsTitled (name), 1) << "a second open made a second window";

        // The picture needs ffmpeg's screen grab, which `make bench` installs.
        if (name == "QuorvalenTestGain" && isInstalled ("ffmpeg"))
        {
            // The window is mapped before it is drawn: grabbed until the slider shows.
            const auto png = folder.getChildFile ("gain-editor.png");
            juce::Image picture;
            EXPECT_TRUE (waitUntil ([&]
                                    {
                                        picture = grab (screenBoundsOf (name), png);
                                        return picture.isValid() && coloursIn (picture) > 4;
                                    }))
                << "no drawn editor could be grabbed from " << screenBoundsOf (name).toString() << " ("
                << (picture.isValid() ? coloursIn (picture) : 0) << " colours)";
            const auto shots = juce::SystemStats::getEnvironmentVariable ("QUORVALEN_SCREENSHOT_DIR", {});
            if (shots.isNotEmpty() && picture.isValid())
            {
                juce::File (shots).createDirectory();
                EXPECT_TRUE (png.copyFileTo (juce::File (shots).getChildFile ("plugin-editor-gain.png")));
            }
        }

        exchange ("TRACK_REMOVE_PLUGIN", jsonObject ({ { "trackId", "t1" }, { "slotId", slotId } }));
        EXPECT_TRUE (waitUntil ([&] { return windowsTitled (name) == 0; })) << "the removed slot's window stays";

        const auto refused = openEditor (slotId);
        EXPECT_EQ (payloadOf (refused, "PLUGIN_NOTICE")["message"].toString(),
                   "That plugin is not loaded, so its controls cannot be opened.");
        EXPECT_EQ (payloadOf (refused, "PLUGIN_NOTICE")["severity"].toString(), "error");
        EXPECT_EQ (windowsTitled (name), 0);
    }
}

TEST_F (PluginEditorsOverBridge, RemovingTheOnlyPluginWithItsEditorOpenLeavesTheBackendWhole)
{
    // The plugin's editor keeps a descriptor ready at every pass of the
    // backend's loop, so the pass that removes it has already copied the
    // callback JUCE's VST3 host registered for it, which refers to the host's
    // run loop: an object freed with the last VST3 plugin. Each round loads
    // the only VST3 plugin there is and removes it with its editor open.
    const juce::String name = "QuorvalenTestReadyEditor";
    const auto list = scan();
    ASSERT_TRUE (list.isObject()) << backend->logText();
    exchange ("TRACK_ADD", jsonObject ({ { "trackId", "t1" }, { "name", "Keys" } }));

    for (int round = 1; round <= 3; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));
        const auto slotId = insert (list, name);
        ASSERT_TRUE (slotId.isNotEmpty()) << backend->logText();
        EXPECT_EQ (payloadOf (openEditor (slotId), "PLUGIN_NOTICE"), juce::var());
        ASSERT_TRUE (waitUntil ([&] { return windowsTitled (name) > 0; })) << backend->logText();

        exchange ("TRACK_REMOVE_PLUGIN", jsonObject ({ { "trackId", "t1" }, { "slotId", slotId } }));
        ASSERT_TRUE (waitUntil ([&] { return windowsTitled (name) == 0; })) << "the removed slot's window stays";
    }

    EXPECT_TRUE (insert (list, name).isNotEmpty()) << "the backend stopped answering";
    // A callback run on the freed run loop either dies or adds an entry to
    // the freed table, which LeakSanitizer reports at exit.
    EXPECT_EQ (backend->stop (exitTimeoutMs), 0) << backend->stderrText();
    backend.reset();
}

} // namespace
} // namespace quorvalen::test
