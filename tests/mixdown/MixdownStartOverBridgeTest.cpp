// A mixdown of a project of thousands of clips started the way the frontend
// starts one, on the real executable, while a second client keeps asking
// "PING": the start writes the render's arrangement a slice at a time, so
// every PING sent until the render's first progress is answered within a
// few slices, and a cancel sent while it is written ends the start.
#include "support/AudioFixtures.h"
#include "support/BackendProcess.h"
#include "support/Json.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace quorvalen::test
{
namespace
{
constexpr int replyTimeoutMs = 60000;
constexpr int tracks = 40, clipsPerTrack = 200;  // 8 000 clips
constexpr double clipMs = 400.0;
/** The longest a PING may wait while the start prepares the mixdown: the
    document's copy and a few slices in this sanitizer build, on a machine
    busy with other test runs (0.4 s was seen beside three other builds).
    Reading the document and writing the whole arrangement within the
    request takes a few seconds here; how promptly a release build answers is
    MixdownStartBench's figure. */
constexpr double maxPingAnswerMs = 1500.0;
/** PINGs answered between the start and its first progress, for the longest
    of them to mean something. */
constexpr size_t minAnswersDuringStart = 4;

/** `tracks` x `clipsPerTrack` clips side by side on each track, over one
    short WAV. */
std::string bigProjectText (const juce::File& wav)
{
    std::string text = R"({"schemaVersion": 1, "project": {"$type": "PROJECT", "name": "Big", "bpm": 120, "$children": [)"
                       R"({"$type": "LIBRARY", "$children": [{"$type": "ITEM", "id": "item", "kind": "source", )"
                       R"("durationMs": 500, "filePath": )"
                       + juce::JSON::toString (wav.getFullPathName()).toStdString() + "}]}";
    for (int t = 0; t < tracks; ++t)
    {
        const auto track = std::to_string (t);
        text += R"(, {"$type": "TRACK", "id": "t)" + track + R"(", "name": "Track )" + track + R"(", "$children": [)";
        for (int c = 0; c < clipsPerTrack; ++c)
            text += (c > 0 ? ", " : "") + std::string (R"({"$type": "CLIP", "id": "c)") + track + "-" + std::to_string (c)
                    + R"(", "libraryItemId": "item", "offsetMs": )" + std::to_string (c * clipMs)
                    + R"(, "inMs": 0, "durationMs": )" + std::to_string (clipMs) + "}";
        text += "]}";
    }
    return text + "]}}";
}

class MixdownStartOverBridge : public testing::Test
{
protected:
    void SetUp() override
    {
        backend = std::make_unique<BackendProcess> (BackendOptions {});
        ASSERT_TRUE (backend->waitUntilRunning());
        for (auto* client : { &starter, &pinger })
        {
            ASSERT_TRUE (client->connect (backend->port()));
            client->send ("AUTH", jsonObject ({ { "token", "test-token" } }));
            ASSERT_TRUE (client->waitFor ("READY", replyTimeoutMs).has_value());
            ASSERT_TRUE (client->waitFor ("PROJECT_STATE", replyTimeoutMs).has_value());
        }
        folder = backend->root().getChildFile ("projects");
        folder.createDirectory();
        juce::AudioBuffer<float> samples (2, 24000);
        for (int i = 0; i < samples.getNumSamples(); ++i)
            for (int channel = 0; channel < 2; ++channel)
                samples.setSample (channel, i, 0.2f * std::sin (0.03f * (float) i + (float) channel));
        const auto wav = folder.getChildFile ("short.wav");
        writeWav (wav, samples, 48000.0);
        const auto file = folder.getChildFile ("big.json");
        ASSERT_TRUE (file.replaceWithText (juce::String (bigProjectText (wav))));
        starter.send ("PROJECT_LOAD", jsonObject ({ { "filePath", file.getFullPathName() } }));
        ASSERT_TRUE (starter.waitFor ("PROJECT_STATE", replyTimeoutMs).has_value());
        ASSERT_TRUE (pinger.waitFor ("PROJECT_STATE", replyTimeoutMs).has_value());
        ASSERT_TRUE (backend->waitForLog ("engine rebuilt: " + std::to_string (tracks * clipsPerTrack) + " clip(s)", replyTimeoutMs));
    }

    void TearDown() override
    {
        if (backend != nullptr)
        {
            EXPECT_EQ (backend->stop(), 0) << backend->stderrText();
        }
    }

    /** Sends a PING and waits for its PONG; the time it took, in ms. */
    double pingAnswerMs (int id)
    {
        const auto start = std::chrono::steady_clock::now();
        pinger.send ("PING", jsonObject ({ { "id", id } }));
        while (auto message = pinger.nextMessage (replyTimeoutMs))
            if (message->type == "PONG" && (int) message->payload["id"] == id)
                return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
        ADD_FAILURE() << "no PONG for PING " << id;
        return replyTimeoutMs;
    }

    juce::var startPayload() const
    {
        return jsonObject ({ { "outputPath", folder.getChildFile ("mix.wav").getFullPathName() } });
    }

    std::unique_ptr<BackendProcess> backend;
    WsTestClient starter, pinger;
    juce::File folder;
};

TEST_F (MixdownStartOverBridge, AnswersEveryPingWhileTheStartWritesTheArrangementAndACancelEndsIt)
{
    // A cancel right behind the start: the start ends however far it got.
    starter.send ("MIXDOWN_START", startPayload());
    starter.send ("MIXDOWN_CANCEL", jsonObject ({}));
    const auto cancelled = starter.waitFor ("MIXDOWN_FAILED", replyTimeoutMs);
    ASSERT_TRUE (cancelled.has_value());
    EXPECT_EQ ((*cancelled)["code"].toString(), "cancelled");
    EXPECT_EQ ((*cancelled)["error"].toString(), "Cancelled.");

    // The PINGs go from their own thread, one at a time, from before the
    // start until its first progress.
    std::atomic<bool> starting { true };
    std::vector<double> answers;
    std::thread pings ([&]
    {
        for (int id = 1; starting.load() && id < 5000; ++id)
        {
            answers.push_back (pingAnswerMs (id));
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    });
    std::this_thread::sleep_for (std::chrono::milliseconds (30));
    starter.send ("MIXDOWN_START", startPayload());
    const auto progress = starter.waitFor ("MIXDOWN_PROGRESS", replyTimeoutMs);
    starting = false;
    pings.join();

    ASSERT_TRUE (progress.has_value()) << backend->logText();
    ASSERT_GE (answers.size(), minAnswersDuringStart) << "the start was over before it could be measured";
    EXPECT_LT (*std::max_element (answers.begin(), answers.end()), maxPingAnswerMs)
        << "a PING waited for the arrangement to be written";
    starter.send ("MIXDOWN_CANCEL", jsonObject ({}));
    const auto end = starter.waitFor ("MIXDOWN_FAILED", replyTimeoutMs);
    ASSERT_TRUE (end.has_value());
    EXPECT_EQ ((*end)["code"].toString(), "cancelled");
}

} // namespace
} // namespace quorvalen::test
