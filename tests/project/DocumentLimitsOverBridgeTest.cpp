// Hostile project files opened the way the frontend opens them, on the real
// executable: a text far beyond any name, and every number at the largest
// a double holds. The project loads inside the document's bounds and stays
// usable.
#include "project/DocumentLimits.h"
#include "support/BackendProcess.h"
#include "support/Json.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>

namespace quorvalen::test
{
namespace
{
constexpr int replyTimeoutMs = 20000;

class DocumentLimitsOverBridge : public testing::Test
{
protected:
    void start (BackendOptions options = {})
    {
        backend = std::make_unique<BackendProcess> (std::move (options));
        ASSERT_TRUE (backend->waitUntilRunning());
        ASSERT_TRUE (client.connect (backend->port()));
        client.send ("AUTH", jsonObject ({ { "token", "test-token" } }));
        ASSERT_TRUE (client.waitFor ("READY", replyTimeoutMs).has_value());
        ASSERT_TRUE (client.waitFor ("PROJECT_STATE", replyTimeoutMs).has_value());
    }

    void TearDown() override
    {
        if (backend != nullptr)
        {
            EXPECT_EQ (backend->stop(), 0) << backend->stderrText();
        }
    }

    /** A project file of the text, in the backend's private world. */
    juce::File projectFile (const juce::String& text) const
    {
        const auto file = backend->root().getChildFile ("projects").getChildFile ("hostile.json");
        file.getParentDirectory().createDirectory();
        EXPECT_TRUE (file.replaceWithText (text));
        return file;
    }

    /** The state the load broadcast; void when the load failed. A file of
        a megabyte or more is read on the pool and a PING sent after the load
        is answered first: the answer itself is waited for. */
    juce::var load (const juce::File& file)
    {
        client.send ("PROJECT_LOAD", jsonObject ({ { "filePath", file.getFullPathName() } }));
        while (auto message = client.nextMessage (replyTimeoutMs))
        {
            if (message->type == "PROJECT_STATE")
                return message->payload;
            if (message->type == "PROJECT_LOAD_FAILED")
                break;
        }
        ADD_FAILURE() << "no PROJECT_STATE\n" << backend->logText();
        return {};
    }

    std::unique_ptr<BackendProcess> backend;
    WsTestClient client;
};

TEST_F (DocumentLimitsOverBridge, AFileWithAHugeNameOpensWithTheNameCutAndReachesANewClient)
{
    start();
    const auto name = juce::String::repeatedString ("n", 1 << 20);
    const auto file = projectFile (R"({"schemaVersion": 1, "project": {"$type": "PROJECT", "name": ")" + name
                                   + R"(", "$children": [{"$type": "TRACK", "id": "t1", "name": ")" + name + R"("}]}})");

    const auto state = load (file);
    EXPECT_EQ (state["name"].toString(), name.substring (0, maxDocumentTextBytes));
    EXPECT_EQ (state["tracks"][0]["name"].toString(), name.substring (0, maxDocumentTextBytes));
    // The log is written by its own thread: the line may follow the reply.
    const std::string cutLine = "[project] load: over-long texts cut (2, first: PROJECT name 1048576 bytes)";
    ASSERT_TRUE (backend->waitForLog (cutLine));
    EXPECT_EQ (backend->countInLog (cutLine), 1);

    WsTestClient late;
    ASSERT_TRUE (late.connect (backend->port()));
    late.send ("AUTH", jsonObject ({ { "token", "test-token" } }));
    ASSERT_TRUE (late.waitFor ("READY", replyTimeoutMs).has_value());
    const auto pushed = late.waitFor ("PROJECT_STATE", replyTimeoutMs);
    ASSERT_TRUE (pushed.has_value());
    EXPECT_EQ ((*pushed)["name"].toString().length(), maxDocumentTextBytes);
}

TEST_F (DocumentLimitsOverBridge, AFileWithEveryNumberAtTheLargestDoubleOpensInRangeAndPlays)
{
    BackendOptions options;
    options.useJackServer = true;
    start (options);

    // Every number the project, a track, a clip and an item store.
    const juce::String huge = "1e308";
    juce::StringArray projectNumbers { "bpm", "projectLengthMs", "playheadMs", "masterVolume", "mixGlueAmount",
                                       "barCounterStart", "mixdownStartBar", "viewPxPerSecond", "viewScrollX",
                                       "reverbSize", "reverbDecay", "reverbTone", "reverbMix", "delayFeedback",
                                       "delayTone", "delayMix", "targetSampleRate" };
    juce::StringArray trackNumbers { "gain", "heightPx", "pan", "sendReverb", "sendDelay", "toneBassDb", "toneMidDb",
                                     "toneTrebleDb", "toneFilter", "levelerAmount", "punchAmount", "saturationDrive",
                                     "saturationMix", "bitCrusherRate", "bitCrusherBits", "bitCrusherBoost", "bitCrusherMix" };
    juce::StringArray clipNumbers { "offsetMs", "inMs", "durationMs", "beatOffsetMs", "tempoRatio", "semitones", "cents" };
    juce::StringArray itemNumbers { "durationMs", "sampleRate", "channelCount", "bpm", "sourceInMs", "sourceDurationMs" };
    auto numbers = [&huge] (const juce::StringArray& keys)
    {
        juce::String text;
        for (const auto& key : keys)
            text << ", \"" << key << "\": " << huge;
        return text;
    };
    const auto file = projectFile (
        R"({"schemaVersion": 1, "project": {"$type": "PROJECT", "name": "Huge")" + numbers (projectNumbers)
        + R"(, "$children": [{"$type": "LIBRARY", "$children": [{"$type": "ITEM", "id": "i", "filePath": "/nowhere.wav")"
        + numbers (itemNumbers) + R"(}]}, {"$type": "TRACK", "id": "t1")" + numbers (trackNumbers)
        + R"(, "$children": [{"$type": "CLIP", "id": "c1", "libraryItemId": "i", "warpEnabled": true)" + numbers (clipNumbers)
        + R"(}]}]}})");

    const auto state = load (file);
    EXPECT_EQ ((double) state["bpm"], maxProjectBpm);
    EXPECT_EQ ((double) state["playheadMs"], maxTimelineMs);
    EXPECT_EQ ((double) state["projectLengthMs"], maxProjectLengthMs);
    EXPECT_EQ ((double) state["tracks"][0]["clips"][0]["offsetMs"], maxTimelineMs);
    // The log is written by its own thread: the line may follow the reply.
    const std::string repairLine = "[project] load: out-of-range numbers repaired (";
    ASSERT_TRUE (backend->waitForLog (repairLine));
    EXPECT_EQ (backend->countInLog (repairLine), 1);

    // The playhead runs from where the file left it.
    client.send ("TRANSPORT_PLAY", jsonObject ({}));
    double firstMs = -1.0, lastMs = -1.0;
    for (int updates = 0; updates < 30; ++updates)
    {
        const auto update = client.waitFor ("PLAYHEAD_UPDATE", replyTimeoutMs);
        ASSERT_TRUE (update.has_value()) << backend->logText();
        if (! (bool) (*update)["isPlaying"])
            continue;
        lastMs = (double) (*update)["positionMs"];
        if (firstMs < 0.0)
            firstMs = lastMs;
    }
    client.send ("TRANSPORT_STOP", jsonObject ({}));
    // Within the output's latency of it.
    EXPECT_NEAR (firstMs, maxTimelineMs, 1000.0);
    EXPECT_GT (lastMs, firstMs) << "the playhead does not move\n" << backend->logText();
}

} // namespace
} // namespace quorvalen::test
