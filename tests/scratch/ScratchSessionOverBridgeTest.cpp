// Scratch sessions the way the frontend drives them, against the real backend
// on the run's JACK server: sessions on a WAV clip, an MP3 clip, a reversed and
// a warped clip and on a baked sample's saved source, their preparation
// progress and what it prepared (read back from the cache file), a re-open
// that is a cache hit, the platter and crossfader with the telemetry they
// move, a recording announced before the state that follows it, an unknown
// clip and a broken file in error, malformed requests refused, and close.
//
// The source's left channel is a ramp over the whole file and its right a
// constant: the level of the prepared audio's first quarter tells which end
// of which window it starts at.
#include "app/RouteTable.h"
#include "engine/BackendOnJack.h"
#include "scratch/ScratchPatternRecord.h"
#include "support/AudioFixtures.h"
#include "support/ParamNames.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvalen::test
{
namespace
{
constexpr double rateHz = 48000.0;
constexpr double sourceSeconds = 3.0;
constexpr double savedSourceSeconds = 2.0;
// Preparations queue behind one another on the render lane; a warp under the
// sanitizers on a machine running other suites takes seconds.
constexpr int preparationTimeoutMs = 90000;

/** Left: 0 .. 1 over the file; right: 0.5. */
juce::AudioBuffer<float> rampAndConstant (double seconds)
{
    const auto length = (int) (seconds * rateHz);
    juce::AudioBuffer<float> buffer (2, length);
    for (int i = 0; i < length; ++i)
    {
        buffer.setSample (0, i, (float) i / (float) length);
        buffer.setSample (1, i, 0.5f);
    }
    return buffer;
}

juce::String quoted (const juce::File& file) { return juce::JSON::toString (file.getFullPathName()); }

class ScratchSessionOverBridge : public BackendOnJackTest
{
protected:
    ScratchSessionOverBridge() : BackendOnJackTest ("qv-scratch-session") {}

    void SetUp() override
    {
        BackendOnJackTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;

        media = makeTemporaryFolder ("quorvalen-scratch-session-");
        const auto wav = media.getChildFile ("ramp.wav");
        writeWav (wav, rampAndConstant (sourceSeconds), rateHz);
        const auto mp3Source = media.getChildFile ("ramp-16.wav");
        writeWav (mp3Source, rampAndConstant (sourceSeconds), rateHz, 16);
        const auto mp3 = media.getChildFile ("ramp.mp3");
        if (const auto error = encodeMp3WithLame (mp3Source, mp3); error.isNotEmpty())
            GTEST_SKIP() << error;
        const auto baked = media.getChildFile ("baked.wav");
        writeWav (baked, rampAndConstant (1.0), rateHz);
        const auto savedSource = media.getChildFile ("baked-source.wav");
        writeWav (savedSource, rampAndConstant (savedSourceSeconds), rateHz);
        const auto broken = media.getChildFile ("broken.wav");
        ASSERT_TRUE (broken.replaceWithText ("RIFF but no audio at all"));

        projects = media.getChildFile ("projects");
        ASSERT_TRUE (projects.createDirectory());
        projectFile = projects.getChildFile ("scratch.json");
        const auto item = [] (const char* id, const char* kind, const juce::File& file, double durationMs,
                              const juce::String& more = {})
        {
            return juce::String (R"({"$type": "ITEM", "id": ")") + id + R"(", "kind": ")" + kind + R"(", "filePath": )"
                   + quoted (file) + R"(, "durationMs": )" + juce::String (durationMs) + R"(, "sampleRate": 48000, "channelCount": 2)"
                   + more + "}";
        };
        // A clip keeps the path of the file it plays, as "CLIP_ADD" stores it.
        const auto clip = [] (const char* id, const char* itemId, const juce::File& file, double offsetMs, const juce::String& more = {})
        {
            return juce::String (R"({"$type": "CLIP", "id": ")") + id + R"(", "libraryItemId": ")" + itemId
                   + R"(", "filePath": )" + quoted (file) + R"(, "offsetMs": )" + juce::String (offsetMs)
                   + R"(, "inMs": 500, "durationMs": 1500)" + more + "}";
        };
        const auto text = R"({"schemaVersion": 1, "project": {"$type": "PROJECT", "name": "Scratch", "bpm": 120, "$children": [)"
                          R"({"$type": "LIBRARY", "$children": [)"
                          + item ("wav", "source", wav, sourceSeconds * 1000.0) + ", "
                          + item ("mp3", "source", mp3, sourceSeconds * 1000.0) + ", "
                          + item ("baked", "sample", baked, 1000.0, R"(, "scratchSourcePath": )" + quoted (savedSource)) + ", "
                          + item ("lost", "sample", baked, 1000.0, R"(, "scratchSourcePath": )" + quoted (media.getChildFile ("gone.wav"))) + ", "
                          + item ("broken", "source", broken, 1000.0)
                          + R"(]}, {"$type": "TRACK", "id": "t1", "name": "Deck", "$children": [)"
                          + clip ("c-wav", "wav", wav, 0) + ", "
                          + clip ("c-rev", "wav", wav, 2000, R"(, "reversed": true)") + ", "
                          + clip ("c-warp", "wav", wav, 4000, R"(, "warpEnabled": true, "warpMode": "tonal", "tempoRatio": 1.25)") + ", "
                          + clip ("c-mp3", "mp3", mp3, 6000)
                          + "]}]}}";
        ASSERT_TRUE (projectFile.replaceWithText (text));

        startBackend();
        if (HasFatalFailure())
            return;
        // The session's telemetry is what these cases watch.
        auto passedOver = backendRoutes().typesWith (periodicTelemetry);
        passedOver.removeString ("SCRATCH_SESSION_STATE");
        client.passOver (passedOver);

        client.send ("PROJECT_LOAD", jsonObject ({ { "filePath", projectFile.getFullPathName() } }));
        ASSERT_TRUE (nextOf ("PROJECT_STATE", {}, 30000)) << backend->logText();
    }

    static juce::var scratchPayload (std::initializer_list<std::pair<const char*, juce::var>> keys)
    {
        auto payload = jsonObject ({ { "protocolVersion", 1 } });
        for (const auto& [key, value] : keys)
            payload.getDynamicObject()->setProperty (key, value);
        return payload;
    }

    /** A PING's answer fences everything the backend sent before it. */
    void readUpToFence()
    {
        const int id = ++fence;
        client.send ("PING", jsonObject ({ { "id", id } }));
        ASSERT_TRUE (nextOf ("PONG", [id] (const Message& m) { return (int) m.payload["id"] == id; }));
    }

    /** How many messages of the type have come so far. */
    int countReceived (const juce::String& type) const
    {
        return (int) std::count_if (received.begin(), received.end(), [&type] (const Message& m) { return m.type == type; });
    }

    /** Every state of one open, from "preparing" to where the preparation ended. */
    struct Opened
    {
        juce::String sessionId;
        std::vector<juce::var> states;
        const juce::var& last() const { return states.back(); }
    };

    Opened open (const char* key, const char* id)
    {
        Opened opened;
        client.send ("SCRATCH_SESSION_OPEN", scratchPayload ({ { key, id } }));
        // The new session's first state; the telemetry may still repeat an earlier one's.
        const auto first = nextOf ("SCRATCH_SESSION_STATE", [this, id] (const Message& m)
                                   { return m.payload["clipId"] == id && ! sessionsSeen.contains (m.payload["sessionId"].toString()); });
        if (! first)
            return opened;
        opened.sessionId = first->payload["sessionId"].toString();
        sessionsSeen.add (opened.sessionId);
        opened.states.push_back (first->payload);
        while (opened.last()["status"] == "preparing")
        {
            const auto next = nextOf ("SCRATCH_SESSION_STATE", [&opened] (const Message& m) { return m.payload["sessionId"] == opened.sessionId; },
                                      preparationTimeoutMs);
            if (! next)
                break;
            opened.states.push_back (next->payload);
        }
        return opened;
    }

    void control (const juce::String& sessionId, const char* action,
                  std::initializer_list<std::pair<const char*, juce::var>> keys = {})
    {
        auto payload = scratchPayload ({ { "sessionId", sessionId }, { "action", action } });
        for (const auto& [key, value] : keys)
            payload.getDynamicObject()->setProperty (key, value);
        client.send ("SCRATCH_SESSION_CONTROL", payload);
    }

    juce::Array<juce::File> cacheFiles() const
    {
        return projects.getChildFile ("scratch-cache").findChildFiles (juce::File::findFiles, false, "prepared-*.wav");
    }

    /** The cache file that appeared since `before`; none when not exactly one did. */
    juce::File newCacheFile (const juce::Array<juce::File>& before) const
    {
        juce::Array<juce::File> added;
        for (const auto& file : cacheFiles())
            if (! before.contains (file))
                added.add (file);
        return added.size() == 1 ? added[0] : juce::File();
    }

    /** The prepared audio as the cache file holds it. */
    static juce::AudioBuffer<float> readPrepared (const juce::File& file)
    {
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (file.createInputStream().release(), true));
        if (reader == nullptr)
            return {};
        juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&audio, 0, (int) reader->lengthInSamples, 0, true, true);
        return audio;
    }

    /** Nothing about a session since `mark` but the telemetry's repeat of
        its last state (the emitter also sends a state once it sees a change). */
    void expectNoChangeSince (size_t mark, const juce::var& lastState)
    {
        const auto expected = juce::JSON::toString (lastState, true);
        for (auto i = mark; i < received.size(); ++i)
            if (received[i].type.startsWith ("SCRATCH"))
                EXPECT_TRUE (received[i].type == "SCRATCH_SESSION_STATE" && juce::JSON::toString (received[i].payload, true) == expected)
                    << received[i].type << " " << juce::JSON::toString (received[i].payload, true);
    }

    int fence = 0;
    juce::StringArray sessionsSeen;
    juce::File projects, projectFile;
};

//==============================================================================
struct ClipCase
{
    const char* name;
    const char* clipId;
    double durationMs;  // of the prepared audio
    float firstQuarterLeft;  // the mean of its first quarter's left channel: where in the ramp it starts
    float tolerance;
    /** An MP3 item may gain its decoded copy between the opens: another
        source file, prepared anew. */
    bool reopensFromTheCache = true;
};

class ScratchClipSessions : public ScratchSessionOverBridge, public testing::WithParamInterface<ClipCase>
{
};

TEST_P (ScratchClipSessions, PrepareTheClipAsItPlaysReportingProgressThenReadyAndReopenFromTheCache)
{
    const auto& row = GetParam();
    const auto before = cacheFiles();
    const auto opened = open ("clipId", row.clipId);
    ASSERT_FALSE (opened.states.empty()) << backend->logText();
    EXPECT_EQ (opened.states.front()["status"].toString(), "preparing");
    EXPECT_EQ ((double) opened.states.front()["preparationProgress"], 0.0);
    EXPECT_EQ (opened.last()["status"].toString(), "ready") << juce::JSON::toString (opened.last());
    EXPECT_EQ ((double) opened.last()["preparationProgress"], 1.0);
    EXPECT_NEAR ((double) (juce::int64) opened.last()["durationUs"], row.durationMs * 1000.0, 1000.0);
    double progress = 0.0;
    for (const auto& state : opened.states)
    {
        EXPECT_GE ((double) state["preparationProgress"], progress) << "progress went back";
        progress = (double) state["preparationProgress"];
    }
    EXPECT_GE (opened.states.size(), 4u) << "preparing, the job's first report, its last, ready";

    const auto cached = newCacheFile (before);
    ASSERT_TRUE (cached.existsAsFile()) << "one cache file per preparation";
    const auto prepared = readPrepared (cached);
    ASSERT_EQ (prepared.getNumChannels(), 2);
    EXPECT_NEAR (prepared.getNumSamples(), row.durationMs * rateHz / 1000.0, 2.0);
    const auto quarter = prepared.getNumSamples() / 4;
    double sum = 0.0;
    for (int i = 0; i < quarter; ++i)
        sum += prepared.getSample (0, i);
    EXPECT_NEAR (sum / quarter, row.firstQuarterLeft, row.tolerance);

    if (! row.reopensFromTheCache)
        return;

    // The same clip again is a file read: the job reports 0 then 1.
    const auto again = open ("clipId", row.clipId);
    ASSERT_FALSE (again.states.empty());
    EXPECT_NE (again.sessionId, opened.sessionId);
    EXPECT_EQ (again.last()["status"].toString(), "ready");
    for (const auto& state : again.states)
    {
        const auto value = (double) state["preparationProgress"];
        EXPECT_TRUE (value == 0.0 || value == 1.0) << "a cache hit reported " << value;
    }
    EXPECT_EQ (cacheFiles().size(), before.size() + 1) << "nothing prepared again";

    const auto mark = received.size();
    client.send ("SCRATCH_SESSION_CLOSE", scratchPayload ({ { "sessionId", again.sessionId } }));
    readUpToFence();
    expectNoChangeSince (mark, again.last());
}

// The window is 500 .. 2000 ms of the 3 s ramp, so its first quarter
// averages the ramp at 687.5 ms, and reversed at 1812.5 ms. The MP3 decoder's
// delay shifts it a little; a stretch smears a ramp too much to read, so the
// warped clip is told by its length alone.
constexpr float forwardQuarter = 687.5f / 3000.0f, reversedQuarter = 1812.5f / 3000.0f;
INSTANTIATE_TEST_SUITE_P (Clips, ScratchClipSessions,
                          testing::Values (ClipCase { "Wav", "c-wav", 1500.0, forwardQuarter, 0.002f },
                                           ClipCase { "Reversed", "c-rev", 1500.0, reversedQuarter, 0.002f },
                                           ClipCase { "Warped", "c-warp", 1200.0, forwardQuarter, 1.0f },
                                           ClipCase { "Mp3", "c-mp3", 1500.0, forwardQuarter, 0.03f, false }),
                          rowName);

//==============================================================================
TEST_F (ScratchSessionOverBridge, ThePlatterAndCrossfaderMoveTheTelemetryAndARecordingIsAnnouncedBeforeItsState)
{
    const auto opened = open ("clipId", "c-wav");
    ASSERT_FALSE (opened.states.empty());
    ASSERT_EQ (opened.last()["status"].toString(), "ready");
    const auto& sessionId = opened.sessionId;

    control (sessionId, "crossfader", { { "value", 0.3 } });
    const auto faded = nextOf ("SCRATCH_SESSION_STATE", [] (const Message& m) { return (double) m.payload["crossfader"] == 0.3; });
    ASSERT_TRUE (faded) << "the crossfader's answer";

    // A hand on the platter pulling it along: the telemetry shows it held and turning.
    control (sessionId, "platterTouch", { { "deck", 1 }, { "touched", true } });
    double clientMs = 1000.0;
    bool turning = false;
    for (int i = 0; i < 200 && ! turning; ++i)
    {
        clientMs += 10.0;
        control (sessionId, "platterMove", { { "deck", 1 }, { "deltaTurns", 0.01 }, { "clientTimeMs", clientMs } });
        const auto state = nextOf ("SCRATCH_SESSION_STATE");
        ASSERT_TRUE (state);
        turning = state->payload["touched"] == juce::var (true) && (double) state->payload["platterTurns"] > 0.01
                  && (double) state->payload["playbackRate"] > 0.0;
    }
    EXPECT_TRUE (turning) << "no state showed the held platter turning";

    control (sessionId, "recordStart");
    ASSERT_TRUE (nextOf ("SCRATCH_SESSION_STATE", [] (const Message& m) { return m.payload["status"] == "recording"; }));
    for (int i = 0; i < 20; ++i)
    {
        clientMs += 10.0;
        control (sessionId, "platterMove", { { "deck", 1 }, { "deltaTurns", i % 10 < 5 ? 0.02 : -0.02 }, { "clientTimeMs", clientMs } });
    }
    control (sessionId, "crossfader", { { "value", 0.8 } });
    control (sessionId, "recordStop");

    const auto recorded = nextOf ("SCRATCH_PATTERN_RECORDED");
    ASSERT_TRUE (recorded);
    EXPECT_EQ (keysOf (recorded->payload), (std::vector<std::string> { "protocolVersion", "sessionId", "pattern" }));
    EXPECT_EQ (recorded->payload["sessionId"].toString(), sessionId);
    const auto& pattern = recorded->payload["pattern"];
    EXPECT_TRUE (pattern["name"].toString().startsWith ("Scratch ")) << pattern["name"].toString();
    EXPECT_EQ (pattern["provenance"]["sourceClipId"].toString(), "c-wav");
    EXPECT_GE (pattern["platter"].size(), 2);
    // The handler's state follows at once: nothing may come between.
    const auto after = nextOf ({});
    ASSERT_TRUE (after);
    EXPECT_EQ (after->type, "SCRATCH_SESSION_STATE");
    EXPECT_EQ (after->payload["status"].toString(), "ready");

    // A second stop finds nothing to stop: the state once more, no pattern.
    control (sessionId, "recordStop");
    readUpToFence();
    EXPECT_EQ (countReceived ("SCRATCH_PATTERN_RECORDED"), 1);
}

TEST_F (ScratchSessionOverBridge, ABakedSamplePreparesItsWholeSavedSourceAndSendsItsPeaksAfterTheState)
{
    const auto opened = open ("libraryItemId", "baked");
    ASSERT_FALSE (opened.states.empty());
    ASSERT_EQ (opened.last()["status"].toString(), "ready") << juce::JSON::toString (opened.last());
    EXPECT_NEAR ((double) (juce::int64) opened.last()["durationUs"], savedSourceSeconds * 1000000.0, 1000.0)
        << "the whole saved source, not the baked sample";

    const auto peaks = nextOf ("SCRATCH_SOURCE_PEAKS_READY");
    ASSERT_TRUE (peaks) << backend->logText();
    EXPECT_EQ (keysOf (peaks->payload), (std::vector<std::string> { "sessionId", "cachePath", "peakCount", "peaksPerSecond", "sampleRate" }));
    EXPECT_EQ (peaks->payload["sessionId"].toString(), opened.sessionId);
    EXPECT_TRUE (juce::File (peaks->payload["cachePath"].toString()).existsAsFile()) << "a path is reported once stored";
    EXPECT_NEAR ((double) peaks->payload["peaksPerSecond"], 48000.0 / 96.0, 1.0e-9);
    EXPECT_NEAR ((int) peaks->payload["peakCount"], savedSourceSeconds * 500.0, 2.0);
    EXPECT_EQ ((double) peaks->payload["sampleRate"], rateHz);
    // Sent after the state of the completion.
    size_t stateAt = 0, peaksAt = 0;
    for (size_t i = 0; i < received.size(); ++i)
    {
        if (received[i].type == "SCRATCH_SESSION_STATE" && received[i].payload["status"] == "ready")
            stateAt = i;
        if (received[i].type == "SCRATCH_SOURCE_PEAKS_READY")
            peaksAt = i;
    }
    EXPECT_LT (stateAt, peaksAt);

    // A saved source that is gone: the item's own audio, and no peaks.
    const auto lost = open ("libraryItemId", "lost");
    ASSERT_FALSE (lost.states.empty());
    EXPECT_EQ (lost.last()["status"].toString(), "ready");
    EXPECT_NEAR ((double) (juce::int64) lost.last()["durationUs"], 1000000.0, 1000.0);
    readUpToFence();
    EXPECT_EQ (countReceived ("SCRATCH_SOURCE_PEAKS_READY"), 1);
}

TEST_F (ScratchSessionOverBridge, UnknownOrBrokenSourcesEndInErrorAndMalformedRequestsChangeNothing)
{
    const auto unknown = open ("clipId", "no-such-clip");
    ASSERT_EQ (unknown.states.size(), 1u);
    EXPECT_EQ (unknown.last()["status"].toString(), "error");
    EXPECT_EQ (unknown.last()["error"].toString(), "The selected clip is unavailable");

    const auto broken = open ("libraryItemId", "broken");
    ASSERT_FALSE (broken.states.empty());
    EXPECT_EQ (broken.last()["status"].toString(), "error");
    EXPECT_EQ (broken.last()["error"].toString(), "Could not decode scratch source");

    // None of these is answered; the session stays as it was.
    client.send ("SCRATCH_SESSION_OPEN", scratchPayload ({ { "clipId", "c-wav" }, { "libraryItemId", "wav" } }));
    client.send ("SCRATCH_SESSION_OPEN", jsonObject ({ { "clipId", "c-wav" } }));
    control (broken.sessionId, "seek", { { "positionUs", 1.5 } });
    control (broken.sessionId, "crossfader", { { "value", 1.01 } });
    control (broken.sessionId, "play");  // a session in error plays nothing
    const auto mark = received.size();
    readUpToFence();
    expectNoChangeSince (mark, broken.last());
    EXPECT_TRUE (backend->waitForLog ("rejected malformed SCRATCH_SESSION_OPEN"));
    EXPECT_TRUE (backend->waitForLog ("rejected malformed SCRATCH_SESSION_CONTROL"));

    // Closing it sends nothing; a second close of the same id is stale.
    client.send ("SCRATCH_SESSION_CLOSE", scratchPayload ({ { "sessionId", broken.sessionId } }));
    client.send ("SCRATCH_SESSION_CLOSE", scratchPayload ({ { "sessionId", broken.sessionId } }));
    const auto closedMark = received.size();
    readUpToFence();
    expectNoChangeSince (closedMark, broken.last());
    EXPECT_TRUE (backend->waitForLog ("rejected stale or malformed SCRATCH_SESSION_CLOSE"));
    EXPECT_EQ (backend->countInLog ("rejected stale or malformed SCRATCH_SESSION_CLOSE"), 1);
}

//==============================================================================
// A shut-down while a long job of the session runs: the job sees the stop
// and the process ends as any other shut-down does.

/** Minutes of strokes back and forth inside the 1.5 s window of "c-wav",
    the hand on throughout: every frame of it is interpolated, so its bake
    takes minutes under the sanitizers. */
juce::var longStrokesPattern (int seconds)
{
    ScratchPattern pattern;
    pattern.id = "long-strokes";
    pattern.name = "Long strokes";
    pattern.durationUs = pattern.cropEndUs = (juce::int64) seconds * 1000000;
    for (int i = 0; i <= seconds; ++i)
        pattern.platter.push_back ({ (juce::int64) i * 1000000, i % 2 == 0 ? 0.2 : 0.6, true });
    pattern.crossfader = { { 0, 0.0 }, { pattern.durationUs, 0.0 } };
    return writeScratchPattern (pattern);
}

TEST_F (ScratchSessionOverBridge, AShutDownDuringALongBakeEndsTheBakeAndExitsCleanly)
{
    const auto opened = open ("clipId", "c-wav");
    ASSERT_FALSE (opened.states.empty());
    ASSERT_EQ (opened.last()["status"].toString(), "ready");

    // Ten minutes take over a minute to bake here: a bake that ignored the
    // stop would hold the shut-down far past the wait below.
    client.send ("SCRATCH_SAVE_AS_SAMPLE", scratchPayload ({ { "pattern", longStrokesPattern (600) }, { "itemId", "long-bake" } }));
    ASSERT_TRUE (backend->waitForLog ("SCRATCH_SAVE_AS_SAMPLE queued")) << backend->logText();
    readUpToFence();

    const auto exitCode = backend->stop (20000);
    EXPECT_EQ (exitCode, 0) << backend->stderrText();
    EXPECT_EQ (countReceived ("SAMPLE_SAVED"), 0) << "the bake did not finish before the stop";
    backend.reset();
}

TEST_F (ScratchSessionOverBridge, AShutDownDuringABackingRenderExitsCleanly)
{
    const auto opened = open ("clipId", "c-wav");
    ASSERT_FALSE (opened.states.empty());
    ASSERT_EQ (opened.last()["status"].toString(), "ready");

    client.send ("SCRATCH_BACKING_PREPARE",
                 scratchPayload ({ { "sessionId", opened.sessionId }, { "startAnchor", "arrangement" }, { "durationSec", 120 },
                                   { "trackIds", juce::Array<juce::var> { "t1" } } }));
    ASSERT_TRUE (nextOf ("SCRATCH_SESSION_STATE", [] (const Message& m) { return m.payload["backingStatus"] == "preparing"; }));

    const auto exitCode = backend->stop (60000);
    EXPECT_EQ (exitCode, 0) << backend->stderrText();
    backend.reset();
}

} // namespace
} // namespace quorvalen::test
