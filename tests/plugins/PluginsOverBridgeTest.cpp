// Plugins as the frontend drives them, against the real backend and the test
// run's own VST3 fixtures installed in the backend's private ~/.vst3: a scan
// that a crashing and a hanging plugin cannot take down, the insert requests
// with their undo steps, and a project that keeps its plugins' settings
// through a save and a load, also when a plugin has gone.
#include "support/BackendProcess.h"
#include "support/PluginFixtures.h"
#include "support/BridgeExchange.h"
#include "support/Json.h"
#include "support/WsTestClient.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>

namespace quorvalen::test
{
namespace
{
using Message = WsTestClient::Message;
using Types = std::vector<std::string>;
constexpr int replyTimeoutMs = 20000;
// The hanging fixture holds the scan for the worker's whole per-file time-out.
constexpr int scanTimeoutMs = 180000;

const juce::StringArray effectFixtures { "QuorvalenTestGain", "QuorvalenTestLatency", "QuorvalenTestNoEditor" };
const juce::StringArray allFixtures { "QuorvalenTestGain",       "QuorvalenTestLatency", "QuorvalenTestNoEditor",
                                      "QuorvalenTestInstrument", "QuorvalenTestCrash",   "QuorvalenTestHang" };

/** The gain fixture hosted in the test's own process, to make and read the
    state text a project file stores for it. */
class InProcessGain
{
public:
    /** The state of the plugin with its gain parameter at `normalised`. */
    juce::String stateText (float normalised)
    {
        auto plugin = create();
        if (plugin == nullptr)
            return {};
        plugin->getParameters()[0]->setValueNotifyingHost (normalised);
        juce::MemoryBlock state;
        plugin->getStateInformation (state);
        return state.toBase64Encoding();
    }

    /** The gain parameter of a plugin given that state; -1 when it cannot be had. */
    float gainOf (const juce::String& text)
    {
        juce::MemoryBlock state;
        auto plugin = create();
        if (plugin == nullptr || ! state.fromBase64Encoding (text))
            return -1.0f;
        plugin->setStateInformation (state.getData(), (int) state.getSize());
        return plugin->getParameters()[0]->getValue();
    }

private:
    std::unique_ptr<juce::AudioPluginInstance> create()
    {
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, pluginFixture ("QuorvalenTestGain").getFullPathName());
        juce::String error;
        return found.isEmpty() ? nullptr : format.createInstanceFromDescription (*found[0], 48000.0, 512, error);
    }

    juce::ScopedJuceInitialiser_GUI gui;
    juce::VST3PluginFormat format;
};

/** The real backend with one authenticated client. */
class Session
{
public:
    explicit Session (BackendOptions options) : backend (std::move (options))
    {
        EXPECT_TRUE (backend.waitUntilRunning());
        EXPECT_TRUE (client.connect (backend.port()));
        client.send ("AUTH", jsonObject ({ { "token", "test-token" } }));
        EXPECT_TRUE (client.waitFor ("READY", replyTimeoutMs).has_value());
        exchange ("PING", jsonObject ({ { "id", 0 } }));
    }

    /** What the backend sent about plugins and the project for the request, up
        to the answer of a PING sent right after it. */
    std::vector<Message> exchange (const juce::String& type, const juce::var& payload)
    {
        auto sent = exchangeUntilPong (client, type, payload, ++fenceId, replyTimeoutMs, isPluginOrProjectMessage);
        EXPECT_TRUE (sent.has_value()) << "no answer to " << type << "\n" << backend.logText();
        return sent.value_or (std::vector<Message>());
    }

    /** Reads until a message of the type that `accept` takes; everything read is kept. */
    std::optional<Message> waitFor (const juce::String& type, const std::function<bool (const Message&)>& accept,
                                    int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
        while (std::chrono::steady_clock::now() < deadline)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
            auto message = client.nextMessage ((int) std::max<long long> (1, left.count()));
            if (! message)
                break;
            received.push_back (*message);
            if (message->type == type && (! accept || accept (*message)))
                return message;
        }
        return std::nullopt;
    }

    int count (const juce::String& type) const
    {
        return (int) std::count_if (received.begin(), received.end(), [&] (const Message& m) { return m.type == type; });
    }

    BackendProcess backend;
    WsTestClient client;
    std::vector<Message> received;
    int fenceId = 0;
};

BackendOptions withFixtures (const juce::StringArray& names)
{
    BackendOptions options;
    options.beforeStart = [names] (const juce::File& root) { installPluginFixtures (root, names); };
    return options;
}

juce::var payloadOf (const std::vector<Message>& messages, const juce::String& type)
{
    for (const auto& message : messages)
        if (message.type == type)
            return message.payload;
    return {};
}

juce::StringArray listedNames (const juce::var& list)
{
    juce::StringArray names;
    if (const auto* plugins = list["plugins"].getArray())
        for (const auto& plugin : *plugins)
            names.add (plugin["name"].toString());
    names.sort (false);
    return names;
}

juce::StringArray blacklistedNames (const juce::var& list)
{
    juce::StringArray names;
    if (const auto* files = list["blacklisted"].getArray())
        for (const auto& file : *files)
            names.add (juce::File (file.toString()).getFileNameWithoutExtension());
    names.sort (false);
    return names;
}

juce::String identifierOf (const juce::var& list, const juce::String& name)
{
    if (const auto* plugins = list["plugins"].getArray())
        for (const auto& plugin : *plugins)
            if (plugin["name"].toString() == name)
                return plugin["identifier"].toString();
    return {};
}

bool isScanEnd (const Message& message)
{
    return (bool) message.payload.getProperty ("finished", false);
}

/** Scans and returns the "PLUGIN_LIST" sent after the scan's end. */
juce::var scan (Session& session, bool clearBlacklist = false)
{
    const auto started = session.exchange ("PLUGIN_SCAN", jsonObject ({ { "clearBlacklist", clearBlacklist } }));
    EXPECT_EQ (typesOf (started).front(), "PLUGIN_LIST");
    session.received.insert (session.received.end(), started.begin(), started.end());
    EXPECT_TRUE (session.waitFor ("PLUGIN_SCAN_PROGRESS", isScanEnd, scanTimeoutMs).has_value())
        << session.backend.logText();
    const auto list = session.waitFor ("PLUGIN_LIST", {}, replyTimeoutMs);
    EXPECT_TRUE (list.has_value());
    return list ? list->payload : juce::var();
}

TEST (PluginsOverBridge, AScanListsTheEffectsBlacklistsTheCrashAndHangAndKeepsAnswering)
{
    Session session (withFixtures (allFixtures));
    const auto started = session.exchange ("PLUGIN_SCAN", jsonObject ({}));
    ASSERT_FALSE (started.empty());
    ASSERT_EQ (started.front().type, "PLUGIN_LIST");
    EXPECT_TRUE ((bool) payloadOf (started, "PLUGIN_LIST")["scanning"]);

    // While the worker crashes and hangs, the bridge answers at once: PINGs
    // go on, each answered within moments, until the scan has ended. The
    // timeline holds, in the order they came, the answers ("PONG") and the
    // files the scan reports done ("END" for its end).
    std::vector<juce::String> timeline;
    std::optional<Message> listAfterScan;
    const auto note = [&] (const std::vector<Message>& messages)
    {
        for (const auto& message : messages)
        {
            session.received.push_back (message);
            if (message.type == "PLUGIN_SCAN_PROGRESS" && ! message.payload.hasProperty ("searchingFolder"))
                timeline.push_back (isScanEnd (message)
                                        ? juce::String ("END")
                                        : juce::File (message.payload["currentFile"].toString()).getFileNameWithoutExtension());
            else if (message.type == "PLUGIN_LIST" && timeline.size() > 0 && timeline.back() == "END")
                listAfterScan = message;
        }
    };
    const auto scanEnded = [&] { return std::find (timeline.begin(), timeline.end(), "END") != timeline.end(); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (scanTimeoutMs);
    while (! scanEnded() && std::chrono::steady_clock::now() < deadline)
    {
        const auto sentAt = std::chrono::steady_clock::now();
        note (session.exchange ("PING", jsonObject ({})));
        EXPECT_LT (std::chrono::steady_clock::now() - sentAt, std::chrono::seconds (2));
        timeline.push_back ("PONG");
        // Paces the PINGs; a message of the scan cuts the wait short.
        if (auto message = session.client.nextMessage (20))
            note ({ *message });
    }
    ASSERT_TRUE (scanEnded()) << session.backend.logText();

    // A file is examined after the file reported before it: a PING answered
    // between the two reports was answered while it was examined.
    for (const juce::String failing : { "QuorvalenTestCrash", "QuorvalenTestHang" })
    {
        const auto reported = std::find (timeline.begin(), timeline.end(), failing);
        ASSERT_NE (reported, timeline.end()) << failing << " was never reported";
        int answeredMeanwhile = 0;
        for (auto before = reported; before != timeline.begin() && *(before - 1) == "PONG"; --before)
            ++answeredMeanwhile;
        EXPECT_GE (answeredMeanwhile, 1) << "no PING was answered while " << failing << " was examined";
    }

    if (! listAfterScan)
        listAfterScan = session.waitFor ("PLUGIN_LIST", {}, replyTimeoutMs);
    const auto& list = listAfterScan;
    ASSERT_TRUE (list.has_value());
    EXPECT_EQ (listedNames (list->payload),
               (juce::StringArray { "QuorvalenTestGain", "QuorvalenTestInstrument", "QuorvalenTestLatency",
                                    "QuorvalenTestNoEditor" }));
    EXPECT_EQ (blacklistedNames (list->payload), (juce::StringArray { "QuorvalenTestCrash", "QuorvalenTestHang" }));
    EXPECT_FALSE ((bool) list->payload["scanning"]);
    EXPECT_EQ (session.count ("PLUGIN_NOTICE"), 2);
    EXPECT_GE (session.count ("PLUGIN_SCAN_PROGRESS"), allFixtures.size());
    EXPECT_TRUE (session.backend.waitForLog ("scan finished"));

    // A rescan examines nothing again: the known plugins are up to date (no
    // file named), the blacklisted ones skipped well inside a hang's time-out;
    // nobody is told about them twice.
    const auto noticesBefore = session.count ("PLUGIN_NOTICE");
    const auto readBefore = session.received.size();
    const auto rescanFrom = std::chrono::steady_clock::now();
    const auto again = scan (session);
    EXPECT_LT (std::chrono::steady_clock::now() - rescanFrom, std::chrono::seconds (15));
    EXPECT_EQ (listedNames (again), listedNames (list->payload));
    EXPECT_EQ (blacklistedNames (again), blacklistedNames (list->payload));
    EXPECT_EQ (session.count ("PLUGIN_NOTICE"), noticesBefore);
    int examined = 0;
    for (auto i = readBefore; i < session.received.size(); ++i)
        if (const auto& message = session.received[i]; message.type == "PLUGIN_SCAN_PROGRESS" && ! isScanEnd (message))
            examined += effectFixtures.contains (juce::File (message.payload["currentFile"].toString()).getFileNameWithoutExtension());
    EXPECT_EQ (examined, 0);

    // Clearing the blacklist tries those files again: they fail again, and
    // the user hears of it again.
    const auto retried = scan (session, true);
    EXPECT_EQ (blacklistedNames (retried), blacklistedNames (list->payload));
    EXPECT_EQ (session.count ("PLUGIN_NOTICE"), noticesBefore + 2);

    // The catalogue survives a restart: a new backend over the same folders lists it without a scan.
    const auto catalogueFile = session.backend.root().getChildFile ("data").findChildFiles (juce::File::findFiles, true, "known-plugins.xml");
    ASSERT_EQ (catalogueFile.size(), 1);
    const auto saved = catalogueFile[0].loadFileAsString();
    const auto relative = catalogueFile[0].getRelativePathFrom (session.backend.root());
    BackendOptions restart = withFixtures (allFixtures);
    restart.beforeStart = [saved, relative] (const juce::File& root)
    {
        installPluginFixtures (root, allFixtures);
        root.getChildFile (relative).getParentDirectory().createDirectory();
        root.getChildFile (relative).replaceWithText (saved);
    };
    // The saved identifiers name the first backend's links, which stay while it lives.
    Session second (std::move (restart));
    const auto restored = payloadOf (second.exchange ("PLUGIN_LIST_REQUEST", jsonObject ({})), "PLUGIN_LIST");
    EXPECT_EQ (listedNames (restored), listedNames (list->payload));
    EXPECT_EQ (blacklistedNames (restored), blacklistedNames (list->payload));
}


/** The plugin slots of a track as a "PROJECT_STATE" lists them. */
juce::Array<juce::var> slotsIn (const juce::var& state, const juce::String& trackId)
{
    if (const auto* tracks = state["tracks"].getArray())
        for (const auto& track : *tracks)
            if (track["id"].toString() == trackId)
                if (const auto* slots = track["plugins"].getArray())
                    return *slots;
    return {};
}

juce::StringArray slotNames (const juce::var& state, const juce::String& trackId)
{
    juce::StringArray names;
    for (const auto& slot : slotsIn (state, trackId))
        names.add (slot["name"].toString() + (slot["bypassed"] ? " (bypassed)" : ""));
    return names;
}

/** The PLUGIN nodes of a track in a saved project file. */
juce::Array<juce::var> storedSlots (const juce::var& file, const juce::String& trackId)
{
    if (const auto* children = file["project"]["$children"].getArray())
        for (const auto& child : *children)
            if (child["$type"].toString() == "TRACK" && child["id"].toString() == trackId)
            {
                juce::Array<juce::var> slots;
                if (const auto* nodes = child["$children"].getArray())
                    for (const auto& node : *nodes)
                        if (node["$type"].toString() == "PLUGIN")
                            slots.add (node);
                return slots;
            }
    return {};
}

/** Puts a PLUGIN node first among a track's children in a parsed project file. */
void insertStoredSlot (juce::var& file, const juce::String& trackId, const juce::var& slot)
{
    if (auto* children = file["project"]["$children"].getArray())
        for (auto& child : *children)
            if (child["$type"].toString() == "TRACK" && child["id"].toString() == trackId)
                if (auto* nodes = child["$children"].getArray())
                    nodes->insert (0, slot);
}

juce::String noticeText (const std::vector<Message>& messages)
{
    return payloadOf (messages, "PLUGIN_NOTICE")["message"].toString();
}

TEST (PluginsOverBridge, InsertEditsFollowTheRequestsTheirUndoStepsAndAProjectFile)
{
    Session session (withFixtures ({ "QuorvalenTestGain", "QuorvalenTestLatency", "QuorvalenTestInstrument" }));
    const auto list = scan (session);
    const auto gain = identifierOf (list, "QuorvalenTestGain");
    const auto latency = identifierOf (list, "QuorvalenTestLatency");
    ASSERT_TRUE (gain.isNotEmpty() && latency.isNotEmpty()) << juce::JSON::toString (list);
    session.exchange ("TRACK_ADD", jsonObject ({ { "trackId", "t1" }, { "name", "Drums" } }));

    const auto add = [&] (const juce::String& identifier, const juce::String& trackId = "t1")
    { return session.exchange ("TRACK_ADD_PLUGIN", jsonObject ({ { "trackId", trackId }, { "identifier", identifier } })); };
    const auto stateAfter = [] (const std::vector<Message>& sent) { return payloadOf (sent, "PROJECT_STATE"); };

    auto sent = add (gain);
    EXPECT_EQ (slotNames (stateAfter (sent), "t1"), (juce::StringArray { "QuorvalenTestGain" }));
    EXPECT_EQ (payloadOf (sent, "EDIT_UNDO_STATE")["undoLabel"].toString(), "Add plugin");
    const auto gainSlot = slotsIn (stateAfter (sent), "t1")[0]["slotId"].toString();
    sent = add (latency);
    const auto latencySlot = slotsIn (stateAfter (sent), "t1")[1]["slotId"].toString();
    ASSERT_TRUE (gainSlot.isNotEmpty() && latencySlot.isNotEmpty());

    sent = session.exchange ("TRACK_REORDER_PLUGIN", jsonObject ({ { "trackId", "t1" }, { "slotId", latencySlot }, { "index", -3.7 } }));
    EXPECT_EQ (slotNames (stateAfter (sent), "t1"), (juce::StringArray { "QuorvalenTestLatency", "QuorvalenTestGain" }));
    sent = session.exchange ("TRACK_SET_PLUGIN_BYPASS", jsonObject ({ { "trackId", "t1" }, { "slotId", gainSlot }, { "bypassed", true } }));
    const auto applied = payloadOf (sent, "TRACK_PLUGIN_BYPASS_APPLIED");
    EXPECT_EQ (keysOf (applied), (std::vector<std::string> { "trackId", "slotId", "bypassed", "ok" }));
    EXPECT_TRUE ((bool) applied["ok"]);
    sent = session.exchange ("TRACK_REMOVE_PLUGIN", jsonObject ({ { "trackId", "t1" }, { "slotId", latencySlot } }));
    EXPECT_EQ (slotNames (stateAfter (sent), "t1"), (juce::StringArray { "QuorvalenTestGain (bypassed)" }));

    // Each edit is one undo step, and redo brings it back.
    const std::vector<juce::StringArray> history {
        { "QuorvalenTestLatency", "QuorvalenTestGain (bypassed)" },
        { "QuorvalenTestLatency", "QuorvalenTestGain" },
        { "QuorvalenTestGain", "QuorvalenTestLatency" },
        { "QuorvalenTestGain" },
    };
    for (const auto& expected : history)
        EXPECT_EQ (slotNames (stateAfter (session.exchange ("EDIT_UNDO", jsonObject ({}))), "t1"), expected);
    for (int i = (int) history.size() - 2; i >= 0; --i)
        EXPECT_EQ (slotNames (stateAfter (session.exchange ("EDIT_REDO", jsonObject ({}))), "t1"), history[(size_t) i]);
    EXPECT_EQ (slotNames (stateAfter (session.exchange ("EDIT_REDO", jsonObject ({}))), "t1"),
               (juce::StringArray { "QuorvalenTestGain (bypassed)" }));

    // Refusals: each told, nothing added.
    struct Refusal
    {
        juce::String trackId, identifier, notice;
    };
    const Refusal refusals[] = {
        { "t1", identifierOf (list, "QuorvalenTestInstrument"),
          "QuorvalenTestInstrument is an instrument, and Quorvalen currently hosts effect plugins only." },
        { "t1", "/nowhere/Gone.vst3", "That plugin is no longer installed. Rescan and try again." },
        { "no-such-track", gain, "That track no longer exists, so the plugin was not added." },
        { "no-such-track", "/nowhere/Gone.vst3", "That plugin is no longer installed. Rescan and try again." },
    };
    for (const auto& refusal : refusals)
    {
        sent = add (refusal.identifier, refusal.trackId);
        EXPECT_EQ (typesOf (sent), (Types { "PLUGIN_NOTICE", "EDIT_UNDO_STATE" })) << refusal.notice;
        EXPECT_EQ (noticeText (sent), refusal.notice);
        EXPECT_EQ (payloadOf (sent, "PLUGIN_NOTICE")["severity"].toString(), "error");
    }
    sent = session.exchange ("TRACK_OPEN_PLUGIN_EDITOR", jsonObject ({ { "trackId", "t1" }, { "slotId", "no-such-slot" } }));
    EXPECT_EQ (noticeText (sent), "That plugin is not loaded, so its controls cannot be opened.");

    // Saved and loaded: the slot comes back with the state the file gives it,
    // and a plugin that has gone keeps its slot and its settings.
    const auto file = session.backend.root().getChildFile ("projects/Plugins.json");
    file.getParentDirectory().createDirectory();
    session.exchange ("PROJECT_SAVE_AS", jsonObject ({ { "filePath", file.getFullPathName() } }));
    auto saved = juce::JSON::parse (file);
    const auto savedSlots = storedSlots (saved, "t1");
    ASSERT_EQ (savedSlots.size(), 1) << file.loadFileAsString();
    ASSERT_TRUE (savedSlots[0]["state"].toString().isNotEmpty()) << "an empty state decodes to the same default gain";
    InProcessGain gainHost;
    EXPECT_NEAR (gainHost.gainOf (savedSlots[0]["state"].toString()), gainHost.gainOf (gainHost.stateText (0.5f)), 1.0e-6)
        << "the live plugin's state, its gain untouched, is captured on save";

    // The file's state reaches the plugin: the next save reads it back from the live instance.
    const auto quieter = gainHost.stateText (0.25f);
    ASSERT_NEAR (gainHost.gainOf (quieter), 0.25f, 1.0e-6);
    if (auto* children = saved["project"]["$children"].getArray())
        for (auto& child : *children)
            if (auto* nodes = child["$children"].getArray())
                for (auto& node : *nodes)
                    if (node["$type"].toString() == "PLUGIN")
                        node.getDynamicObject()->setProperty ("state", quieter);
    const auto goneState = juce::MemoryBlock ("kept setting", 12).toBase64Encoding();
    auto* gone = new juce::DynamicObject();
    gone->setProperty ("$type", "PLUGIN");
    gone->setProperty ("id", "gone-slot");
    gone->setProperty ("identifier", "/nowhere/Gone.vst3");
    gone->setProperty ("name", "Gone Reverb");
    gone->setProperty ("state", goneState);
    insertStoredSlot (saved, "t1", juce::var (gone));
    ASSERT_TRUE (file.replaceWithText (juce::JSON::toString (saved)));
    sent = session.exchange ("PROJECT_LOAD", jsonObject ({ { "filePath", file.getFullPathName() } }));
    EXPECT_EQ (noticeText (sent),
               "Gone Reverb is not installed on this computer, so that insert plays unprocessed. Its settings are kept, "
               "and return if you install it again.");
    const auto loadedSlots = slotsIn (stateAfter (sent), "t1");
    ASSERT_EQ (loadedSlots.size(), 2);
    EXPECT_TRUE ((bool) loadedSlots[0]["unresolved"]);
    EXPECT_FALSE (loadedSlots[1].hasProperty ("unresolved"));
    EXPECT_TRUE ((bool) loadedSlots[1]["bypassed"]);

    session.exchange ("PROJECT_SAVE", jsonObject ({}));
    saved = juce::JSON::parse (file);
    const auto resaved = storedSlots (saved, "t1");
    ASSERT_EQ (resaved.size(), 2);
    EXPECT_EQ (resaved[0]["state"].toString(), goneState);
    EXPECT_NEAR (gainHost.gainOf (resaved[1]["state"].toString()), 0.25f, 1.0e-6);
}

TEST (PluginsOverBridge, ALinkLoopInThePluginFolderEndsTheScanAndTheNextScanRuns)
{
    BackendOptions options;
    options.beforeStart = [] (const juce::File& root)
    {
        installPluginFixtures (root, { "QuorvalenTestGain" });
        // Links back up the tree, twice per level: a walk that follows them
        // blindly takes 2^n paths to depth n and never ends.
        const auto vendor = root.getChildFile ("home/.vst3/vendor/effects");
        vendor.createDirectory();
        for (const auto* link : { "up", "upAgain" })
            ::symlink ("../..", vendor.getChildFile (link).getFullPathName().toRawUTF8());
        ::symlink (".", vendor.getChildFile ("here").getFullPathName().toRawUTF8());
    };
    Session session (std::move (options));

    for (int pass = 1; pass <= 2; ++pass)
    {
        const auto start = std::chrono::steady_clock::now();
        const auto started = session.exchange ("PLUGIN_SCAN", jsonObject ({}));
        ASSERT_TRUE ((bool) payloadOf (started, "PLUGIN_LIST")["scanning"]) << "pass " << pass << " was not started";
        ASSERT_TRUE (session.waitFor ("PLUGIN_SCAN_PROGRESS", isScanEnd, 60000).has_value())
            << "pass " << pass << " never ended\n" << session.backend.logText();
        const auto list = session.waitFor ("PLUGIN_LIST", {}, replyTimeoutMs);
        ASSERT_TRUE (list.has_value());
        EXPECT_EQ (listedNames (list->payload), juce::StringArray { "QuorvalenTestGain" });
        std::cout << "[ figures  ] PLUGIN_SCAN pass " << pass << " over a plugin folder with three link loops: "
                  << std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count()
                  << " ms\n";
    }
    EXPECT_TRUE (session.backend.waitForLog ("found 1 plugin file(s) in 3 folder(s)")) << session.backend.logText();
}

TEST (PluginsOverBridge, AnEditorRequestWithoutADisplaySaysSo)
{
    BackendOptions options = withFixtures ({ "QuorvalenTestGain" });
    options.environment["DISPLAY"] = ":65000";  // no server there
    Session session (std::move (options));
    const auto gain = identifierOf (scan (session), "QuorvalenTestGain");
    ASSERT_TRUE (gain.isNotEmpty());
    session.exchange ("TRACK_ADD", jsonObject ({ { "trackId", "t1" }, { "name", "Keys" } }));
    const auto added = session.exchange ("TRACK_ADD_PLUGIN", jsonObject ({ { "trackId", "t1" }, { "identifier", gain } }));
    const auto slots = slotsIn (payloadOf (added, "PROJECT_STATE"), "t1");
    ASSERT_EQ (slots.size(), 1);

    const auto sent = session.exchange ("TRACK_OPEN_PLUGIN_EDITOR",
                                        jsonObject ({ { "trackId", "t1" }, { "slotId", slots[0]["slotId"].toString() } }));
    EXPECT_EQ (noticeText (sent), "No display is available, so the plugin's controls cannot be opened.");
    EXPECT_EQ (payloadOf (sent, "PLUGIN_NOTICE")["severity"].toString(), "error");
}

} // namespace
} // namespace quorvalen::test
