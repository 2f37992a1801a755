// The real executable with its file descriptors used up: its limit is lowered
// from outside (prlimit) and clients connect until the next one is not let
// in. New clients are then refused at once, with EMFILE in the log, the
// clients already in are still served, a save still completes, and a clip
// whose file cannot be opened says why.
#include "support/AudioFixtures.h"
#include "support/BackendProcess.h"
#include "support/BridgeExchange.h"
#include "support/DescriptorLimit.h"
#include "support/Json.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace quorvalen::test
{
namespace
{
using Message = WsTestClient::Message;
constexpr int replyTimeoutMs = 20000;
constexpr int analysisTimeoutMs = 60000;
// How many descriptors the backend may still open once its limit is lowered:
// two clients' worth. The bridge's I/O lanes take clients in turn, so the
// second is the first one of a lane that has served none yet, and it takes
// the last descriptor.
constexpr int slackDescriptors = 2;
constexpr int maxClientsToRunOut = 64;

class BackendOutOfDescriptors : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (backend.waitUntilRunning());
        client = connectAndAuthenticate();
        ASSERT_NE (client, nullptr);
        ASSERT_EQ (::prlimit (backend.pid(), RLIMIT_NOFILE, nullptr, &originalLimit), 0);
        walkTheRoadsOnce();
    }

    void TearDown() override
    {
        // Closing the clients and shutting down are not under test: the
        // backend gets its descriptors back first.
        ::prlimit (backend.pid(), RLIMIT_NOFILE, &originalLimit, nullptr);
        others.clear();
        EXPECT_EQ (backend.stop(), 0) << backend.stderrText();
    }

    /** Everything the tests do while the backend is out of descriptors, done
        once with descriptors to spare. UBSan checks an object's dynamic type
        by probing memory with a pipe the first time it meets a pair of types;
        with no descriptor left the probe fails and it reports a sound object
        as having an "invalid vptr", which ends the process in this build.
        Afterwards the pairs these roads meet are known to it. */
    void walkTheRoadsOnce()
    {
        const auto media = backend.root().getChildFile ("media");
        ASSERT_TRUE (media.createDirectory());
        juce::AudioBuffer<float> tone (1, 4800);
        for (int i = 0; i < tone.getNumSamples(); ++i)
            tone.setSample (0, i, 0.5f * std::sin ((float) i * 0.05f));
        writeWav (media.getChildFile ("tone.wav"), tone, 48000.0);
        ASSERT_TRUE (media.getChildFile ("text.wav").replaceWithText ("not audio"));

        for (const auto* itemId : { "tone", "text" })
        {
            const auto file = media.getChildFile (juce::String (itemId) + ".wav");
            client->send ("LIBRARY_ADD", jsonObject ({ { "itemId", itemId }, { "filePath", file.getFullPathName() },
                                                        { "fileName", file.getFileName() } }));
            ASSERT_TRUE (nextOf ("LIBRARY_ITEM_ANALYSIS", analysisTimeoutMs, itemId));  // its reads are over
        }

        ASSERT_TRUE (payloadOf (exchange ("CLIP_ADD", clipAdd ("c1", "tone")), "CLIP_ADDED").isObject());
        ASSERT_TRUE (payloadOf (exchange ("CLIP_ADD", clipAdd ("c2", "text")), "CLIP_ADD_FAILED").isObject());
        for (int save = 0; save < 2; ++save)  // the first one also moves the unsaved project's folder
            ASSERT_TRUE ((bool) payloadOf (exchange ("PROJECT_SAVE_AS", saveAs()), "PROJECT_SAVED")["ok"]);

        auto passing = connectAndAuthenticate();
        ASSERT_NE (passing, nullptr);
        passing.reset();
        ASSERT_TRUE (backend.waitForLog ("client disconnected"));
    }

    std::unique_ptr<WsTestClient> connectAndAuthenticate()
    {
        auto connected = std::make_unique<WsTestClient>();
        if (! connected->connect (backend.port(), {}, WsTestClient::Reading::immediately, replyTimeoutMs))
            return nullptr;
        connected->send ("AUTH", jsonObject ({ { "token", "test-token" } }));
        if (! connected->waitFor ("ENGINE_AUDIO_STATUS", replyTimeoutMs))  // the end of the initial push
            return nullptr;
        connected->send ("PING", jsonObject ({ { "id", 1 } }));
        if (! connected->waitFor ("PONG", replyTimeoutMs))
            return nullptr;
        return connected;
    }

    /** Lowers the backend's limit to leave slackDescriptors free, then
        connects clients until one is not let in; how long that one waited. */
    std::chrono::milliseconds runOutOfDescriptors()
    {
        const rlimit lowered { limitLeavingFree (backend.pid(), slackDescriptors), originalLimit.rlim_max };
        EXPECT_EQ (::prlimit (backend.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
        return connectUntilRefused();
    }

    /** Connects clients until one is not let in; how long that one waited.
        Called again right before a step that must find no descriptor free:
        one the backend closed after the last refusal (a file or socket its
        work in progress still held then, which a busy machine keeps open
        longer) would otherwise be free for that step. */
    std::chrono::milliseconds connectUntilRefused()
    {
        while ((int) others.size() < maxClientsToRunOut)
        {
            const auto start = std::chrono::steady_clock::now();
            auto next = connectAndAuthenticate();
            if (next == nullptr)
                return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start);
            others.push_back (std::move (next));
        }
        ADD_FAILURE() << "still letting clients in after " << maxClientsToRunOut;
        return {};
    }

    std::optional<Message> nextOf (const juce::String& type, int timeoutMs, const juce::String& itemId)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (juce::Time::getMillisecondCounter() < deadline)
        {
            const auto message = client->nextMessage ((int) (deadline - juce::Time::getMillisecondCounter()));
            if (message && message->type == type && message->payload["itemId"].toString() == itemId)
                return message;
        }
        return std::nullopt;
    }

    std::vector<Message> exchange (const juce::String& type, const juce::var& payload)
    {
        auto sent = exchangeUntilPong (*client, type, payload, ++fence, replyTimeoutMs, [] (const Message&) { return true; });
        EXPECT_TRUE (sent.has_value()) << "no answer to " << type;
        return sent.value_or (std::vector<Message>());
    }

    static juce::var payloadOf (const std::vector<Message>& messages, const juce::String& type)
    {
        for (const auto& message : messages)
            if (message.type == type)
                return message.payload;
        return {};
    }

    static juce::var clipAdd (const char* clipId, const char* itemId)
    {
        return jsonObject ({ { "trackId", "t1" }, { "clipId", clipId }, { "libraryItemId", itemId },
                             { "positionMs", 0.0 }, { "requestWaveform", false } });
    }

    juce::var saveAs() const
    {
        return jsonObject ({ { "filePath", backend.root().getChildFile ("saved.qvp").getFullPathName() } });
    }

    BackendProcess backend;
    std::unique_ptr<WsTestClient> client;
    std::vector<std::unique_ptr<WsTestClient>> others;
    rlimit originalLimit {};
    int fence = 1000;
};

TEST_F (BackendOutOfDescriptors, RefusesANewClientAtOnceSaysEmfileAndLetsOneInOnceASlotIsFree)
{
    // Refused, not left waiting for an answer until its own time-out.
    EXPECT_LT (runOutOfDescriptors(), std::chrono::milliseconds (replyTimeoutMs / 2));
    ASSERT_FALSE (others.empty());
    EXPECT_TRUE (backend.waitForLog ("accept failed: EMFILE"));

    // The clients already in are still served.
    client->send ("PING", jsonObject ({ { "id", 7 } }));
    EXPECT_TRUE (client->waitFor ("PONG", replyTimeoutMs).has_value());

    // Once a client has gone, the next one is let in (those that come
    // before the backend has seen it go are refused).
    others.pop_back();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (replyTimeoutMs);
    std::unique_ptr<WsTestClient> admitted;
    while (admitted == nullptr && std::chrono::steady_clock::now() < deadline)
        admitted = connectAndAuthenticate();
    EXPECT_NE (admitted, nullptr);
}

TEST_F (BackendOutOfDescriptors, SavesTheProjectAndAClipWhoseFileCannotBeOpenedSaysEmfile)
{
    runOutOfDescriptors();
    ASSERT_FALSE (others.empty());

    const auto saved = payloadOf (exchange ("PROJECT_SAVE_AS", saveAs()), "PROJECT_SAVED");
    EXPECT_TRUE ((bool) saved["ok"]) << juce::JSON::toString (saved);

    // A descriptor the backend's work in progress frees between the last
    // refusal and the add lets the clip open, rightly: then the next clip
    // tries again, with the slots taken once more.
    juce::var failed;
    for (int attempt = 0; attempt < 5 && ! failed.isObject(); ++attempt)
    {
        connectUntilRefused();
        const auto clipId = "c" + juce::String (3 + attempt);
        failed = payloadOf (exchange ("CLIP_ADD", clipAdd (clipId.toRawUTF8(), "tone")), "CLIP_ADD_FAILED");
    }
    ASSERT_TRUE (failed.isObject()) << "every clip opened its file: a descriptor stayed free";
    EXPECT_TRUE (failed["error"].toString().contains ("EMFILE")) << juce::JSON::toString (failed);
}

} // namespace
} // namespace quorvalen::test
