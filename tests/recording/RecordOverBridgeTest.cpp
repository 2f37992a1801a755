// The record window as the frontend drives it: the real executable on the
// run's JACK server records from a JACK client that feeds it a known signal,
// or from a loopback that plays the backend's own output back to it after a
// known delay, which the latency calibration must measure.
#include "engine/JackTestSupport.h"
#include "engine/MetronomeClick.h"
#include "engine/RnnoiseDenoise.h"
#include "recording/NoiseCleanup.h"
#include "support/AudioFixtures.h"
#include "support/BackendProcess.h"
#include "support/BridgeExchange.h"
#include "support/Json.h"
#include "support/NoisySpeech.h"
#include "support/TemporaryFolder.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <vector>

namespace quorvalen::test
{
namespace
{
// A JACK device opened beside another sanitized test run may take seconds.
constexpr int replyTimeoutMs = 30000;
constexpr double rateHz = 48000.0;  // the run's JACK server
/** How long a missed cycle's notice may trail the cycle: the server sends it
    from its notification thread. */
constexpr int xrunNoticeMs = 100;

class RecordOverBridge : public testing::Test
{
protected:
    void SetUp() override
    {
        if (BackendProcess::jackServerName().empty())
            GTEST_SKIP() << "no JACK server configured for this run";
    }

    /** The backend playing to `outputName` on the run's JACK server, and a client that is in. */
    void start (const std::string& outputName = "system")
    {
        BackendOptions options;
        options.useJackServer = true;
        options.environment["QUORVALEN_OUTPUT_DEVICE_NAME"] = outputName;
        backend = std::make_unique<BackendProcess> (options);
        ASSERT_TRUE (backend->waitUntilRunning());
        ASSERT_TRUE (client.connect (backend->port()));
        ASSERT_TRUE (client.send ("AUTH", jsonObject ({ { "token", "test-token" } })));
        ASSERT_TRUE (client.waitFor ("ENGINE_AUDIO_STATUS", replyTimeoutMs).has_value());
    }

    /** The session states the request brought (each change notifies, and the
        answer repeats the state), up to a PING's answer behind it. */
    std::vector<juce::var> statesFor (const juce::String& type, const juce::var& payload)
    {
        std::vector<juce::var> states;
        const auto sent = exchangeUntilPong (client, type, payload, ++fence, replyTimeoutMs,
                                             [] (const WsTestClient::Message& m) { return m.type == "RECORD_SESSION_STATE"; });
        if (sent)
            for (const auto& message : *sent)
                states.push_back (message.payload);
        return states;
    }

    juce::var control (const juce::String& action, std::initializer_list<std::pair<const char*, juce::var>> fields = {},
                       const juce::String& session = {})
    {
        auto payload = jsonObject (fields);
        payload.getDynamicObject()->setProperty ("sessionId", session.isNotEmpty() ? session : sessionId);
        payload.getDynamicObject()->setProperty ("action", action);
        const auto states = statesFor ("RECORD_SESSION_CONTROL", payload);
        return states.empty() ? juce::var() : states.back();
    }

    juce::var nextState()
    {
        const auto state = client.waitFor ("RECORD_SESSION_STATE", replyTimeoutMs);
        return state ? *state : juce::var();
    }

    /** States until one has the status, or nothing. */
    juce::var stateWithStatus (const juce::String& status, int timeoutMs = replyTimeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (juce::Time::getMillisecondCounter() < deadline)
            if (auto state = client.waitFor ("RECORD_SESSION_STATE", 500); state && state->getProperty ("status", {}) == status)
                return *state;
        return {};
    }

    juce::var openSession (const std::string& deviceName)
    {
        const auto states = statesFor ("RECORD_SESSION_OPEN",
                                       jsonObject ({ { "input", jsonObject ({ { "typeName", "JACK" }, { "deviceName", juce::String (deviceName) } }) } }));
        const auto state = states.empty() ? juce::var() : states.back();
        sessionId = state.getProperty ("sessionId", {}).toString();
        return state;
    }

    /** Starts a take, lets it run for the length, and stops it: the state the stop answered, or nothing. */
    juce::var recordFor (double lengthMs)
    {
        control ("start");
        for (auto recording = nextState(); (double) recording.getProperty ("recordedMs", 0.0) < lengthMs; recording = nextState())
            if (! recording.isObject())
                return {};
        return control ("stop");
    }

    /** A commit's answers ("SAMPLE_SAVED", "PROJECT_STATE"), up to the
        session's return to idle that ends it: its copies run on the pool,
        so they may follow a PING sent behind it. Nothing when it never ended. */
    std::optional<std::vector<WsTestClient::Message>> commit (const juce::var& payload)
    {
        const auto isAnswer = [] (const WsTestClient::Message& m)
        {
            return m.type == "SAMPLE_SAVED" || m.type == "PROJECT_STATE"
                || (m.type == "RECORD_SESSION_STATE" && m.payload.getProperty ("status", {}) == "idle");
        };
        auto sent = exchangeUntilPong (client, "RECORD_RECORDING_COMMIT", payload, ++fence, replyTimeoutMs, isAnswer);
        if (! sent)
            return std::nullopt;
        while (sent->empty() || sent->back().type != "RECORD_SESSION_STATE")
        {
            auto message = client.nextMessage (replyTimeoutMs);
            if (! message)
                return std::nullopt;
            if (isAnswer (*message))
                sent->push_back (*message);
        }
        sent->pop_back();
        return sent;
    }

    juce::var calibrationResult()
    {
        const auto deadline = juce::Time::getMillisecondCounter() + 20000;
        while (juce::Time::getMillisecondCounter() < deadline)
            if (auto state = client.waitFor ("RECORD_CALIBRATE_STATE", 1000))
                if (state->getProperty ("status", {}) != "measuring")
                    return *state;
        return {};
    }

    std::unique_ptr<BackendProcess> backend;
    WsTestClient client;
    juce::String sessionId;
    int fence = 0;
};

/** A spoken sentence under steady noise (RMS 0.03) on both channels, at the server's rate. */
bool loadNoisySpeech (FakeJackInput& feed, const juce::File& folder)
{
    const auto speech = makeNoisySpeech (folder, 0.03f);
    const auto* noisy = speech.noisy.getReadPointer (0);
    std::vector<float> atServerRate;
    return speech.noisy.getNumSamples() > 0
        && resampleMono ({ noisy, noisy + speech.noisy.getNumSamples() }, speech.rateHz, rateHz, atServerRate)
        && feed.load (atServerRate, atServerRate);
}

/** One second of a 1 kHz tone on the left, 250 Hz on the right, at half scale. */
void loadTones (FakeJackInput& feed)
{
    std::vector<float> left (48000), right (48000);
    for (size_t k = 0; k < left.size(); ++k)
    {
        left[k] = 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * (double) k / rateHz);
        right[k] = 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 250.0 * (double) k / rateHz);
    }
    ASSERT_TRUE (feed.load (left, right));
}

TEST_F (RecordOverBridge, ListsOpensAndRecordsAFedTakeIntoTheProjectsRecordingsAndFallsSilentOnClose)
{
    FakeJackInput feed (FakeJackOutput::uniqueName ("feed"), 48000);
    ASSERT_TRUE (feed.isOpen());
    loadTones (feed);
    ASSERT_TRUE (feed.play (FakeJackInput::Repeat::forever));
    start();

    client.send ("RECORD_INPUTS_REQUEST", jsonObject ({ { "refresh", true } }));
    const auto list = client.waitFor ("RECORD_INPUTS_LIST", replyTimeoutMs);
    ASSERT_TRUE (list.has_value());
    bool listed = false;
    for (const auto& type : *list->getProperty ("types", {}).getArray())
        if (type.getProperty ("name", {}) == "JACK")
            listed = type.getProperty ("devices", {}).getArray()->contains (juce::String (feed.name()));
    EXPECT_TRUE (listed);

    auto state = openSession (feed.name());
    ASSERT_EQ (state.getProperty ("status", {}).toString(), "idle") << state.getProperty ("error", {}).toString();
    EXPECT_EQ (state.getProperty ("input", {}).getProperty ("deviceName", {}).toString(), juce::String (feed.name()));
    EXPECT_EQ ((int) state.getProperty ("channelCount", 0), 2);
    EXPECT_TRUE (state.getProperty ("windowEndMs", 1).isVoid());
    EXPECT_FALSE (state.hasProperty ("errorCode"));

    // The meter hears the feed.
    bool heard = false;
    for (int k = 0; k < 60 && ! heard; ++k)
        if (auto level = client.waitFor ("RECORD_INPUT_LEVEL", replyTimeoutMs))
            heard = (double) level->getProperty ("peakL", 0.0) > 0.4 && level->getProperty ("sessionId", {}) == sessionId;
    EXPECT_TRUE (heard);

    state = control ("setInputGain", { { "gainDb", -6.0206 } });
    EXPECT_NEAR ((double) state.getProperty ("inputGainDb", 0.0), -6.0206, 1e-9);
    state = control ("selectChannels", { { "firstChannel", 1 }, { "channelCount", 1 } });
    EXPECT_EQ ((int) state.getProperty ("firstChannel", -1), 1);
    EXPECT_EQ ((int) state.getProperty ("channelCount", -1), 1);

    state = control ("start");
    EXPECT_EQ (state.getProperty ("status", {}).toString(), "recording");
    for (auto recording = state; (double) recording.getProperty ("recordedMs", 0.0) < 1500.0;)
    {
        recording = nextState();
        ASSERT_TRUE (recording.isObject());
    }
    state = control ("stop");
    EXPECT_EQ (state.getProperty ("status", {}).toString(), "finalising") << state.getProperty ("error", {}).toString();

    // Finished into the project's recordings under the take's name, the capture gone.
    const auto ready = client.waitFor ("RECORD_RECORDING_READY", replyTimeoutMs);
    ASSERT_TRUE (ready.has_value());
    EXPECT_EQ (ready->getProperty ("suggestedName", {}).toString(), "Recording 1");
    EXPECT_EQ ((int) ready->getProperty ("channelCount", 0), 1);
    EXPECT_GT ((int) ready->getProperty ("peakCount", 0), 0);
    const juce::File take (ready->getProperty ("filePath", {}).toString());
    EXPECT_EQ (take.getFileName(), "Recording 1.wav");
    EXPECT_EQ (take.getParentDirectory().getFileName(), "recordings");
    EXPECT_EQ (take.getParentDirectory().findChildFiles (juce::File::findFiles, false, "capture-*").size(), 0);
    EXPECT_EQ (stateWithStatus ("review").getProperty ("status", {}).toString(), "review");

    // The right channel only, at half the level: the 250 Hz tone at a quarter scale.
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (take));
    ASSERT_NE (reader, nullptr) << take.getFullPathName();
    EXPECT_EQ (reader->numChannels, 1u);
    EXPECT_GE (reader->lengthInSamples, 48000);
    juce::AudioBuffer<float> samples (1, 48000);
    ASSERT_TRUE (reader->read (&samples, 0, 48000, 0, true, false));
    EXPECT_NEAR (samples.getMagnitude (0, 0, 48000), 0.25f, 0.01f);
    int crossings = 0;
    for (int k = 1; k < 48000; ++k)
        crossings += (samples.getSample (0, k - 1) < 0.0f) != (samples.getSample (0, k) < 0.0f);
    EXPECT_NEAR (crossings, 500, 4);  // 250 Hz for a second
    reader.reset();

    // Its 2-channel copy is made once, kept beside it, and is what gets committed.
    const auto recordingId = ready->getProperty ("recordingId", {}).toString();
    client.send ("RECORD_RECORDING_SET_STEREO", jsonObject ({ { "recordingId", recordingId }, { "enabled", true } }));
    const auto stereo = client.waitFor ("RECORD_RECORDING_READY", replyTimeoutMs);
    ASSERT_TRUE (stereo.has_value());
    EXPECT_TRUE ((bool) stereo->getProperty ("stereoDuplicated", false));
    EXPECT_EQ ((int) stereo->getProperty ("channelCount", 0), 2);
    const juce::File stereoTake (stereo->getProperty ("filePath", {}).toString());
    EXPECT_EQ (stereoTake.getFileName(), "Recording 1 (stereo).wav");

    // Kept on the timeline where it was recorded, as one undo step.
    const auto committed = exchangeUntilPong (client, "RECORD_RECORDING_COMMIT",
                                              jsonObject ({ { "itemId", "take-item" }, { "recordingId", recordingId },
                                                            { "destination", "timeline" }, { "clipId", "take-clip" } }),
                                              ++fence, replyTimeoutMs, [] (const WsTestClient::Message&) { return true; });
    ASSERT_TRUE (committed.has_value());
    juce::var saved, project, session;
    for (const auto& message : *committed)
    {
        if (message.type == "SAMPLE_SAVED")
            saved = message.payload;
        else if (message.type == "PROJECT_STATE")
            project = message.payload;
        else if (message.type == "RECORD_SESSION_STATE")
            session = message.payload;
    }
    EXPECT_TRUE ((bool) saved.getProperty ("ok", false));
    EXPECT_TRUE ((bool) saved.getProperty ("recordingOrigin", false));
    EXPECT_EQ ((int) saved.getProperty ("channelCount", 0), 2);
    EXPECT_EQ (saved.getProperty ("name", {}).toString(), "Recording 1");
    EXPECT_EQ (session.getProperty ("status", {}).toString(), "idle");
    const auto projectText = juce::JSON::toString (project, true);
    EXPECT_TRUE (projectText.contains ("take-item") && projectText.contains ("take-clip")) << projectText.substring (0, 400);
    EXPECT_TRUE (stereoTake.existsAsFile());
    EXPECT_FALSE (take.exists());  // the form not committed goes

    // One undo takes the item and its clip back out.
    const auto undone = exchangeUntilPong (client, "EDIT_UNDO", {}, ++fence, replyTimeoutMs,
                                           [] (const WsTestClient::Message& m) { return m.type == "PROJECT_STATE"; });
    ASSERT_TRUE (undone.has_value() && ! undone->empty());
    const auto undoneText = juce::JSON::toString (undone->back().payload, true);
    EXPECT_FALSE (undoneText.contains ("take-item") || undoneText.contains ("take-clip"));
    state = control ("discard");  // nothing in review: refused, the state answers
    EXPECT_EQ (state.getProperty ("status", {}).toString(), "idle");
    const auto again = exchangeUntilPong (client, "RECORD_RECORDING_COMMIT",
                                          jsonObject ({ { "itemId", "take-item-2" }, { "recordingId", recordingId } }), ++fence,
                                          replyTimeoutMs, [] (const WsTestClient::Message& m) { return m.type == "SAMPLE_SAVED"; });
    ASSERT_TRUE (again.has_value() && again->size() == 1);
    EXPECT_EQ (again->front().payload.getProperty ("error", {}).toString(), "That recording is no longer available");

    EXPECT_TRUE (statesFor ("RECORD_SESSION_CLOSE", jsonObject ({ { "sessionId", sessionId } })).empty());
    juce::Thread::sleep (300);
    while (auto message = client.nextMessage (1))
        EXPECT_FALSE (message->type.startsWith ("RECORD_")) << message->type << " after the close";
    EXPECT_EQ (backend->stop(), 0);
}

/** Zero crossings of the first channel over its first `samples` samples, or -1 when unreadable. */
int crossingsIn (const juce::File& file, int samples, int& channels)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr || reader->lengthInSamples < samples)
        return -1;
    channels = (int) reader->numChannels;
    juce::AudioBuffer<float> buffer (1, samples);
    reader->read (&buffer, 0, samples, 0, true, false);
    int crossings = 0;
    for (int k = 1; k < samples; ++k)
        crossings += (buffer.getSample (0, k - 1) < 0.0f) != (buffer.getSample (0, k) < 0.0f);
    return crossings;
}

TEST_F (RecordOverBridge, AStereoTakeIsCommittedSplitIntoItsChannelsOnTracksOfTheirOwn)
{
    FakeJackInput feed (FakeJackOutput::uniqueName ("pair"), 48000);
    ASSERT_TRUE (feed.isOpen());
    loadTones (feed);
    ASSERT_TRUE (feed.play (FakeJackInput::Repeat::forever));
    start();
    ASSERT_EQ (openSession (feed.name()).getProperty ("status", {}).toString(), "idle");
    ASSERT_EQ ((int) control ("selectChannels", { { "channelCount", 2 } }).getProperty ("channelCount", 0), 2);

    ASSERT_TRUE (recordFor (700.0).isObject());
    const auto ready = client.waitFor ("RECORD_RECORDING_READY", replyTimeoutMs);
    ASSERT_TRUE (ready.has_value());
    ASSERT_EQ ((int) ready->getProperty ("channelCount", 0), 2);
    const juce::File take (ready->getProperty ("filePath", {}).toString());

    const auto committed = commit (jsonObject ({ { "itemId", "left-item" }, { "secondItemId", "right-item" },
                                                 { "recordingId", ready->getProperty ("recordingId", {}) },
                                                 { "splitChannels", true }, { "destination", "timeline" } }));
    ASSERT_TRUE (committed.has_value());
    std::vector<juce::var> saved;
    juce::var project;
    for (const auto& message : *committed)
    {
        if (message.type == "SAMPLE_SAVED")
            saved.push_back (message.payload);
        else if (message.type == "PROJECT_STATE")
            project = message.payload;
    }
    ASSERT_EQ (saved.size(), 2u);
    EXPECT_EQ (saved[0].getProperty ("name", {}).toString(), "Recording 1 (Left)");
    EXPECT_EQ (saved[1].getProperty ("name", {}).toString(), "Recording 1 (Right)");
    EXPECT_FALSE (take.exists());  // the channel files replace it

    // Left held the 1 kHz tone, right the 250 Hz one, each on its own.
    const int expected[] = { 1000, 250 };
    for (size_t side = 0; side < 2; ++side)
    {
        const juce::File file (saved[side].getProperty ("filePath", {}).toString());
        EXPECT_TRUE (file.getFileName().endsWith (side == 0 ? "(left).wav" : "(right).wav")) << file.getFileName();
        int channels = 0;
        EXPECT_NEAR (crossingsIn (file, 24000, channels), expected[side], 4) << file.getFileName();  // half a second
        EXPECT_EQ (channels, 1);
    }

    // Two clips on two tracks.
    juce::StringArray tracksWithClips;
    ASSERT_TRUE (project.getProperty ("tracks", {}).isArray()) << "no PROJECT_STATE followed the commit";
    for (const auto& track : *project.getProperty ("tracks", {}).getArray())
        if (const auto* clips = track.getProperty ("clips", {}).getArray(); clips != nullptr && ! clips->isEmpty())
            tracksWithClips.add (track.getProperty ("id", {}).toString());
    EXPECT_EQ (tracksWithClips.size(), 2);
    EXPECT_EQ (backend->stop(), 0);
}

/** One second of `leftHz` on the left and `rightHz` on the right, at half scale. */
void loadTones (FakeJackInput& feed, double leftHz, double rightHz)
{
    std::vector<float> left (48000), right (48000);
    for (size_t k = 0; k < left.size(); ++k)
    {
        left[k] = 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * leftHz * (double) k / rateHz);
        right[k] = 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * rightHz * (double) k / rateHz);
    }
    ASSERT_TRUE (feed.load (left, right));
}

// In a saved project, two stereo takes committed split one after the other:
// the first take's channel files keep its audio, and the second, suggested
// under the same name, gets files of its own.
TEST_F (RecordOverBridge, TwoTakesCommittedSplitKeepTwoPairsOfFilesWithTheirOwnAudio)
{
    const auto projectFolder = makeTemporaryFolder ("split-takes-");
    FakeJackInput feed (FakeJackOutput::uniqueName ("pairs"), 48000);
    ASSERT_TRUE (feed.isOpen());
    start();
    const auto saved = exchangeUntilPong (client, "PROJECT_SAVE_AS", jsonObject ({ { "filePath", projectFolder.getChildFile ("Takes.json").getFullPathName() } }),
                                          ++fence, replyTimeoutMs, [] (const WsTestClient::Message& m) { return m.type == "PROJECT_SAVED"; });
    ASSERT_TRUE (saved.has_value() && saved->size() == 1 && (bool) saved->front().payload.getProperty ("ok", false));

    struct Take
    {
        double leftHz, rightHz;
        const char* itemId;
        std::vector<juce::File> files;
    };
    Take takes[] = { { 1000.0, 250.0, "first", {} }, { 2000.0, 500.0, "second", {} } };
    for (auto& take : takes)
    {
        SCOPED_TRACE (take.itemId);
        feed.stop();
        loadTones (feed, take.leftHz, take.rightHz);
        ASSERT_TRUE (feed.play (FakeJackInput::Repeat::forever));
        if (sessionId.isEmpty())
        {
            ASSERT_EQ (openSession (feed.name()).getProperty ("status", {}).toString(), "idle");
            ASSERT_EQ ((int) control ("selectChannels", { { "channelCount", 2 } }).getProperty ("channelCount", 0), 2);
        }
        ASSERT_TRUE (recordFor (700.0).isObject());
        const auto ready = client.waitFor ("RECORD_RECORDING_READY", replyTimeoutMs);
        ASSERT_TRUE (ready.has_value());
        EXPECT_EQ (ready->getProperty ("suggestedName", {}).toString(), "Recording 1");
        const auto committed = commit (jsonObject ({ { "itemId", juce::String (take.itemId) + "-left" },
                                                     { "secondItemId", juce::String (take.itemId) + "-right" },
                                                     { "recordingId", ready->getProperty ("recordingId", {}) },
                                                     { "splitChannels", true } }));
        ASSERT_TRUE (committed.has_value());
        for (const auto& message : *committed)
            if (message.type == "SAMPLE_SAVED")
            {
                ASSERT_TRUE ((bool) message.payload.getProperty ("ok", false));
                take.files.emplace_back (message.payload.getProperty ("filePath", {}).toString());
            }
        ASSERT_EQ (take.files.size(), 2u);
    }

    juce::StringArray paths;
    for (const auto& take : takes)
        for (const auto& file : take.files)
            paths.addIfNotAlreadyThere (file.getFullPathName());
    EXPECT_EQ (paths.size(), 4) << paths.joinIntoString (", ");
    for (const auto& take : takes)
        for (size_t side = 0; side < 2; ++side)
        {
            int channels = 0;
            EXPECT_NEAR (crossingsIn (take.files[side], 24000, channels), side == 0 ? take.leftHz : take.rightHz, 4)
                << take.files[side].getFullPathName();
        }
    EXPECT_EQ (backend->stop(), 0);
    projectFolder.deleteRecursively();
}

// Speech under steady noise, recorded with the clean-up on: the take's floor
// is far below the noise the input carried, and the words are still there.
// (The clean-up's timing and its measures against the clean speech are the
// file-level tests'; here the take's place in the looping feed is unknown.)
TEST_F (RecordOverBridge, ATakeRecordedWithTheCleanUpOnLosesTheNoiseAndKeepsTheWords)
{
    const auto folder = makeTemporaryFolder ("record-cleanup-");
    FakeJackInput feed (FakeJackOutput::uniqueName ("voice"), 48000 * 10);
    ASSERT_TRUE (feed.isOpen());
    ASSERT_TRUE (loadNoisySpeech (feed, folder));
    folder.deleteRecursively();
    ASSERT_TRUE (feed.play (FakeJackInput::Repeat::forever));
    start();
    ASSERT_EQ (openSession (feed.name()).getProperty ("status", {}).toString(), "idle");
    EXPECT_TRUE ((bool) control ("setCleanupEnabled", { { "enabled", true } }).getProperty ("cleanupEnabled", false));

    ASSERT_TRUE (recordFor (3000.0).isObject());
    const auto ready = client.waitFor ("RECORD_RECORDING_READY", 30000);
    ASSERT_TRUE (ready.has_value());
    const auto take = readAudioFile (juce::File (ready->getProperty ("filePath", {}).toString()));
    ASSERT_GE (take.getNumSamples(), 48000 * 2);

    EXPECT_LT (noiseFloorDb (take, rateHz), -40.0) << "the feed's noise sits at -30 dB";
    EXPECT_GT (take.getMagnitude (0, 0, take.getNumSamples()), 0.2f) << "the words";
    EXPECT_EQ (backend->countInLog ("cleanup floor="), 1);
    EXPECT_EQ (backend->stop(), 0);
}

// A backend killed while a take is finalised: the capture is still there and
// reads back (or its finished form is complete), and the project file with
// the library item committed before opens as it was saved.
TEST_F (RecordOverBridge, AKillWhileATakeIsFinalisedLosesNeitherTheCaptureNorTheLibrary)
{
    const auto folder = makeTemporaryFolder ("record-kill-");
    FakeJackInput feed (FakeJackOutput::uniqueName ("killed"), 48000 * 10);
    ASSERT_TRUE (feed.isOpen());
    ASSERT_TRUE (loadNoisySpeech (feed, folder));
    ASSERT_TRUE (feed.play (FakeJackInput::Repeat::forever));
    start();
    const auto project = folder.getChildFile ("Session.qvp");
    ASSERT_TRUE (exchangeUntilPong (client, "PROJECT_SAVE_AS", jsonObject ({ { "filePath", project.getFullPathName() } }),
                                    ++fence, replyTimeoutMs, [] (const WsTestClient::Message&) { return false; }));
    ASSERT_EQ (openSession (feed.name()).getProperty ("status", {}).toString(), "idle");
    control ("setCleanupEnabled", { { "enabled", true } });

    ASSERT_TRUE (recordFor (1000.0).isObject());
    const auto first = client.waitFor ("RECORD_RECORDING_READY", 30000);
    ASSERT_TRUE (first.has_value());
    const auto committed = exchangeUntilPong (client, "RECORD_RECORDING_COMMIT",
                                              jsonObject ({ { "itemId", "kept-item" }, { "recordingId", first->getProperty ("recordingId", {}) } }),
                                              ++fence, replyTimeoutMs, [] (const WsTestClient::Message& m) { return m.type == "SAMPLE_SAVED"; });
    ASSERT_TRUE (committed.has_value() && committed->size() == 1);
    const juce::File keptFile (committed->front().payload.getProperty ("filePath", {}).toString());
    ASSERT_TRUE (exchangeUntilPong (client, "PROJECT_SAVE", {}, ++fence, replyTimeoutMs,
                                    [] (const WsTestClient::Message&) { return false; }));

    const auto finalising = recordFor (3000.0);
    backend->sendSignal (SIGKILL);
    EXPECT_EQ (backend->waitForExit(), 128 + SIGKILL);
    EXPECT_EQ (finalising.getProperty ("status", {}).toString(), "finalising");

    const auto recordings = keptFile.getParentDirectory();
    const auto captures = recordings.findChildFiles (juce::File::findFiles, false, "capture-*.wav");
    const auto finished = recordings.getChildFile ("Recording 2.wav");
    ASSERT_LE (captures.size(), 1);
    const auto capture = captures.isEmpty() ? juce::AudioBuffer<float>() : readAudioFile (captures.getFirst());
    const auto finishedTake = readAudioFile (finished);
    // The capture's header is at most a second behind its audio; a finished
    // take is complete before its capture goes.
    EXPECT_TRUE (capture.getNumSamples() >= 48000 * 2 || finishedTake.getNumSamples() >= 48000 * 3)
        << "capture " << capture.getNumSamples() << " samples, finished take " << finishedTake.getNumSamples();

    // The library as saved.
    BackendProcess next;
    ASSERT_TRUE (next.waitUntilRunning());
    WsTestClient second;
    ASSERT_TRUE (second.connect (next.port()));
    ASSERT_TRUE (second.send ("AUTH", jsonObject ({ { "token", "test-token" } })));
    const auto loaded = exchangeUntilPong (second, "PROJECT_LOAD", jsonObject ({ { "filePath", project.getFullPathName() } }),
                                           ++fence, replyTimeoutMs, [] (const WsTestClient::Message& m) { return m.type == "PROJECT_STATE"; });
    ASSERT_TRUE (loaded.has_value() && ! loaded->empty());
    // And a capture the kill left comes back as a take of its own.
    const auto library = loaded->back().payload.getProperty ("library", {});
    ASSERT_EQ (library.size(), 1 + captures.size());
    EXPECT_EQ (library[0].getProperty ("id", {}).toString(), "kept-item");
    EXPECT_TRUE (keptFile.existsAsFile());
    EXPECT_EQ (next.stop(), 0);
    folder.deleteRecursively();
}

// A backend killed while a take is being recorded: the next open of the
// project finds the capture and offers it in the library as a take, finished
// as it was captured.
TEST_F (RecordOverBridge, ATakeInterruptedByAKillIsInTheLibraryAtTheNextOpen)
{
    const auto folder = makeTemporaryFolder ("record-interrupted-");
    FakeJackInput feed (FakeJackOutput::uniqueName ("cut"), 48000);
    ASSERT_TRUE (feed.isOpen());
    loadTones (feed);
    ASSERT_TRUE (feed.play (FakeJackInput::Repeat::forever));
    start();
    const auto project = folder.getChildFile ("Session.qvp");
    ASSERT_TRUE (exchangeUntilPong (client, "PROJECT_SAVE_AS", jsonObject ({ { "filePath", project.getFullPathName() } }),
                                    ++fence, replyTimeoutMs, [] (const WsTestClient::Message&) { return false; }));
    ASSERT_EQ (openSession (feed.name()).getProperty ("status", {}).toString(), "idle");
    control ("start");
    for (auto recording = nextState(); (double) recording.getProperty ("recordedMs", 0.0) < 2500.0; recording = nextState())
        ASSERT_TRUE (recording.isObject());
    backend->sendSignal (SIGKILL);
    EXPECT_EQ (backend->waitForExit(), 128 + SIGKILL);
    const auto recordings = folder.getChildFile ("recordings");
    ASSERT_EQ (recordings.findChildFiles (juce::File::findFiles, false, "capture-*.wav").size(), 1);

    BackendProcess next;
    ASSERT_TRUE (next.waitUntilRunning());
    WsTestClient second;
    ASSERT_TRUE (second.connect (next.port()));
    ASSERT_TRUE (second.send ("AUTH", jsonObject ({ { "token", "test-token" } })));
    const auto loaded = exchangeUntilPong (second, "PROJECT_LOAD", jsonObject ({ { "filePath", project.getFullPathName() } }),
                                           ++fence, replyTimeoutMs, [] (const WsTestClient::Message& m) { return m.type == "PROJECT_STATE"; });
    ASSERT_TRUE (loaded.has_value() && ! loaded->empty());
    const auto library = loaded->back().payload.getProperty ("library", {});
    ASSERT_EQ (library.size(), 1);
    const juce::File take (library[0].getProperty ("filePath", {}).toString());
    EXPECT_EQ (take.getFileName(), "Recording 1.wav");
    EXPECT_EQ (take.getParentDirectory(), recordings);
    EXPECT_EQ (recordings.findChildFiles (juce::File::findFiles, false, "capture-*.wav").size(), 0);
    // The header, rewritten once a second, claimed about 2 s when the kill
    // came; brought up to the audio, the take holds what the writer had put
    // in the file, which trails the 2.5 s counted by the input by at most its
    // buffer's worth on a busy machine.
    EXPECT_GE (readAudioFile (take).getNumSamples(), (int) (2.25 * rateHz));
    EXPECT_TRUE (next.waitForLog ("recovered a take interrupted by a kill"));
    EXPECT_EQ (next.stop(), 0);
    folder.deleteRecursively();
}

TEST_F (RecordOverBridge, DiscardDropsTheTakeInReviewAndItsFile)
{
    FakeJackInput feed (FakeJackOutput::uniqueName ("dropped"), 48000);
    ASSERT_TRUE (feed.isOpen());
    loadTones (feed);
    ASSERT_TRUE (feed.play (FakeJackInput::Repeat::forever));
    start();
    ASSERT_EQ (openSession (feed.name()).getProperty ("status", {}).toString(), "idle");
    ASSERT_TRUE (recordFor (500.0).isObject());
    const auto ready = client.waitFor ("RECORD_RECORDING_READY", replyTimeoutMs);
    ASSERT_TRUE (ready.has_value());
    const juce::File take (ready->getProperty ("filePath", {}).toString());
    ASSERT_TRUE (take.existsAsFile());
    ASSERT_TRUE (stateWithStatus ("review").isObject());

    EXPECT_EQ (control ("discard").getProperty ("status", {}).toString(), "idle");
    EXPECT_FALSE (take.exists());
    const auto again = exchangeUntilPong (client, "RECORD_RECORDING_COMMIT",
                                          jsonObject ({ { "itemId", "gone" }, { "recordingId", ready->getProperty ("recordingId", {}) } }),
                                          ++fence, replyTimeoutMs, [] (const WsTestClient::Message& m) { return m.type == "SAMPLE_SAVED"; });
    ASSERT_TRUE (again.has_value() && again->size() == 1);
    EXPECT_EQ (again->front().payload.getProperty ("error", {}).toString(), "That recording is no longer available");
    EXPECT_EQ (backend->stop(), 0);
}

TEST_F (RecordOverBridge, ControlOfAnotherSessionIsIgnoredAndCalibrationNeedsAnOpenWindow)
{
    FakeJackInput feed (FakeJackOutput::uniqueName ("quiet"), 4800);
    ASSERT_TRUE (feed.isOpen());
    start();

    client.send ("RECORD_CALIBRATE_START");
    auto result = client.waitFor ("RECORD_CALIBRATE_STATE", replyTimeoutMs);
    ASSERT_TRUE (result.has_value());
    EXPECT_EQ (result->getProperty ("status", {}).toString(), "failed");
    EXPECT_EQ (result->getProperty ("error", {}).toString(), "Open the record window before calibrating.");

    ASSERT_EQ (openSession (feed.name()).getProperty ("status", {}).toString(), "idle");
    EXPECT_TRUE (control ("start", {}, "rec-somebody-else").isVoid());  // logged, not answered
    EXPECT_TRUE (backend->waitForLog ("RECORD_SESSION_CONTROL for a stale session=rec-somebody-else"));
    auto state = control ("setInputGain");  // no gain: 0 dB
    EXPECT_EQ ((double) state.getProperty ("inputGainDb", 1.0), 0.0);
    EXPECT_EQ (state.getProperty ("status", {}).toString(), "idle");

    // The feed plays nothing: the clicks are never heard.
    client.send ("RECORD_CALIBRATE_START");
    result = client.waitFor ("RECORD_CALIBRATE_STATE", replyTimeoutMs);
    ASSERT_TRUE (result.has_value());
    EXPECT_EQ (result->getProperty ("status", {}).toString(), "measuring");
    state = control ("start");
    EXPECT_EQ (state.getProperty ("status", {}).toString(), "idle");  // the input is on loan
    auto failed = calibrationResult();
    // A server starved for the whole window (a loaded machine) runs no cycle,
    // so nothing at all is captured: that is a different answer, rightly, and
    // the measurement is tried again.
    const juce::String nothingCaptured = "Nothing was captured. Check the input is receiving signal.";
    for (int retry = 0; retry < 3 && failed.getProperty ("error", {}).toString() == nothingCaptured; ++retry)
    {
        client.send ("RECORD_CALIBRATE_START");
        ASSERT_TRUE (client.waitFor ("RECORD_CALIBRATE_STATE", replyTimeoutMs).has_value());
        failed = calibrationResult();
    }
    ASSERT_TRUE (failed.isObject());
    EXPECT_EQ (failed.getProperty ("status", {}).toString(), "failed");
    EXPECT_EQ (failed.getProperty ("error", {}).toString(),
               "The clicks were not heard. Turn the output up, or check that the sound can reach the input you chose.");
    EXPECT_EQ (backend->stop(), 0);
}

TEST_F (RecordOverBridge, ACountedInTakeThroughALoopbackStartsOnTheFirstBeatOnceFinished)
{
    JackLoopback loopback (FakeJackOutput::uniqueName ("beat"), 960);
    ASSERT_TRUE (loopback.isOpen());
    start (loopback.name());
    ASSERT_EQ (openSession (loopback.name()).getProperty ("status", {}).toString(), "idle");

    // The round trip first. A measurement during which the server missed a
    // cycle may have lost a click on its way round the loop, and a busy
    // machine makes the server miss cycles often: such a measurement is made
    // again, up to maxCalibrations times. When every one that measured met a
    // missed cycle, the takes still run on the median of them, though none
    // is judged to the sample; when none measured at all, the case fails.
    constexpr int maxCalibrations = 6;
    double roundTripMs = 0.0;
    std::vector<double> measuredWithMissedCycles;
    juce::String outcomes;
    for (int attempt = 0; attempt < maxCalibrations && roundTripMs <= 0.0; ++attempt)
    {
        const auto xrunsBefore = loopback.getXruns();
        client.send ("RECORD_CALIBRATE_START");
        const auto result = calibrationResult();
        ASSERT_TRUE (result.isObject());
        // The server tells of a missed cycle after it, from its notification thread.
        juce::Thread::sleep (xrunNoticeMs);
        const bool missedCycle = loopback.getXruns() != xrunsBefore;
        outcomes << " " << result.getProperty ("status", {}).toString() << (missedCycle ? " (missed a cycle)" : "");
        if (result.getProperty ("status", {}) != "measured")
            continue;
        if (missedCycle)
            measuredWithMissedCycles.push_back (result.getProperty ("roundTripMs", 0.0));
        else
            roundTripMs = result.getProperty ("roundTripMs", 0.0);
    }
    const bool calibrationMetMissedCycles = roundTripMs <= 0.0;
    if (calibrationMetMissedCycles && ! measuredWithMissedCycles.empty())
    {
        std::sort (measuredWithMissedCycles.begin(), measuredWithMissedCycles.end());
        roundTripMs = measuredWithMissedCycles[measuredWithMissedCycles.size() / 2];
    }
    ASSERT_GT (roundTripMs, 0.0) << "no calibration measured the round trip:" << outcomes;
    control ("setCalibration", { { "roundTripMs", roundTripMs } });
    control ("setCountInBars", { { "bars", 1 } });
    control ("setClickEnabled", { { "enabled", true } });
    control ("selectChannels", { { "channelCount", 1 } });

    MetronomeClick reference;
    reference.build (rateHz);
    const auto& click = reference.getClickSamples();
    const float threshold = 1.0e-3f;
    int lead = 0;
    while (lead < (int) click.size() && std::abs (click[(size_t) lead]) <= threshold)
        ++lead;

    // A take during which the server missed a cycle can hold the first beat
    // anywhere (a block or many away): it is recorded again, up to maxTakes
    // times. A take is judged to half a millisecond only when neither it nor
    // the calibration it uses missed a cycle; on a machine too busy for the
    // server to keep time through any of them the case says so and skips.
    constexpr int maxTakes = 6;
    juce::String takesMissingCycles;
    for (int attempt = 0; attempt < maxTakes; ++attempt)
    {
        // From the playhead at 1 s (a stopped take went back to 0): the take
        // keeps a lead-in before its anchor, and its first beat (at the
        // project's 100 bpm, 1.2 s) lies inside it.
        statesFor ("TRANSPORT_SEEK", jsonObject ({ { "positionMs", 1000.0 } }));
        control ("setWindowMode", { { "mode", "playhead" } });
        const auto xrunsBefore = loopback.getXruns();
        EXPECT_EQ (control ("start").getProperty ("status", {}).toString(), "countIn");
        ASSERT_TRUE (stateWithStatus ("recording", 20000).isObject());
        for (auto recording = nextState(); (double) recording.getProperty ("recordedMs", 0.0) < 1000.0; recording = nextState())
            ASSERT_TRUE (recording.isObject());
        control ("stop");
        const auto ready = client.waitFor ("RECORD_RECORDING_READY", replyTimeoutMs);
        ASSERT_TRUE (ready.has_value());
        EXPECT_EQ ((double) ready->getProperty ("anchorMs", -1.0), 1000.0);
        EXPECT_GT ((double) ready->getProperty ("preRollMs", 0.0), 0.0);
        if (loopback.getXruns() != xrunsBefore || calibrationMetMissedCycles)
        {
            takesMissingCycles << " " << (int) (loopback.getXruns() - xrunsBefore);
            control ("discard");
            if (calibrationMetMissedCycles)
                break;  // no take can be judged on that calibration
            continue;
        }

        // Capture begins in the count-in's last quarter second, after its
        // last click: the take's first sound is the first beat, where the
        // take says its first beat is. Within half a millisecond (24
        // samples): the output and the input are two JACK clients, and where
        // in a cycle each is called moves a little between the calibration
        // and the take (0 to 4 samples on a quiet machine, up to 12 on two
        // busy cores); the calibration itself is good to a millisecond.
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (juce::File (ready->getProperty ("filePath", {}).toString())));
        ASSERT_NE (reader, nullptr);
        juce::AudioBuffer<float> take (1, (int) reader->lengthInSamples);
        ASSERT_TRUE (reader->read (&take, 0, take.getNumSamples(), 0, true, false));
        int onset = 0;
        while (onset < take.getNumSamples() && std::abs (take.getSample (0, onset)) <= threshold)
            ++onset;
        const auto firstBeat = std::llround ((double) ready->getProperty ("beatAnchorSec", 0.0) * rateHz);
        EXPECT_NEAR (onset - firstBeat, lead, 24.0) << "latency offset " << (double) ready->getProperty ("latencyOffsetMs", 0.0)
                                                   << " ms, round trip " << roundTripMs << " ms";
        EXPECT_EQ (backend->stop(), 0);
        return;
    }
    GTEST_SKIP() << "the server kept missing cycles: "
                 << (calibrationMetMissedCycles ? "every calibration that measured met some (" + outcomes + " )"
                                                : "cycles each take missed:" + takesMissingCycles);
}

class CalibrationOverLoopback : public RecordOverBridge, public testing::WithParamInterface<int>
{
};

TEST_P (CalibrationOverLoopback, MeasuresTheRoundTripWithinAMillisecond)
{
    const int delayFrames = GetParam();
    JackLoopback loopback (FakeJackOutput::uniqueName ("loop"), delayFrames);
    ASSERT_TRUE (loopback.isOpen());
    start (loopback.name());
    ASSERT_EQ (openSession (loopback.name()).getProperty ("status", {}).toString(), "idle");

    // A measurement during which the server missed a cycle may have lost a
    // block on its way round the loop: it is made again while time allows
    // (a busy machine can miss cycles for minutes), and one must count. A
    // measurement that met missed cycles and still came out right counts too;
    // one that met none must be right.
    const auto measuredRight = [&] (const juce::var& result)
    {
        return result.getProperty ("status", {}).toString() == "measured"
               && std::abs ((double) result.getProperty ("roundTripMs", 0.0) - delayFrames * 1000.0 / rateHz) <= 1.0
               && (int) result.getProperty ("clicksDetected", 0) >= 10;
    };
    bool measured = false;
    juce::String attempts;
    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    while (! measured && std::chrono::steady_clock::now() < giveUpAt)
    {
        const auto xrunsBefore = loopback.getXruns();
        client.send ("RECORD_CALIBRATE_START");
        const auto result = calibrationResult();
        ASSERT_TRUE (result.isObject());
        attempts << " [" << result.getProperty ("status", {}).toString() << " " << result.getProperty ("error", {}).toString()
                 << ", " << (int) (loopback.getXruns() - xrunsBefore) << " missed cycles]";
        if (loopback.getXruns() != xrunsBefore)
        {
            measured = measuredRight (result);
            continue;
        }
        ASSERT_EQ (result.getProperty ("status", {}).toString(), "measured") << result.getProperty ("error", {}).toString();
        EXPECT_NEAR ((double) result.getProperty ("roundTripMs", 0.0), delayFrames * 1000.0 / rateHz, 1.0);
        EXPECT_GE ((int) result.getProperty ("clicksDetected", 0), 10);
        measured = true;
    }
    EXPECT_TRUE (measured) << "every attempt met a missed server cycle: nothing was measured;" << attempts;
    EXPECT_EQ (backend->stop(), 0);
}

// 20 ms, and 400 ms: longer than the 300 ms between clicks, as a Bluetooth output may be.
INSTANTIATE_TEST_SUITE_P (Delays, CalibrationOverLoopback, testing::Values (960, 19200));
} // namespace
} // namespace quorvalen::test
