// A plugin that takes the backend down, against the real executable: a
// scanned bundle whose module was replaced by one that crashes its host (a
// broken update). The request that loads it kills the backend, yet the
// unsaved edits are in the autosave, the next start sets the plugin aside and
// says so, a project naming it opens with the insert unresolved and its
// settings kept, and a rescan examines a bundle whose module changed.
#include "support/BackendProcess.h"
#include "support/BridgeExchange.h"
#include "support/Json.h"
#include "support/ParamNames.h"
#include "support/PluginFixtures.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace quorvalen::test
{
namespace
{
using Message = WsTestClient::Message;
constexpr int replyTimeoutMs = 20000;
constexpr int scanTimeoutMs = 120000;
constexpr int crashTimeoutMs = 60000;
const juce::String gainName ("QuorvalenTestGain");

/** The gain fixture copied (not linked: its module gets replaced) into the
    private ~/.vst3 of the world at `root`. */
juce::File installGainCopy (const juce::File& root)
{
    const auto bundle = root.getChildFile ("home/.vst3").getChildFile (gainName + ".vst3");
    bundle.getParentDirectory().createDirectory();
    EXPECT_TRUE (pluginFixture (gainName).copyDirectoryTo (bundle));
    return bundle;
}

/** Waits until a file written now gets a status-change time after `moment`:
    the file system's clock is coarser than the one the scan stamps its
    examination with. */
bool waitForFileClockPast (const juce::File& folder, juce::Time moment)
{
    const auto probe = folder.getChildFile ("clock-probe");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    while (std::chrono::steady_clock::now() < deadline)
    {
        probe.replaceWithText ("tick");
        struct stat info {};
        if (::stat (probe.getFullPathName().toRawUTF8(), &info) == 0
            && (juce::int64) info.st_ctim.tv_sec * 1000 + info.st_ctim.tv_nsec / 1000000 > moment.toMilliseconds())
            return probe.deleteFile();
        std::this_thread::yield();
    }
    return false;
}

/** A broken update: the crashing fixture's module moved in over the bundle's
    own, as an installer replaces a file. Only the module's folder changes. */
void replaceModuleWithCrashingOne (const juce::File& bundle, juce::Time examined)
{
    const auto module = bundle.getChildFile ("Contents/x86_64-linux/" + gainName + ".so");
    ASSERT_TRUE (module.existsAsFile());
    ASSERT_TRUE (waitForFileClockPast (bundle.getParentDirectory(), examined));
    const auto incoming = module.getSiblingFile ("incoming.so");
    ASSERT_TRUE (pluginFixture ("QuorvalenTestCrash").getChildFile ("Contents/x86_64-linux/QuorvalenTestCrash.so").copyFileTo (incoming));
    ASSERT_EQ (::rename (incoming.getFullPathName().toRawUTF8(), module.getFullPathName().toRawUTF8()), 0);
}

/** One authenticated client of a backend, keeping every message it read. */
class Client
{
public:
    explicit Client (BackendProcess& backendToUse) : backend (backendToUse)
    {
        EXPECT_TRUE (backend.waitUntilRunning());
        EXPECT_TRUE (client.connect (backend.port()));
        client.send ("AUTH", jsonObject ({ { "token", "test-token" } }));
        // The initial state and any start-up notice come right after READY.
        received = exchange ("PING", jsonObject ({}));
    }

    std::vector<Message> exchange (const juce::String& type, const juce::var& payload)
    {
        auto sent = exchangeUntilPong (client, type, payload, ++fence, replyTimeoutMs,
                                       [] (const Message& m) { return m.type != "PONG"; });
        EXPECT_TRUE (sent.has_value()) << "no answer to " << type << "\n" << backend.logText();
        return sent.value_or (std::vector<Message>());
    }

    std::optional<Message> waitFor (const juce::String& type, const std::function<bool (const Message&)>& accept,
                                    int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
        while (std::chrono::steady_clock::now() < deadline)
        {
            auto message = client.nextMessage (replyTimeoutMs);
            if (! message)
                break;
            received.push_back (*message);
            if (message->type == type && (! accept || accept (*message)))
                return message;
        }
        return std::nullopt;
    }

    /** Scans; the "PLUGIN_LIST" sent at the scan's end, and what came before it. */
    juce::var scan (bool clearBlacklist = false)
    {
        const auto started = exchange ("PLUGIN_SCAN", jsonObject ({ { "clearBlacklist", clearBlacklist } }));
        received.insert (received.end(), started.begin(), started.end());
        EXPECT_TRUE (waitFor ("PLUGIN_SCAN_PROGRESS", [] (const Message& m) { return (bool) m.payload["finished"]; },
                              scanTimeoutMs).has_value())
            << backend.logText();
        const auto list = waitFor ("PLUGIN_LIST", {}, replyTimeoutMs);
        EXPECT_TRUE (list.has_value());
        return list ? list->payload : juce::var();
    }

    BackendProcess& backend;
    WsTestClient client;
    std::vector<Message> received;
    int fence = 0;
};

juce::var payloadOf (const std::vector<Message>& messages, const juce::String& type)
{
    for (const auto& message : messages)
        if (message.type == type)
            return message.payload;
    return {};
}

juce::StringArray noticesIn (const std::vector<Message>& messages)
{
    juce::StringArray notices;
    for (const auto& message : messages)
        if (message.type == "PLUGIN_NOTICE")
            notices.add (message.payload["message"].toString());
    return notices;
}

juce::String identifierOf (const juce::var& list, const juce::String& name)
{
    if (const auto* plugins = list["plugins"].getArray())
        for (const auto& plugin : *plugins)
            if (plugin["name"].toString() == name)
                return plugin["identifier"].toString();
    return {};
}

juce::StringArray blacklistIn (const juce::var& list)
{
    juce::StringArray files;
    if (const auto* blacklisted = list["blacklisted"].getArray())
        for (const auto& file : *blacklisted)
            files.add (file.toString());
    return files;
}

/** When the scan examined the plugin, as the catalogue file keeps it. */
juce::Time examinationTime (const juce::File& root)
{
    const auto catalogue = root.getChildFile ("data/Quorvalen/plugins/known-plugins.xml");
    if (auto xml = juce::parseXML (catalogue))
        for (auto* plugin : xml->getChildWithTagNameIterator ("PLUGIN"))
            if (plugin->getStringAttribute ("name") == gainName)
                return juce::Time (plugin->getStringAttribute ("infoUpdateTime").getHexValue64());
    ADD_FAILURE() << "no examination of " << gainName << " in " << catalogue.getFullPathName();
    return juce::Time::getCurrentTime();
}

/** The track ids of a parsed project file. */
juce::StringArray trackIdsIn (const juce::var& file)
{
    juce::StringArray ids;
    if (const auto* children = file["project"]["$children"].getArray())
        for (const auto& child : *children)
            if (child["$type"].toString() == "TRACK")
                ids.add (child["id"].toString());
    return ids;
}

/** The PLUGIN nodes of a track in a parsed project file. */
juce::Array<juce::var> storedSlots (const juce::var& file, const juce::String& trackId)
{
    juce::Array<juce::var> slots;
    if (const auto* children = file["project"]["$children"].getArray())
        for (const auto& child : *children)
            if (child["$type"].toString() == "TRACK" && child["id"].toString() == trackId)
                if (const auto* nodes = child["$children"].getArray())
                    for (const auto& node : *nodes)
                        if (node["$type"].toString() == "PLUGIN")
                            slots.add (node);
    return slots;
}

/** Gives a track of a saved project file a slot of the plugin with a state of its own. */
void addStoredSlot (const juce::File& file, const juce::String& trackId, const juce::String& identifier,
                    const juce::String& state)
{
    auto parsed = juce::JSON::parse (file);
    auto* slot = new juce::DynamicObject();
    slot->setProperty ("$type", "PLUGIN");
    slot->setProperty ("id", "saved-slot");
    slot->setProperty ("identifier", identifier);
    slot->setProperty ("format", "VST3");
    slot->setProperty ("name", gainName);
    slot->setProperty ("state", state);
    if (auto* children = parsed["project"]["$children"].getArray())
        for (auto& child : *children)
            if (child["$type"].toString() == "TRACK" && child["id"].toString() == trackId)
            {
                if (! child.hasProperty ("$children"))
                    child.getDynamicObject()->setProperty ("$children", juce::Array<juce::var>());
                child["$children"].getArray()->add (juce::var (slot));
            }
    ASSERT_TRUE (file.replaceWithText (juce::JSON::toString (parsed)));
}

juce::Array<juce::var> slotsIn (const juce::var& state, const juce::String& trackId)
{
    if (const auto* tracks = state["tracks"].getArray())
        for (const auto& track : *tracks)
            if (track["id"].toString() == trackId)
                if (const auto* slots = track["plugins"].getArray())
                    return *slots;
    return {};
}

/** How the backend comes to load the broken plugin. */
enum class Load
{
    addRequest,   // "TRACK_ADD_PLUGIN", with edits not saved yet
    projectLoad,  // "PROJECT_LOAD" of a project that uses it
};

struct CrashCase
{
    const char* name;
    Load load;
};

class PluginCrashRecoveryOverBridge : public testing::TestWithParam<CrashCase> {};

TEST_P (PluginCrashRecoveryOverBridge, KeepsTheEditsSetsThePluginAsideAndOpensItsProjectsUnresolved)
{
    juce::File bundle;
    BackendOptions options;
    options.beforeStart = [&bundle] (const juce::File& root) { bundle = installGainCopy (root); };
    BackendProcess first (options);
    const auto root = first.root();
    Client before (first);
    const auto gain = identifierOf (before.scan(), gainName);
    ASSERT_TRUE (gain.isNotEmpty()) << first.logText();

    // A project that uses the plugin, with settings only the file holds.
    const auto song = root.getChildFile ("projects/Song.json");
    const auto autosave = root.getChildFile ("autosaves/Song.autosave.json");
    song.getParentDirectory().createDirectory();
    autosave.getParentDirectory().createDirectory();
    before.exchange ("TRACK_ADD", jsonObject ({ { "trackId", "t1" }, { "name", "Drums" } }));
    before.exchange ("PROJECT_SAVE_AS", jsonObject ({ { "filePath", song.getFullPathName() } }));
    const auto keptState = juce::MemoryBlock ("settings the plugin never saw", 29).toBase64Encoding();
    addStoredSlot (song, "t1", gain, keptState);

    replaceModuleWithCrashingOne (bundle, examinationTime (root));

    if (GetParam().load == Load::addRequest)
    {
        // One edit in the frontend's autosave, one made after it.
        before.exchange ("TRACK_ADD", jsonObject ({ { "trackId", "t2" }, { "name", "Bass" } }));
        const auto autosaved = before.exchange ("PROJECT_AUTOSAVE", jsonObject ({ { "filePath", autosave.getFullPathName() },
                                                                                  { "viewScrollX", 0 },
                                                                                  { "viewPxPerSecond", 100 } }));
        ASSERT_TRUE ((bool) payloadOf (autosaved, "PROJECT_AUTOSAVED")["ok"]);
        before.exchange ("TRACK_ADD", jsonObject ({ { "trackId", "t3" }, { "name", "Keys" } }));
        before.client.send ("TRACK_ADD_PLUGIN", jsonObject ({ { "trackId", "t1" }, { "identifier", gain } }));
    }
    else
    {
        before.client.send ("PROJECT_LOAD", jsonObject ({ { "filePath", song.getFullPathName() } }));
    }
    const auto status = first.waitForExit (crashTimeoutMs);
    ASSERT_TRUE (status.has_value()) << "the broken plugin did not take the backend down\n" << first.logText();
    EXPECT_NE (*status, 0);

    if (GetParam().load == Load::addRequest)
    {
        // The edits made after the frontend's last autosave are in it.
        EXPECT_EQ (trackIdsIn (juce::JSON::parse (autosave)), (juce::StringArray { "t1", "t2", "t3" }))
            << autosave.loadFileAsString() << "\n" << first.logText();
    }

    // The next start, in the same home and data folders.
    BackendOptions again;
    for (const auto* folder : { "home", "config", "cache", "data" })
    {
        const auto variable = juce::String (folder) == "home" ? "HOME" : "XDG_" + juce::String (folder).toUpperCase() + "_HOME";
        again.environment[variable.toStdString()] = root.getChildFile (folder).getFullPathName().toStdString();
    }
    BackendProcess second (again);
    Client after (second);
    const auto startNotices = noticesIn (after.received);
    ASSERT_EQ (startNotices.size(), 1) << second.logText();
    EXPECT_TRUE (startNotices[0].startsWith (gainName + " was running when Quorvalen stopped unexpectedly"))
        << startNotices[0];
    EXPECT_EQ (payloadOf (after.received, "PLUGIN_NOTICE")["severity"].toString(), "error");

    const auto list = payloadOf (after.exchange ("PLUGIN_LIST_REQUEST", jsonObject ({})), "PLUGIN_LIST");
    EXPECT_TRUE (identifierOf (list, gainName).isEmpty());
    EXPECT_EQ (blacklistIn (list), juce::StringArray (gain));

    // The project opens, its insert unresolved, and is told why.
    const auto loaded = after.exchange ("PROJECT_LOAD", jsonObject ({ { "filePath", song.getFullPathName() } }));
    const auto slots = slotsIn (payloadOf (loaded, "PROJECT_STATE"), "t1");
    ASSERT_EQ (slots.size(), 1) << second.logText();
    EXPECT_TRUE ((bool) slots[0]["unresolved"]);
    ASSERT_EQ (noticesIn (loaded).size(), 1);
    EXPECT_TRUE (noticesIn (loaded)[0].startsWith (gainName + " is set aside after stopping Quorvalen"))
        << noticesIn (loaded)[0];

    // Its settings go back to the file as they came.
    after.exchange ("PROJECT_SAVE", jsonObject ({}));
    const auto resaved = storedSlots (juce::JSON::parse (song), "t1");
    ASSERT_EQ (resaved.size(), 1) << song.loadFileAsString();
    EXPECT_EQ (resaved[0]["identifier"].toString(), gain);
    EXPECT_EQ (resaved[0]["state"].toString(), keptState);

    EXPECT_EQ (second.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P (Loads, PluginCrashRecoveryOverBridge,
                          testing::Values (CrashCase { "TrackAddPlugin", Load::addRequest },
                                           CrashCase { "ProjectLoad", Load::projectLoad }),
                          rowName);

TEST (PluginRescanOverBridge, ExaminesAgainABundleWhoseModuleWasReplaced)
{
    juce::File bundle;
    BackendOptions options;
    options.beforeStart = [&bundle] (const juce::File& root) { bundle = installGainCopy (root); };
    BackendProcess backend (options);
    Client client (backend);
    const auto gain = identifierOf (client.scan(), gainName);
    ASSERT_TRUE (gain.isNotEmpty()) << backend.logText();

    replaceModuleWithCrashingOne (bundle, examinationTime (backend.root()));
    const auto from = client.received.size();
    const auto list = client.scan();

    // The worker examined it and went down on it: the plugin is gone from the
    // list, blacklisted, and the user told, while the backend goes on.
    EXPECT_TRUE (identifierOf (list, gainName).isEmpty()) << juce::JSON::toString (list);
    EXPECT_EQ (blacklistIn (list), juce::StringArray (gain));
    const std::vector<Message> rescan (client.received.begin() + (long) from, client.received.end());
    ASSERT_EQ (noticesIn (rescan).size(), 1);
    EXPECT_TRUE (noticesIn (rescan)[0].startsWith (gainName + " could not be scanned")) << noticesIn (rescan)[0];
    EXPECT_EQ (backend.stop(), 0);
}

} // namespace
} // namespace quorvalen::test
