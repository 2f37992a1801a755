// Importing another project's stem as the frontend does it: requests from a
// WebSocket client to the real executable, and the replies in their order.
#include "project/ProjectFile.h"
#include "project/ProjectState.h"
#include "support/BackendProcess.h"
#include "support/BridgeExchange.h"
#include "support/Json.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>

namespace quorvalen::test
{
namespace
{
using Message = WsTestClient::Message;
// The longest wait for one reply; a passing run goes on as soon as the message arrives.
constexpr int replyTimeoutMs = 20000;

/** Sends the request and returns the project's and history's messages up to
    the answer of a PING sent right after it. */
std::vector<Message> exchange (WsTestClient& client, const juce::String& type, const juce::var& payload, int fence)
{
    // The fence is the id of the PING that closes the exchange. Messages the filter turns down,
    // such as audio device news, are left out of the result.
    auto sent = exchangeUntilPong (client, type, payload, fence, replyTimeoutMs, isProjectOrHistoryMessage);
    EXPECT_TRUE (sent.has_value()) << "no answer to " << type;
    return sent.value_or (std::vector<Message>());
}

TEST (ProjectImportOverBridge, AnImportedStemArrivesInTheStateThenTheResultThenTheHistoryOnceCopied)
{
    BackendProcess backend;
    ASSERT_TRUE (backend.waitUntilRunning());
    WsTestClient client;
    ASSERT_TRUE (client.connect (backend.port()));
    client.send ("AUTH", jsonObject ({ { "token", "test-token" } }));
    ASSERT_TRUE (client.waitFor ("READY", replyTimeoutMs).has_value());

    const auto projects = backend.root().getChildFile ("projects");
    const auto song = projects.getChildFile ("Song.json");
    const auto sourceFolder = projects.getChildFile ("other");
    const auto stem = sourceFolder.getChildFile ("stems/run/vocals.wav");
    // Also creates the missing parents, among them the projects folder that Song.json is saved
    // into.
    ASSERT_TRUE (stem.getParentDirectory().createDirectory());
    ASSERT_TRUE (stem.replaceWithText ("vocals"));
    const auto sourceFile = sourceFolder.getChildFile ("Other.json");
    {
        // The source project is written with the application's own saveProjectFile, so the backend
        // reads a genuine project file.
        ProjectState source;
        LibraryItemRecord record;
        record.itemId = "stem-1";
        record.filePath = stem.getFullPathName();
        record.fileName = "vocals.wav";
        record.durationMs = 1000.0;
        record.sampleRateHz = 48000;
        record.channelCount = 2;
        record.kind = "stem";
        record.displayName = "Vocals";
        source.upsertLibraryItem (record);
        ASSERT_TRUE (saveProjectFile (sourceFile, source).wasOk());
    }
    // Gives the open project a path, which decides where the imported stem is placed. Waiting for
    // the PONG also takes this save's messages off the queue, so they cannot mix with the
    // import's.
    exchange (client, "PROJECT_SAVE_AS", jsonObject ({ { "filePath", song.getFullPathName() } }), 1);

    // The request is answered by the dispatcher's history message at once;
    // the import's own messages follow once its files are in place.
    client.send ("PROJECT_IMPORT_ASSETS", jsonObject ({ { "sourceProjectPath", sourceFile.getFullPathName() },
                                                        { "libraryItemIds", juce::Array<juce::var> { "stem-1" } } }));
    // A PING fence would not do here: its PONG may come before the files are copied. The loop
    // reads on until a history message directly follows PROJECT_IMPORT_COMPLETED, or until no
    // message comes in time.
    std::vector<Message> sent;
    while (auto message = client.nextMessage (replyTimeoutMs))
    {
        if (! isProjectOrHistoryMessage (*message))
            continue;
        sent.push_back (*message);
        // The size check keeps the index valid for the first message, which is itself an
        // EDIT_UNDO_STATE and has none before it.
        if (message->type == "EDIT_UNDO_STATE" && sent.size() > 1 && sent[sent.size() - 2].type == "PROJECT_IMPORT_COMPLETED")
            break;
    }
    ASSERT_EQ (typesOf (sent), (std::vector<std::string> { "EDIT_UNDO_STATE", "PROJECT_DIRTY", "PROJECT_STATE",
                                                            "PROJECT_IMPORT_COMPLETED", "EDIT_UNDO_STATE" }))
        << backend.logText();
    // Drops the dispatcher's immediate answer, leaving dirty, state, result and history at indices
    // 0 to 3.
    sent.erase (sent.begin());

    const auto state = sent[1].payload;
    // The import adds to the open project; "reset" comes with a state that replaces it, as after
    // PROJECT_NEW.
    EXPECT_FALSE (state.hasProperty ("reset"));
    const auto* library = state["library"].getArray();
    ASSERT_NE (library, nullptr);
    ASSERT_EQ (library->size(), 1);
    const auto item = library->getReference (0);
    const auto id = item["id"].toString();
    // The item gets a new 32-character id instead of keeping "stem-1", and that id also names its
    // folder.
    EXPECT_EQ (id.length(), 32);
    // The source's "run" folder is not carried over: the copy is stems/import-<id>/vocals.wav
    // beside Song.json.
    const auto placed = projects.getChildFile ("stems").getChildFile ("import-" + id).getChildFile ("vocals.wav");
    EXPECT_EQ (item["filePath"].toString(), placed.getFullPathName());
    EXPECT_EQ (item["kind"].toString(), "stem");
    EXPECT_EQ (placed.loadFileAsString(), "vocals");

    EXPECT_EQ (keysOf (sent[2].payload), (std::vector<std::string> { "ok", "sourceProjectPath" }));
    EXPECT_TRUE ((bool) sent[2].payload["ok"]);
    EXPECT_EQ (sent[2].payload["sourceProjectPath"].toString(), sourceFile.getFullPathName());
    EXPECT_EQ (sent[3].payload["undoLabel"].toString(), "Import project assets");

    EXPECT_EQ (backend.stop(), 0);
}

} // namespace
} // namespace quorvalen::test
