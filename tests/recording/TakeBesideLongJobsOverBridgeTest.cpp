// A take stopped while a ten-minute mixdown renders and a stem separation
// runs is finalised as fast as on an idle backend: the real executable on the
// run's JACK server records a fed signal, once idle and once with both long
// jobs running, and the second take must be ready before either ends and
// within 1.5 times the idle take's time (plus an allowance for a loaded
// machine).
#include "engine/JackTestSupport.h"
#include "stems/StemModels.h"
#include "support/AudioFixtures.h"
#include "support/BackendProcess.h"
#include "support/BridgeExchange.h"
#include "support/Json.h"
#include "support/TemporaryFolder.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

namespace quorvalen::test
{
namespace
{
using Message = WsTestClient::Message;

// A JACK device opened beside another sanitized test run may take seconds.
constexpr int replyTimeoutMs = 30000;
constexpr double rateHz = 48000.0;  // the run's JACK server
constexpr double takeLengthMs = 1000.0;
/** What a loaded machine may add to a take finalised beside a render: the
    render's thread competes for the cores, but never holds the take's. A
    take queued behind the render would wait for all of its ten minutes. */
constexpr double loadAllowanceMs = 2000.0;

class TakeBesideLongJobsOverBridge : public testing::Test
{
protected:
    void SetUp() override
    {
        if (BackendProcess::jackServerName().empty())
            GTEST_SKIP() << "no JACK server configured for this run";
    }

    void TearDown() override { folder.deleteRecursively(); }

    void start()
    {
        BackendOptions options;
        options.useJackServer = true;
        options.environment["QUORVALEN_OUTPUT_DEVICE_NAME"] = "system";
        options.environment["LSAN_OPTIONS"] = onnxruntimeLeakOptions();
        backend = std::make_unique<BackendProcess> (options);
        ASSERT_TRUE (backend->waitUntilRunning());
        ASSERT_TRUE (client.connect (backend->port()));
        ASSERT_TRUE (client.send ("AUTH", jsonObject ({ { "token", "test-token" } })));
        ASSERT_TRUE (client.waitFor ("ENGINE_AUDIO_STATUS", replyTimeoutMs).has_value());
    }

    /** One track holding two seconds of noise, for the mixdown. */
    void addClip()
    {
        juce::Random random (7);
        juce::AudioBuffer<float> noise (2, 96000);
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < noise.getNumSamples(); ++i)
                noise.setSample (channel, i, (random.nextFloat() - 0.5f) * 0.4f);
        const auto source = folder.getChildFile ("noise.wav");
        writeWav (source, noise, rateHz, 24);
        client.send ("LIBRARY_ADD", jsonObject ({ { "itemId", "noise" }, { "filePath", source.getFullPathName() },
                                                 { "fileName", source.getFileName() } }));
        client.send ("TRACK_ADD", jsonObject ({ { "trackId", "t1" } }));
        client.send ("CLIP_ADD", jsonObject ({ { "trackId", "t1" }, { "clipId", "c1" }, { "libraryItemId", "noise" },
                                              { "positionMs", 0.0 } }));
        ASSERT_TRUE (client.waitFor ("CLIP_ADDED", replyTimeoutMs).has_value());
    }

    juce::var control (const juce::String& action)
    {
        const auto sent = exchangeUntilPong (client, "RECORD_SESSION_CONTROL",
                                             jsonObject ({ { "sessionId", sessionId }, { "action", action } }), ++fence,
                                             replyTimeoutMs, [] (const Message& m) { return m.type == "RECORD_SESSION_STATE"; });
        return sent && ! sent->empty() ? sent->back().payload : juce::var();
    }

    void openSession (const std::string& deviceName)
    {
        const auto sent = exchangeUntilPong (
            client, "RECORD_SESSION_OPEN",
            jsonObject ({ { "input", jsonObject ({ { "typeName", "JACK" }, { "deviceName", juce::String (deviceName) } }) } }),
            ++fence, replyTimeoutMs, [] (const Message& m) { return m.type == "RECORD_SESSION_STATE"; });
        ASSERT_TRUE (sent && ! sent->empty());
        sessionId = sent->back().payload.getProperty ("sessionId", {}).toString();
        ASSERT_EQ (sent->back().payload.getProperty ("status", {}).toString(), "idle");
    }

    /** Records a take of takeLengthMs and stops it: the milliseconds from the
        stop to its "RECORD_RECORDING_READY", or nothing. Whether a mixdown
        ended on the way is noted. */
    std::optional<double> timeTakeToReady()
    {
        if (control ("start").getProperty ("status", {}) != "recording")
            return std::nullopt;
        while (auto message = client.nextMessage (replyTimeoutMs))
            if (message->type == "RECORD_SESSION_STATE" && (double) message->payload.getProperty ("recordedMs", 0.0) >= takeLengthMs)
                break;

        const auto stoppedAt = std::chrono::steady_clock::now();
        client.send ("RECORD_SESSION_CONTROL", jsonObject ({ { "sessionId", sessionId }, { "action", "stop" } }));
        // Generous: on the old shared threads this take waited for the whole render.
        while (auto message = client.nextMessage (120000))
        {
            if (message->type == "MIXDOWN_DONE" || message->type == "MIXDOWN_FAILED")
                mixdownEnded = true;
            if (message->type == "STEM_READY" || message->type == "STEM_FAILED")
                separationEnded = true;
            if (message->type == "RECORD_RECORDING_READY")
                return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - stoppedAt).count();
        }
        return std::nullopt;
    }

    juce::File folder = makeTemporaryFolder ("quorvalen-take-beside-");
    std::unique_ptr<BackendProcess> backend;
    WsTestClient client;
    juce::String sessionId;
    bool mixdownEnded = false;
    bool separationEnded = false;
    int fence = 0;
};

TEST_F (TakeBesideLongJobsOverBridge, ATakeStoppedDuringATenMinuteMixdownAndAStemSeparationIsReadyAsFastAsOnAnIdleBackend)
{
    // A model of seconds per run over a minute of source (eight segments):
    // the separation still runs when the take is done.
    const auto slowModels = folder.getChildFile ("models");
    slowModels.createDirectory();
    ASSERT_TRUE (slowStandInModel (8000).copyFileTo (slowModels.getChildFile ("htdemucs_ft_vocals.onnx")));
    juce::AudioBuffer<float> minute (2, 60 * 48000);
    minute.clear();
    const auto minuteFile = folder.getChildFile ("minute.wav");
    writeWav (minuteFile, minute, rateHz, 16);
    FakeJackInput feed (FakeJackOutput::uniqueName ("feed"), 48000);
    ASSERT_TRUE (feed.isOpen());
    std::vector<float> tone (48000);
    for (size_t k = 0; k < tone.size(); ++k)
        tone[k] = 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * (double) k / rateHz);
    ASSERT_TRUE (feed.load (tone, tone));
    ASSERT_TRUE (feed.play (FakeJackInput::Repeat::forever));
    start();
    addClip();
    openSession (feed.name());

    const auto idleMs = timeTakeToReady();
    ASSERT_TRUE (idleMs.has_value()) << "the idle take was never ready";
    ASSERT_EQ (control ("discard").getProperty ("status", {}).toString(), "idle");

    // The separation first: its model loads for a while, and the mixdown
    // renders its ten minutes in less than that.
    client.send ("LIBRARY_ADD", jsonObject ({ { "itemId", "minute" }, { "filePath", minuteFile.getFullPathName() },
                                             { "fileName", minuteFile.getFileName() } }));
    client.send ("STEM_SEPARATE", jsonObject ({ { "jobId", "stems" }, { "sourceItemId", "minute" },
                                                { "modelDir", slowModels.getFullPathName() },
                                                { "stems", juce::Array<juce::var> ({ "vocals" }) } }));
    // Running once "separate" follows the model's "load-model".
    bool loading = false, separating = false;
    while (auto message = client.nextMessage (120000))
    {
        loading = loading || (message->type == "STEM_PROGRESS" && message->payload["stage"] == "load-model");
        separating = loading && message->type == "STEM_PROGRESS" && message->payload["stage"] == "separate";
        if (separating || message->type == "STEM_FAILED")
            break;
    }
    ASSERT_TRUE (separating) << "the separation is not running";

    const auto output = folder.getChildFile ("out").getChildFile ("mix.wav");
    client.send ("MIXDOWN_START", jsonObject ({ { "outputPath", output.getFullPathName() }, { "lengthMode", "fixed" },
                                                { "lengthMs", 600000 } }));
    ASSERT_TRUE (client.waitFor ("MIXDOWN_PROGRESS", replyTimeoutMs).has_value()) << "the mixdown is not rendering";

    const auto busyMs = timeTakeToReady();
    ASSERT_TRUE (busyMs.has_value()) << "the take beside the long jobs was never ready";
    EXPECT_FALSE (mixdownEnded) << "the take was ready only once the mixdown ended";
    EXPECT_FALSE (separationEnded) << "the take was ready only once the separation ended";
    EXPECT_LE (*busyMs, 1.5 * *idleMs + loadAllowanceMs) << "idle " << *idleMs << " ms, beside the long jobs " << *busyMs << " ms";

    client.send ("STEM_SEPARATE_CANCEL", jsonObject ({}));

    // Still running at the take's answer: the cancels end both.
    client.send ("MIXDOWN_CANCEL", jsonObject ({}));
    std::optional<Message> end;
    juce::StringArray codes;
    while ((! mixdownEnded || ! separationEnded) && (end = client.nextMessage (60000)))
    {
        const bool mixdown = end->type == "MIXDOWN_DONE" || end->type == "MIXDOWN_FAILED";
        const bool separation = end->type == "STEM_READY" || end->type == "STEM_FAILED";
        if (mixdown || separation)
            codes.add (end->type + ":" + end->payload["code"].toString());
        mixdownEnded = mixdownEnded || mixdown;
        separationEnded = separationEnded || separation;
    }
    codes.sort (false);
    EXPECT_EQ (codes.joinIntoString (" "), "MIXDOWN_FAILED:cancelled STEM_FAILED:cancelled");
}

} // namespace
} // namespace quorvalen::test
