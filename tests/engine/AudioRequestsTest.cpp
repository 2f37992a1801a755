// The AUDIO requests against the real backend on the run's JACK server: what
// each one answers, and that settings requests answer nothing.
#include "support/AudioFixtures.h"
#include "support/BackendProcess.h"
#include "support/BackgroundWork.h"
#include "support/WsTestClient.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>
#include <map>

namespace quorvalen::test
{
namespace
{
juce::var json (const char* text)
{
    return juce::JSON::parse (juce::String (text));
}

class AudioRequests : public testing::Test
{
protected:
    void start (BackendOptions options)
    {
        backend = std::make_unique<BackendProcess> (std::move (options));
        ASSERT_TRUE (backend->waitUntilRunning());
        ASSERT_TRUE (backend->waitForLog ("startup complete @ "));
        ASSERT_TRUE (client.connect (backend->port()));

        auto* auth = new juce::DynamicObject();
        auth->setProperty ("token", "test-token");
        client.send ("AUTH", juce::var (auth));
        // The initial push is PROJECT_STATE, EDIT_UNDO_STATE, ENGINE_AUDIO_STATUS; a status
        // broadcast (the device settling) may reach the new client before it.
        ASSERT_TRUE (client.waitFor ("PROJECT_STATE", backgroundWorkWaitMs).has_value());
        ASSERT_TRUE (client.waitFor ("ENGINE_AUDIO_STATUS", backgroundWorkWaitMs).has_value());
    }

    void startOnJack()
    {
        BackendOptions options;
        options.useJackServer = true;
        start (options);
    }

    void TearDown() override
    {
        if (backend != nullptr)
        {
            EXPECT_EQ (backend->stop(), 0);
        }
    }

    /** Everything the backend sends up to the answer of a PING sent now: since
        requests are handled in order, these are the replies to the requests before. */
    std::vector<WsTestClient::Message> repliesUntilFence()
    {
        auto* ping = new juce::DynamicObject();
        ping->setProperty ("id", ++fenceId);
        client.send ("PING", juce::var (ping));

        // A first device scan on a busy machine can take seconds: the bound
        // only tells a hang from a slow answer.
        std::vector<WsTestClient::Message> replies;
        while (auto message = client.nextMessage (backgroundWorkWaitMs))
        {
            if (message->type == "PONG" && (int) message->payload.getProperty ("id", 0) == fenceId)
                return replies;
            replies.push_back (*message);
        }

        ADD_FAILURE() << "no PONG";
        return replies;
    }

    /** Other clients of the shared JACK server come and go while a test runs, and each
        change broadcasts a list of its own: keep only what lies between a request's
        "AUDIO_DEVICE_CHANGED" and the "ENGINE_AUDIO_STATUS" that closes its answer. */
    static std::vector<WsTestClient::Message> withoutHotPlugLists (const std::vector<WsTestClient::Message>& messages)
    {
        std::vector<WsTestClient::Message> answer;
        bool inAnswer = false;
        for (const auto& message : messages)
        {
            inAnswer = inAnswer || message.type == "AUDIO_DEVICE_CHANGED";
            if (inAnswer || message.type != "AUDIO_DEVICES_LIST")
                answer.push_back (message);
            if (message.type == "ENGINE_AUDIO_STATUS")
                inAnswer = false;
        }
        return answer;
    }

    static juce::StringArray typesOf (const std::vector<WsTestClient::Message>& messages)
    {
        juce::StringArray types;
        for (const auto& message : messages)
            types.add (message.type);
        return types;
    }

    std::unique_ptr<BackendProcess> backend;
    WsTestClient client;
    int fenceId = 0;
};

TEST_F (AudioRequests, DeviceListAnswersAtOnceAndAgainAfterTheFirstScanReportingAFallBackOnce)
{
    BackendOptions options;
    options.environment["QUORVALEN_OUTPUT_DEVICE_TYPE"] = "JACK";
    options.environment["QUORVALEN_OUTPUT_DEVICE_NAME"] = "qv-no-such-output";
    start (options);

    client.send ("AUDIO_DEVICES_REQUEST", json ("{}"));
    auto replies = repliesUntilFence();
    ASSERT_EQ (typesOf (replies), juce::StringArray ({ "AUDIO_DEVICES_LIST", "AUDIO_DEVICES_LIST" }));

    const auto& first = replies[0].payload;
    EXPECT_TRUE ((bool) first.getProperty ("scanInProgress", false));
    EXPECT_TRUE ((bool) first.getProperty ("fellBackToDefault", false));
    EXPECT_EQ (first.getProperty ("currentTypeName", {}).toString(), "JACK");
    EXPECT_EQ (first.getProperty ("currentDeviceName", {}).toString(), "system");
    EXPECT_EQ ((double) first.getProperty ("currentSampleRate", 0), 48000.0);
    EXPECT_EQ ((int) first.getProperty ("currentBufferSize", 0), 256);
    EXPECT_FALSE (first.hasProperty ("heuristicExtraLatencyMs"));

    bool jackListed = false;
    if (auto* types = first.getProperty ("types", {}).getArray())
        for (const auto& type : *types)
            jackListed = jackListed
                         || (type.getProperty ("name", {}) == "JACK" && type.getProperty ("devices", {}).getArray()->contains ("system"));
    EXPECT_TRUE (jackListed);

    const auto& second = replies[1].payload;
    EXPECT_FALSE (second.hasProperty ("scanInProgress"));
    EXPECT_FALSE (second.hasProperty ("fellBackToDefault"));

    // Scanned now: one list per request, with or without refresh.
    for (const char* request : { "{}", "{\"refresh\": true}", "{\"refresh\": \"yes\"}" })
    {
        client.send ("AUDIO_DEVICES_REQUEST", json (request));
        replies = repliesUntilFence();
        ASSERT_EQ (typesOf (replies), juce::StringArray ({ "AUDIO_DEVICES_LIST" })) << request;
        EXPECT_FALSE (replies[0].payload.hasProperty ("scanInProgress")) << request;
        EXPECT_FALSE (replies[0].payload.hasProperty ("fellBackToDefault")) << request;
    }
    // JACK works the output ports' latency out once it has recomputed the
    // graph after they connect: on a busy machine the list sent as the device
    // opens may come before that, a list sent later carries it.
    EXPECT_GT ((double) replies[0].payload.getProperty ("outputLatencyMs", 0), 0.0);
}

TEST_F (AudioRequests, DeviceSelectAnswersWithTheOutcomeAndTheEngineStatus)
{
    startOnJack();

    struct Case
    {
        const char* payload;
        const char* error;  // nullptr: succeeds
        const char* typeName;  // nullptr: reported as null
        const char* deviceName;
    };
    const Case cases[] = {
        { R"({"typeName": "JACK"})", "typeName and deviceName must both be supplied (or both empty)", "JACK", nullptr },
        { R"({"deviceName": "system"})", "typeName and deviceName must both be supplied (or both empty)", nullptr, "system" },
        { R"({"typeName": "DirectSound", "deviceName": "Speakers"})", "Audio output device type 'DirectSound' not found",
          "DirectSound", "Speakers" },
        { R"({"typeName": "JACK", "deviceName": "qv-no-such-client"})", "No such device: qv-no-such-client", "JACK",
          "qv-no-such-client" },
        { R"({"typeName": 5, "deviceName": null})", nullptr, nullptr, nullptr },  // not strings: the default
        { R"({"typeName": "JACK", "deviceName": "system"})", nullptr, "JACK", "system" },
    };

    for (const auto& c : cases)
    {
        client.send ("AUDIO_DEVICE_SELECT", json (c.payload));
        const auto replies = withoutHotPlugLists (repliesUntilFence());
        ASSERT_GE (replies.size(), 2u) << c.payload;

        const auto& changed = replies.front();
        ASSERT_EQ (changed.type, "AUDIO_DEVICE_CHANGED") << c.payload;
        EXPECT_EQ ((bool) changed.payload.getProperty ("ok", {}), c.error == nullptr) << c.payload;
        EXPECT_EQ (changed.payload.getProperty ("error", {}).toString(), juce::String (c.error == nullptr ? "" : c.error)) << c.payload;
        const auto typeName = changed.payload.getProperty ("typeName", {});
        const auto deviceName = changed.payload.getProperty ("deviceName", {});
        EXPECT_EQ (typeName.isVoid(), c.typeName == nullptr) << c.payload;
        EXPECT_EQ (deviceName.isVoid(), c.deviceName == nullptr) << c.payload;
        EXPECT_EQ (typeName.toString(), juce::String (c.typeName == nullptr ? "" : c.typeName)) << c.payload;
        EXPECT_EQ (deviceName.toString(), juce::String (c.deviceName == nullptr ? "" : c.deviceName)) << c.payload;

        // A failure sends no list; either way the status closes the answer, and
        // a rejected request leaves the device playing.
        const auto& status = replies.back();
        EXPECT_EQ (status.type, "ENGINE_AUDIO_STATUS") << c.payload;
        EXPECT_EQ (status.payload.getProperty ("state", {}).toString(), "ready") << c.payload;
        if (c.error != nullptr)
        {
            EXPECT_EQ (replies.size(), 2u) << c.payload;
        }
    }

    EXPECT_TRUE (backend->waitForLog ("device select type=JACK name=system ok"));
}

TEST_F (AudioRequests, SettingsRequestsApplyWithoutAnyReply)
{
    startOnJack();

    const std::pair<const char*, const char*> requests[] = {
        { "AUDIO_KEEP_AWAKE_SET", R"({"enabled": true})" },
        { "BACKSPIN_SETTINGS_SET", "{}" },
        { "BACKSPIN_SETTINGS_SET", R"({"seconds": 1.25, "speed": 50, "curve": 0})" },
        { "BRAKE_SETTINGS_SET", R"({"seconds": -1})" },
        { "SCRATCH_REALISM_SET", R"({"level": "High"})" },
        { "SCRATCH_REALISM_SET", R"({"level": "medium"})" },
    };
    for (const auto& [type, payload] : requests)
        client.send (type, json (payload));

    EXPECT_TRUE (withoutHotPlugLists (repliesUntilFence()).empty());

    // Each setting is logged as it arrives and as the engine stores it (clamped).
    for (const char* line : { "recv AUDIO_KEEP_AWAKE_SET enabled=1", "keep-awake set to on",
                              "recv BACKSPIN_SETTINGS_SET seconds=0.600 speed=6.000 curve=3.000",
                              "setBackspinDefaults seconds=0.600000 speed=6.000000 curve=3.000000",
                              "setBackspinDefaults seconds=1.250000 speed=12.000000 curve=1.000000",
                              "recv BRAKE_SETTINGS_SET seconds=-1.000 curve=2.000",
                              "setBrakeDefaults seconds=0.000000 curve=2.000000", "recv SCRATCH_REALISM_SET level=medium" })
        EXPECT_TRUE (backend->waitForLog (line)) << line;

    EXPECT_EQ (backend->logText().find ("level=High"), std::string::npos);
}

TEST_F (AudioRequests, FileProbesAnswerEachFileByItsRequestId)
{
    static constexpr int mp3SourceSamples = 66150;
    juce::String mp3Problem;

    BackendOptions options;
    options.useJackServer = true;
    options.beforeStart = [&mp3Problem] (const juce::File& root)
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (new juce::FileOutputStream (root.getChildFile ("tone.wav")), 44100.0, 2, 16, {}, 0));
        juce::AudioBuffer<float> silence (2, 88200);
        silence.clear();
        writer->writeFromAudioSampleBuffer (silence, 0, 88200);
        root.getChildFile ("notes.txt").replaceWithText ("not audio");

        // A tone, so the MP3 has real frames; its decoded copy has the WAV's exact length.
        juce::AudioBuffer<float> tone (2, mp3SourceSamples);
        for (int i = 0; i < mp3SourceSamples; ++i)
            for (int channel = 0; channel < 2; ++channel)
                tone.setSample (channel, i, 0.3f * std::sin (0.03f * (float) i * (float) (channel + 1)));
        writeWav (root.getChildFile ("tone-source.wav"), tone, 44100.0, 16);
        mp3Problem = encodeMp3WithLame (root.getChildFile ("tone-source.wav"), root.getChildFile ("tone.mp3"));
    };
    start (options);
    if (mp3Problem.isNotEmpty())
        GTEST_SKIP() << mp3Problem.toStdString();

    const auto path = [this] (const char* name) { return backend->root().getChildFile (name).getFullPathName(); };
    const std::pair<const char*, juce::String> probes[] = {
        { "wav", path ("tone.wav") }, { "text", path ("notes.txt") }, { "missing", path ("gone.wav") },
        { "mp3", path ("tone.mp3") }
    };
    for (const auto& [requestId, filePath] : probes)
    {
        auto* payload = new juce::DynamicObject();
        payload->setProperty ("requestId", requestId);
        payload->setProperty ("filePath", filePath);
        client.send ("AUDIO_FILE_PROBE", juce::var (payload));
    }
    client.send ("AUDIO_FILE_PROBE", json (R"({"filePath": "/tmp/x.wav"})"));

    std::map<juce::String, juce::var> answers;
    while (answers.size() < 4)
    {
        const auto answer = client.waitFor ("AUDIO_FILE_PROBED", 10000);
        ASSERT_TRUE (answer.has_value());
        answers[answer->getProperty ("requestId", {}).toString()] = *answer;
    }

    const auto& wav = answers["wav"];
    EXPECT_TRUE ((bool) wav.getProperty ("ok", false));
    EXPECT_EQ (wav.getProperty ("filePath", {}).toString(), path ("tone.wav"));
    EXPECT_EQ ((int) wav.getProperty ("sampleRate", 0), 44100);
    EXPECT_EQ ((int) wav.getProperty ("channelCount", 0), 2);
    EXPECT_EQ ((double) wav.getProperty ("durationMs", 0), 2000.0);

    // Described by its decoded copy: the built-in reader's estimate would count
    // the encoder's delay and padding, over a thousand samples more.
    const auto& mp3 = answers["mp3"];
    EXPECT_TRUE ((bool) mp3.getProperty ("ok", false));
    EXPECT_EQ ((int) mp3.getProperty ("sampleRate", 0), 44100);
    EXPECT_EQ ((int) mp3.getProperty ("channelCount", 0), 2);
    EXPECT_NEAR ((double) mp3.getProperty ("durationMs", 0), mp3SourceSamples / 44.1, 1.0 / 44.1);

    for (const char* failed : { "text", "missing" })
    {
        EXPECT_FALSE ((bool) answers[failed].getProperty ("ok", true)) << failed;
        EXPECT_TRUE (answers[failed].getProperty ("error", {}).toString().startsWith ("could not decode header for /")) << failed;
    }

    // The probe without a request id gets no answer at all.
    EXPECT_TRUE (withoutHotPlugLists (repliesUntilFence()).empty());
    EXPECT_TRUE (backend->waitForLog ("AUDIO_FILE_PROBE missing requestId/filePath"));
}

} // namespace
} // namespace quorvalen::test
