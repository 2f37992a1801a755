// A user's audition against the real backend on the run's JACK server: the
// PREVIEW requests over the bridge, and what the frontend sees of the preview
// through the replies and the telemetry while it plays, loops, changes its
// effects, stops and plays an MP3 (decoded once) to its end.
#include "support/AudioFixtures.h"
#include "support/BackendProcess.h"
#include "support/Json.h"
#include "support/TemporaryFolder.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>

namespace quorvalen::test
{
namespace
{
// Later checks depend on this length. Playback from 0 must still be below 1500 ms when the seek to
// 2000 ms is sent, and a loop from 500 ms to here has a lap of 2500 ms, so a wrap shows as a fall
// of far more than 1000 ms.
constexpr double wavDurationMs = 3000.0;
constexpr double mp3SourceDurationMs = 1000.0;

// Every wait is bounded, and long enough for a loaded machine running the
// suite in parallel under the sanitizers.
constexpr int replyTimeoutMs = 10000;
// The reply to an MP3 load comes only after the decode, so it gets a longer limit than other
// replies.
constexpr int decodeTimeoutMs = 30000;

/** A sine on every channel at half scale. */
juce::AudioBuffer<float> sine (int channels, double rateHz, double durationMs, double frequencyHz)
{
    // Rounded to whole frames: 3000 ms at 48000 Hz gives 144000 frames, 1000 ms at 44100 Hz gives
    // 44100.
    const int length = (int) std::lround (durationMs / 1000.0 * rateHz);
    juce::AudioBuffer<float> signal (channels, length);
    for (int c = 0; c < channels; ++c)
        for (int k = 0; k < length; ++k)
            signal.setSample (c, k, 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequencyHz * k / rateHz));
    return signal;
}

// A steady clock, so a change of the system time can neither stretch a deadline nor distort the
// measured telemetry rate.
double nowMs()
{
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Starts a backend process of its own for the test and talks to it through one authenticated
// client. Nearly all reading goes through readUntil, which logs each message with its arrival time
// in `received`. A test takes a mark(), lets messages arrive, and then asks since() what came
// after it, which is how it can prove that something did not arrive.
class PreviewOverBridge : public testing::Test
{
protected:
    using Message = WsTestClient::Message;

    void SetUp() override
    {
        // A skip here leaves SetUp at once and the test body does not run, but TearDown still
        // does, so it has to cope with members that were not set up.
        if (BackendProcess::jackServerName().empty())
            GTEST_SKIP() << "no JACK server configured for this run";

        media = makeTemporaryFolder ("quorvalen-audition-");
        wavFile = media.getChildFile ("tone.wav");
        mp3File = media.getChildFile ("song.mp3");
        writeWav (wavFile, sine (2, 48000.0, wavDurationMs, 440.0), 48000.0);
        const auto mp3Source = media.getChildFile ("song-source.wav");
        writeWav (mp3Source, sine (2, 44100.0, mp3SourceDurationMs, 660.0), 44100.0, 16);
        // The encoder reports failure as a non-empty text, which becomes the reason for the skip.
        // The temporary folder exists by now and is removed in TearDown.
        if (const auto error = encodeMp3WithLame (mp3Source, mp3File); error.isNotEmpty())
            GTEST_SKIP() << error;

        BackendOptions options;
        options.useJackServer = true;
        backend = std::make_unique<BackendProcess> (std::move (options));
        ASSERT_TRUE (backend->waitUntilRunning());
        ASSERT_TRUE (backend->waitForLog ("startup complete @ "));
        ASSERT_TRUE (client.connect (backend->port()));
        client.passOver ({});  // the telemetry is what this test watches
        client.send ("AUTH", jsonObject ({ { "token", "test-token" } }));

        // Playback needs a running device, so any state other than "ready" ends the test here
        // instead of as a timeout later. Messages that arrive ahead of the status are already in
        // `received`, so a test must take its own mark before counting.
        const auto status = readUntil ([] (const Message& m) { return m.type == "ENGINE_AUDIO_STATUS"; }, replyTimeoutMs);
        ASSERT_TRUE (status.has_value());
        ASSERT_EQ (status->payload.getProperty ("state", {}).toString(), "ready") << backend->logText();
    }

    void TearDown() override
    {
        // Null when SetUp skipped before starting the process. A non-zero exit code fails the test
        // even if every check in its body passed.
        if (backend != nullptr)
        {
            EXPECT_EQ (backend->stop(), 0) << backend->stderrText();
            backend.reset();
        }
        // An empty File means no folder was created. The folder goes last, after the backend that
        // reads from it has stopped.
        if (media != juce::File())
            media.deleteRecursively();
    }

    //==============================================================================
    /** Reads until `accept` takes a message (returned) or the time runs out.
        Everything read is kept in `received`, in order. */
    std::optional<Message> readUntil (const std::function<bool (const Message&)>& accept, int timeoutMs)
    {
        // One deadline covers the whole call. The time left is worked out again after each
        // message, so steady telemetry that `accept` turns down cannot prolong the wait.
        const double deadline = nowMs() + timeoutMs;
        for (double left = timeoutMs; left > 0.0; left = deadline - nowMs())
        {
            // Rounded up, so that a remainder such as 0.3 ms waits 1 ms and is not cut to a wait
            // of 0.
            auto message = client.nextMessage ((int) std::ceil (left));
            if (! message)
                break;
            // Stored before it is offered to `accept`, so the accepted message is also the last
            // entry of `received`. The seek check relies on that.
            received.push_back ({ *message, nowMs() });
            if (accept (*message))
                return message;
        }
        return std::nullopt;
    }

    /** Everything that arrives within the next `ms`. */
    void readFor (int ms)
    {
        // Nothing is accepted, so the read runs into its time limit; its only effect is what it
        // adds to `received`.
        readUntil ([] (const Message&) { return false; }, ms);
    }

    // Messages of other types that come first are passed over but stay in `received`. An empty
    // result means the time ran out.
    std::optional<juce::var> readPayload (const char* type, int timeoutMs = replyTimeoutMs)
    {
        const auto message = readUntil ([type] (const Message& m) { return m.type == type; }, timeoutMs);
        return message ? std::optional<juce::var> (message->payload) : std::nullopt;
    }

    /** The next "PREVIEW_POSITION" that `accept` takes. */
    std::optional<juce::var> readPosition (const std::function<bool (double positionMs, bool playing)>& accept,
                                           int timeoutMs = replyTimeoutMs)
    {
        // Positions that are turned down are still recorded, so the way to the accepted one can be
        // examined afterwards.
        const auto message = readUntil (
            [&accept] (const Message& m)
            {
                return m.type == "PREVIEW_POSITION"
                       && accept ((double) m.payload["positionMs"], (bool) m.payload["isPlaying"]);
            },
            timeoutMs);
        return message ? std::optional<juce::var> (message->payload) : std::nullopt;
    }

    struct Stamped
    {
        juce::var payload;
        double atMs;
    };

    /** What arrived of a type since `mark` (an index into `received`). */
    std::vector<Stamped> since (size_t mark, const char* type) const
    {
        // The payloads are copied out, so the result stays valid while later reads make `received`
        // grow and move its elements.
        std::vector<Stamped> found;
        for (auto i = mark; i < received.size(); ++i)
            if (received[i].message.type == type)
                found.push_back ({ received[i].message.payload, received[i].atMs });
        return found;
    }

    // An index, not an iterator: it survives the growth of the vector, and since nothing is
    // removed from `received` it keeps pointing at the same moment.
    size_t mark() const { return received.size(); }

    // The default payload is an empty object, made anew for each call. The assertion inside
    // returns only from this helper; a test goes on after a failed send and stops at its next
    // asserted read.
    void send (const char* type, const juce::var& payload = juce::var (new juce::DynamicObject()))
    {
        ASSERT_TRUE (client.send (type, payload));
    }

    /** The items need not be in the project: the request names the file. */
    void load (const juce::String& itemId, const juce::File& file)
    {
        send ("PREVIEW_LOAD", jsonObject ({ { "libraryItemId", itemId }, { "filePath", file.getFullPathName() } }));
    }

    // Counts over the whole log text, not from a mark, so an expected count of 1 means once in the
    // backend's run so far.
    int countInLog (const std::string& text) const { return backend->countInLog (text); }

    /** The file a preview load opened, from its "loaded" log line; the last such line. */
    juce::String lastLoadedPath() const
    {
        // Cuts the path out between two fixed pieces of text: "[preview] loaded /tmp/a.wav inMs=0"
        // gives "/tmp/a.wav". It depends on the wording of that log line.
        const juce::String log (backend->logText());
        const auto line = log.fromLastOccurrenceOf ("[preview] loaded ", false, false);
        return line.upToFirstOccurrenceOf (" inMs=", false, false);
    }

    juce::File media, wavFile, mp3File;
    std::unique_ptr<BackendProcess> backend;
    WsTestClient client;

    struct Received
    {
        Message message;
        double atMs;
    };
    // In order of arrival and only ever appended to, which keeps earlier marks valid.
    std::vector<Received> received;
};

// One long session in which each stage starts from the state the one before left behind: the seek
// needs the playing preview, the effects run inside the loop, and the MP3 generations are compared
// with the WAV's. Stages cannot be reordered or removed on their own. `from` is marked afresh
// before the messages of a stage are counted.
TEST_F (PreviewOverBridge, AuditionsWavAndMp3)
{
    // Load: the state follows with the item, loaded, stopped, its length.
    load ("tone-item", wavFile);
    auto state = readPayload ("PREVIEW_STATE");
    ASSERT_TRUE (state.has_value()) << backend->logText();
    // The reply to a load names the item. The state sent when playback ends, checked near the end
    // of this test, has the same keys without libraryItemId.
    EXPECT_EQ (keysOf (*state), (std::vector<std::string> { "libraryItemId", "isPlaying", "isLoaded", "durationMs", "generation" }));
    EXPECT_EQ ((*state)["libraryItemId"].toString(), "tone-item");
    EXPECT_TRUE ((bool) (*state)["isLoaded"]);
    EXPECT_FALSE ((bool) (*state)["isPlaying"]);
    EXPECT_NEAR ((double) (*state)["durationMs"], wavDurationMs, 0.5);
    // Kept for comparison: it must be unchanged in the positions while playing and in the state
    // after the stop, and must be exceeded by the next load.
    const auto wavGeneration = (juce::int64) (*state)["generation"];
    EXPECT_GE (wavGeneration, 1);

    // Play: answered at once, then positions rise at about the telemetry rate.
    send ("PREVIEW_PLAY");
    state = readPayload ("PREVIEW_STATE");
    ASSERT_TRUE (state.has_value());
    EXPECT_TRUE ((bool) (*state)["isPlaying"]);
    EXPECT_TRUE ((bool) (*state)["isLoaded"]);

    // Waiting for the first position above zero keeps the device's start-up time out of the rate
    // measured next.
    ASSERT_TRUE (readPosition ([] (double positionMs, bool) { return positionMs > 0.0; }).has_value())
        << "the device plays the preview";
    auto from = mark();
    readFor (800);
    const auto playing = since (from, "PREVIEW_POSITION");
    ASSERT_GE (playing.size(), 2u);
    // Measured between the first and last arrival, not over the 800 ms of reading. 25 positions
    // with 0.8 s between first and last are 24 intervals, so 30 Hz. The check above for two
    // positions guards the index and the division.
    const double windowSeconds = (playing.back().atMs - playing.front().atMs) / 1000.0;
    const double rateHz = (double) (playing.size() - 1) / windowSeconds;
    EXPECT_GE (rateHz, 15.0) << playing.size() << " positions in " << windowSeconds << " s";
    EXPECT_LE (rateHz, 75.0) << playing.size() << " positions in " << windowSeconds << " s";
    double previousMs = -1.0;
    for (const auto& position : playing)
    {
        EXPECT_TRUE ((bool) position.payload["isPlaying"]);
        EXPECT_EQ ((juce::int64) position.payload["generation"], wavGeneration);
        EXPECT_GE ((double) position.payload["positionMs"], previousMs) << "positions never go back while playing";
        previousMs = position.payload["positionMs"];
    }
    const double firstMs = playing.front().payload["positionMs"];
    EXPECT_GE (previousMs - firstMs, 200.0) << "the position follows the played audio";
    // A precondition for the seek check: if playback had already reached 1500 ms, a jump to 2000
    // ms could not be told from ordinary progress.
    ASSERT_LT (previousMs, 1500.0) << "far from the seek target";

    // Seek: no reply; the position jumps there in one step.
    const auto beforeSeek = from;
    from = mark();
    send ("PREVIEW_SEEK", jsonObject ({ { "positionMs", 2000.0 } }));
    // Reports sent before the seek took effect lie below 2000 ms and are passed over.
    auto jumped = readPosition ([] (double positionMs, bool) { return positionMs >= 2000.0; });
    ASSERT_TRUE (jumped.has_value());
    EXPECT_LT ((double) (*jumped)["positionMs"], 2400.0);
    EXPECT_TRUE ((bool) (*jumped)["isPlaying"]);
    auto positions = since (beforeSeek, "PREVIEW_POSITION");
    ASSERT_GE (positions.size(), 2u);
    // The last entry is the accepted jump, so the one before it is the last position from before
    // the seek. A preview that ran quickly through 1600 or 1800 ms would fail here.
    EXPECT_LT ((double) positions[positions.size() - 2].payload["positionMs"], 1500.0) << "one step, not a run";
    EXPECT_TRUE (since (from, "PREVIEW_STATE").empty()) << "a seek has no reply";

    // Loop to the end of the file: the preview wraps back to the loop start,
    // twice, and is never reported ended, stopped or past its end.
    from = mark();
    send ("PREVIEW_SET_LOOP", jsonObject ({ { "enabled", true }, { "startMs", 500.0 }, { "endMs", wavDurationMs } }));
    for (int wrap = 0; wrap < 2; ++wrap)
    {
        // Starts at 0 for each wrap, so the first position read cannot count as a fall. From 2980
        // to 510 ms is one, because 510 is below 1980.
        double lastMs = 0.0;
        const auto wrapped = readPosition (
            [&lastMs] (double positionMs, bool)
            {
                const bool back = positionMs < lastMs - 1000.0;
                lastMs = positionMs;
                return back;
            });
        ASSERT_TRUE (wrapped.has_value()) << "wrap " << wrap;
        EXPECT_GE ((double) (*wrapped)["positionMs"], 500.0);
        EXPECT_LT ((double) (*wrapped)["positionMs"], 1000.0);
        EXPECT_TRUE ((bool) (*wrapped)["isPlaying"]);
    }
    // Both lists reach back to before the loop was set, so they cover the two wraps and the laps
    // between them.
    EXPECT_TRUE (since (from, "PREVIEW_ENDED").empty());
    EXPECT_TRUE (since (from, "PREVIEW_STATE").empty());
    for (const auto& position : since (from, "PREVIEW_POSITION"))
    {
        EXPECT_TRUE ((bool) position.payload["isPlaying"]) << juce::JSON::toString (position.payload, true);
        EXPECT_LE ((double) position.payload["positionMs"], wavDurationMs);
    }

    // Effects while playing: each is taken without a reply, the preview keeps
    // playing (still looping) and the master carries its sound.
    struct Change
    {
        const char* type;
        juce::var payload;
        const char* logged;
    };
    // These requests get no reply, so each is paired with the log text that shows it was taken.
    // The brake and backspin requests send only "on"; the 0.6 seconds in their log lines is the
    // backend's own value.
    const Change changes[] = {
        { "PREVIEW_SET_WARP", jsonObject ({ { "warpEnabled", true }, { "tempoRatio", 1.5 }, { "semitones", 2.0 } }),
          "[bridge] recv PREVIEW_SET_WARP" },
        { "PREVIEW_SET_ENVELOPE",
          jsonObject ({ { "points", juce::Array<juce::var> { jsonObject ({ { "timeMs", 0.0 }, { "gain", 1.0 } }),
                                                             jsonObject ({ { "timeMs", 3000.0 }, { "gain", 0.5 } }) } } }),
          "[preview] setPreviewEnvelope n=2" },
        { "PREVIEW_SET_REVERSED", jsonObject ({ { "reversed", true } }), "[preview] setPreviewReversed 1" },
        { "PREVIEW_SET_BRAKE", jsonObject ({ { "on", true } }), "[preview] setPreviewBrake seconds=0.6" },
        { "PREVIEW_SET_BACKSPIN", jsonObject ({ { "on", true } }), "[preview] setPreviewBackspin seconds=0.6" },
        { "PREVIEW_SET_METRONOME", jsonObject ({ { "enabled", true }, { "bpm", 120.0 }, { "beatAnchorSec", 0.0 } }),
          "[preview] clip-editor metronome on" },
    };
    from = mark();
    for (const auto& change : changes)
        send (change.type, change.payload);
    // Sent after all the changes, so the PONG shows the connection still answers once they have
    // gone out. That is why PONG is among the allowed types below.
    send ("PING", jsonObject ({ { "id", 1 } }));
    ASSERT_TRUE (readPayload ("PONG").has_value());
    for (const auto& change : changes)
        EXPECT_TRUE (backend->waitForLog (change.logged, replyTimeoutMs)) << change.type;

    readFor (1000);
    const juce::StringArray telemetry { "PREVIEW_POSITION", "MASTER_LEVEL", "PLAYHEAD_UPDATE", "PONG" };
    // Checks against a list of allowed types, so an error or a reply of any other type fails,
    // whatever it is called.
    for (auto i = from; i < received.size(); ++i)
        EXPECT_TRUE (telemetry.contains (received[i].message.type)) << "no reply, no error: " << received[i].message.text;
    positions = since (from, "PREVIEW_POSITION");
    EXPECT_GE (positions.size(), 10u);
    for (const auto& position : positions)
        EXPECT_TRUE ((bool) position.payload["isPlaying"]) << juce::JSON::toString (position.payload, true);
    float loudest = 0.0f;
    for (const auto& level : since (from, "MASTER_LEVEL"))
        for (const char* side : { "peakL", "peakR" })
        {
            const auto& peak = level.payload[side];
            // A peak that is a whole number, such as 0, can arrive as an integer, so both number
            // types are accepted.
            ASSERT_TRUE (peak.isDouble() || peak.isInt()) << juce::JSON::toString (level.payload, true);
            ASSERT_TRUE (std::isfinite ((double) peak));
            loudest = std::max (loudest, (float) (double) peak);
        }
    EXPECT_GT (loudest, 0.05f) << "the preview sounds through the master";

    // Stop: stopped and rewound; one position report of the start, then quiet.
    from = mark();
    send ("PREVIEW_STOP");
    state = readPayload ("PREVIEW_STATE");
    ASSERT_TRUE (state.has_value());
    EXPECT_FALSE ((bool) (*state)["isPlaying"]);
    EXPECT_TRUE ((bool) (*state)["isLoaded"]);
    EXPECT_NEAR ((double) (*state)["durationMs"], wavDurationMs, 0.5);
    EXPECT_EQ ((juce::int64) (*state)["generation"], wavGeneration);
    // The first position after the state has to be the rewound one; a late report from the playing
    // preview would fail the checks below.
    auto rewound = readPayload ("PREVIEW_POSITION");
    ASSERT_TRUE (rewound.has_value());
    EXPECT_EQ ((double) (*rewound)["positionMs"], 0.0);
    EXPECT_FALSE ((bool) (*rewound)["isPlaying"]);
    // Marked after the rewind report, so that one is not counted as a repeat.
    from = mark();
    readFor (400);
    EXPECT_TRUE (since (from, "PREVIEW_POSITION").empty()) << "a stopped preview is not repeated";

    // An MP3 is decoded to a WAV copy before it is auditioned; auditioning it
    // again plays the same copy without a second decode.
    juce::String decodedPath;
    juce::int64 mp3Generation = 0;
    // The first round has to decode, the second has to find the copy. Both go through the same
    // checks.
    for (int round = 0; round < 2; ++round)
    {
        load ("song-item", mp3File);
        state = readPayload ("PREVIEW_STATE", decodeTimeoutMs);
        ASSERT_TRUE (state.has_value()) << backend->logText();
        EXPECT_EQ ((*state)["libraryItemId"].toString(), "song-item");
        EXPECT_TRUE ((bool) (*state)["isLoaded"]);
        EXPECT_FALSE ((bool) (*state)["isPlaying"]);
        // MP3 is coded in frames of 1152 samples, about 26 ms at 44.1 kHz, and encoders add
        // padding, so the decoded length is not exactly that of the source.
        EXPECT_NEAR ((double) (*state)["durationMs"], mp3SourceDurationMs, 100.0);
        // Loading the same file again also raises the generation: round 0 is compared with the
        // WAV, round 1 with round 0.
        EXPECT_GT ((juce::int64) (*state)["generation"], round == 0 ? wavGeneration : mp3Generation);
        mp3Generation = (*state)["generation"];

        const auto loaded = lastLoadedPath();
        EXPECT_TRUE (loaded.endsWith (".wav")) << loaded;
        EXPECT_TRUE (juce::File (loaded).existsAsFile()) << loaded;
        EXPECT_FALSE (juce::File (loaded).isAChildOf (media)) << "the decoded copy lives in the cache: " << loaded;
        // In round 0 the comparison below is with itself; it tells something only in round 1,
        // where the path must not have changed.
        if (round == 0)
            decodedPath = loaded;
        EXPECT_EQ (loaded, decodedPath);
    }
    // Counted after both rounds, so a second decode would make it 2.
    EXPECT_EQ (countInLog ("[preview] decoding song.mp3 before audition"), 1) << backend->logText();
    EXPECT_EQ (countInLog ("[decodedcache] wrote song.mp3 -> "), 1) << backend->logText();

    // Played to its end: the end, then the state, then no position until it moves.
    send ("PREVIEW_PLAY");
    state = readPayload ("PREVIEW_STATE");
    ASSERT_TRUE (state.has_value());
    EXPECT_TRUE ((bool) (*state)["isPlaying"]);
    from = mark();
    const auto ended = readPayload ("PREVIEW_ENDED");
    ASSERT_TRUE (ended.has_value()) << backend->logText();
    EXPECT_EQ ((juce::int64) (*ended)["generation"], mp3Generation);
    positions = since (from, "PREVIEW_POSITION");
    EXPECT_GE (positions.size(), 5u);
    for (const auto& position : positions)
        EXPECT_EQ ((juce::int64) position.payload["generation"], mp3Generation);

    // Read straight from the client, not through readUntil, so no message can slip in unnoticed
    // between the end and the state. This message is therefore missing from `received`.
    const auto afterEnd = client.nextMessage (replyTimeoutMs);
    ASSERT_TRUE (afterEnd.has_value());
    EXPECT_EQ (afterEnd->type, "PREVIEW_STATE") << afterEnd->text;
    EXPECT_EQ (keysOf (afterEnd->payload), (std::vector<std::string> { "isPlaying", "isLoaded", "durationMs", "generation" }));
    EXPECT_FALSE ((bool) afterEnd->payload["isPlaying"]);
    EXPECT_TRUE ((bool) afterEnd->payload["isLoaded"]);
    EXPECT_NEAR ((double) afterEnd->payload["durationMs"], mp3SourceDurationMs, 100.0);
    EXPECT_EQ ((juce::int64) afterEnd->payload["generation"], mp3Generation);

    from = mark();
    readFor (500);
    EXPECT_TRUE (since (from, "PREVIEW_POSITION").empty());
    EXPECT_TRUE (since (from, "PREVIEW_ENDED").empty());
    EXPECT_TRUE (since (from, "PREVIEW_STATE").empty());

    // The preview is stopped but still loaded, so the seek is reported by a position with
    // isPlaying false, without a play request.
    send ("PREVIEW_SEEK", jsonObject ({ { "positionMs", 400.0 } }));
    const auto moved = readPayload ("PREVIEW_POSITION");
    ASSERT_TRUE (moved.has_value());
    EXPECT_NEAR ((double) (*moved)["positionMs"], 400.0, 1.0);
    EXPECT_FALSE ((bool) (*moved)["isPlaying"]);
    EXPECT_EQ ((juce::int64) (*moved)["generation"], mp3Generation);
}

} // namespace
} // namespace quorvalen::test
