// A clip added the way the frontend adds one, against the real backend on the
// run's JACK server: "CLIP_ADD" for a WAV and an MP3 library item over the
// bridge, every message of its road (the answer, the dirty flag, the undo
// state, the waveform, the tempo analysis and the seeded project tempo), the
// refusals that change nothing, the clips heard at their positions in what
// reaches the output device, and an undo that takes a clip out of the engine.
//
// Two tracks panned hard left and right: the left one plays a reference clip
// from timeline 0, so the left channel tells where the timeline starts in the
// captured output and the right one where the clips under test sound.
#include "engine/BackendOnJack.h"
#include "library/tempo/TempoSignals.h"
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
using Message = WsTestClient::Message;

constexpr double deviceRateHz = 48000.0;  // the run's JACK server's rate: the WAV plays unresampled
constexpr double clickBpm = 120.0;
constexpr double sourceSeconds = 6.0;
constexpr float onsetThreshold = 0.1f;

constexpr double wavClipAtMs = 700.0;
constexpr double wavClipLengthMs = 1000.0;
constexpr double mp3ClipAtMs = 2500.0;
constexpr double captureMs = 4000.0;  // from the reference's first click on

// The tempo analysis of a file runs on the pool beside everything else.
constexpr int analysisTimeoutMs = 60000;

double nowMs()
{
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

int samplesAt (double ms) { return (int) std::lround (ms * deviceRateHz / 1000.0); }

/** Clicks at 120 BPM from the first sample on: a tempo the analysis finds, and
    an attack sharp enough to place a clip to the sample. */
juce::AudioBuffer<float> clicks (double rateHz)
{
    const auto samples = clickTrack (clickBpm, sourceSeconds, rateHz, 0.0);
    juce::AudioBuffer<float> buffer (1, (int) samples.size());
    buffer.copyFrom (0, 0, samples.data(), (int) samples.size());
    return buffer;
}

/** The first index at or after `from` whose magnitude passes the threshold; -1 when none. */
long firstOnset (const float* samples, long count, long from = 0)
{
    for (long i = std::max (from, 0L); i < count; ++i)
        if (std::abs (samples[i]) > onsetThreshold)
            return i;
    return -1;
}

float peakIn (const std::vector<float>& samples, long from, long to)
{
    float peak = 0.0f;
    for (long i = std::max (from, 0L); i < std::min (to, (long) samples.size()); ++i)
        peak = std::max (peak, std::abs (samples[(size_t) i]));
    return peak;
}

class ClipAddOverBridge : public BackendOnJackTest
{
protected:
    ClipAddOverBridge() : BackendOnJackTest ("qv-clip-add") {}

    void SetUp() override
    {
        BackendOnJackTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;

        media = makeTemporaryFolder ("quorvalen-clip-add-");
        wavFile = media.getChildFile ("clicks.wav");
        mp3File = media.getChildFile ("clicks.mp3");
        const auto wavClicks = clicks (deviceRateHz);
        writeWav (wavFile, wavClicks, deviceRateHz);
        for (int k = 0; k < 8; ++k)
            clickOnsets.push_back (firstOnset (wavClicks.getReadPointer (0), wavClicks.getNumSamples(), samplesAt (k * 500.0)));
        const auto mp3Source = media.getChildFile ("clicks-source.wav");
        writeWav (mp3Source, clicks (44100.0), 44100.0, 16);
        if (const auto error = encodeMp3WithLame (mp3Source, mp3File); error.isNotEmpty())
            GTEST_SKIP() << error;

        startBackend();
    }

    /** A PING's answer fences everything the backend sent before it. */
    void readUpToFence()
    {
        const int id = ++fence;
        client.send ("PING", jsonObject ({ { "id", id } }));
        ASSERT_TRUE (nextOf ("PONG", [id] (const Message& m) { return (int) m.payload["id"] == id; }));
    }

    std::vector<Message> receivedSince (size_t mark, const juce::String& type) const
    {
        std::vector<Message> matching;
        for (auto i = mark; i < received.size(); ++i)
            if (received[i].type == type)
                matching.push_back (received[i]);
        return matching;
    }

    static juce::var clipAdd (const char* trackId, const char* clipId, const char* itemId, double positionMs,
                              std::initializer_list<std::pair<const char*, juce::var>> more = {})
    {
        auto payload = jsonObject ({ { "trackId", trackId }, { "clipId", clipId }, { "libraryItemId", itemId },
                                     { "positionMs", positionMs } });
        for (const auto& [key, value] : more)
            payload.getDynamicObject()->setProperty (key, value);
        return payload;
    }

    void libraryAdd (const char* itemId, const juce::File& file)
    {
        client.send ("LIBRARY_ADD", jsonObject ({ { "itemId", itemId }, { "filePath", file.getFullPathName() },
                                                  { "fileName", file.getFileName() } }));
    }

    /** "CLIP_ADDED" or "CLIP_ADD_FAILED" for the clip; the answer's payload. */
    juce::var answerTo (const juce::var& request)
    {
        client.send ("CLIP_ADD", request);
        const auto clipId = request["clipId"].toString();
        const auto answer = nextOf ({}, [&clipId] (const Message& m)
                                    { return (m.type == "CLIP_ADDED" || m.type == "CLIP_ADD_FAILED") && m.payload["clipId"] == clipId; });
        return answer ? answer->payload : juce::var();
    }

    juce::var lastUndoState()
    {
        readUpToFence();
        const auto states = receivedSince (0, "EDIT_UNDO_STATE");
        return states.empty() ? juce::var() : states.back().payload;
    }

    //==============================================================================
    /** What reached the output device after play, with the reference's
        clicks found in it: they tell the timeline position of any sample near them. */
    struct Take
    {
        std::vector<float> left, right;
        std::vector<long> clicks;  // the left channel's onset of each beat
    };

    /** Plays from 0 and keeps captureMs of the output past the reference's
        first click. A loaded machine can make the device lose a block now and
        then, which moves everything after it; a take is kept once no block is
        lost between the reference clicks around the WAV clip's second click,
        which is placed to the sample. */
    bool playAndCapture (Take& take)
    {
        for (int attempt = 0; attempt < 6; ++attempt)
        {
            take = {};
            if (! captureOnce (take.left, take.right))
                return false;

            // A take that lost a click or a JACK cycle between the last two
            // clicks is taken again.
            for (long from = 0; take.clicks.size() < clickOnsets.size();)
            {
                const auto at = firstOnset (take.left.data(), (long) take.left.size(), from);
                if (at < 0)
                    break;
                take.clicks.push_back (at);
                from = at + samplesAt (100.0);
            }
            if (take.clicks.size() == clickOnsets.size() && take.clicks[3] - take.clicks[2] == clickOnsets[3] - clickOnsets[2])
                return true;
        }
        return false;
    }

    /** The beat of the reference whose click starts last at or before the position. */
    size_t beatBefore (const std::vector<long>& onsets, long position) const
    {
        size_t beat = 0;
        while (beat + 1 < onsets.size() && onsets[beat + 1] <= position)
            ++beat;
        return beat;
    }

    /** Where in the take the timeline position sounds, counted from the nearest reference click before it. */
    long indexOf (const Take& take, double ms) const
    {
        const auto position = (long) samplesAt (ms);
        const auto beat = beatBefore (clickOnsets, position);
        return take.clicks[beat] + position - clickOnsets[beat];
    }

    /** The timeline position (samples) of an index of the take; -1 stays -1. */
    long timelineOf (const Take& take, long index) const
    {
        if (index < 0)
            return -1;
        const auto beat = beatBefore (take.clicks, index);
        return clickOnsets[beat] + index - take.clicks[beat];
    }

    long rightOnsetAfter (const Take& take, double ms) const
    {
        return timelineOf (take, firstOnset (take.right.data(), (long) take.right.size(), indexOf (take, ms)));
    }

    float rightPeakBetween (const Take& take, double fromMs, double toMs) const
    {
        return peakIn (take.right, indexOf (take, fromMs), indexOf (take, toMs));
    }

    bool captureOnce (std::vector<float>& left, std::vector<float>& right)
    {
        client.send ("TRANSPORT_SEEK", jsonObject ({ { "positionMs", 0.0 } }));
        juce::Thread::sleep (200);
        output.takeCaptured (left, right);  // the silence before play
        left.clear();
        right.clear();
        // The ring may have overflowed while nothing read it (a long analysis
        // wait): only frames lost from this take count.
        const auto droppedBefore = output.getDroppedFrames();
        client.send ("TRANSPORT_PLAY", jsonObject ({}));

        const double deadline = nowMs() + replyTimeoutMs;
        long referenceOnset = -1;
        while (nowMs() < deadline)
        {
            juce::Thread::sleep (20);
            output.takeCaptured (left, right);
            if (referenceOnset < 0)
                referenceOnset = firstOnset (left.data(), (long) left.size());
            if (referenceOnset >= 0 && (long) left.size() > referenceOnset + samplesAt (captureMs))
                break;
        }
        client.send ("TRANSPORT_STOP", jsonObject ({}));
        return referenceOnset >= 0 && (long) left.size() > referenceOnset + samplesAt (captureMs)
               && output.getDroppedFrames() == droppedBefore;
    }

    int fence = 0;
    juce::File wavFile, mp3File;
    std::vector<long> clickOnsets;  // in the WAV, one per beat
};

TEST_F (ClipAddOverBridge, PlacesWavAndMp3ClipsThatAreHeardWhereTheyWereAddedAndUndoTakesOneOut)
{
    // Refusals while the project is clean: none of them dirties it or leaves an undo step.
    client.send ("CLIP_ADD", jsonObject ({ { "clipId", "c-none" }, { "libraryItemId", "wav" } }));
    const auto unknown = answerTo (clipAdd ("ref", "c-unknown", "no-such-item", 0.0));
    EXPECT_EQ (unknown["ok"], juce::var (false));
    EXPECT_EQ (unknown["error"].toString(), "Unknown library item");
    EXPECT_EQ (keysOf (unknown), (std::vector<std::string> { "trackId", "clipId", "libraryItemId", "ok", "error" }));
    EXPECT_EQ (lastUndoState()["canUndo"], juce::var (false));
    EXPECT_TRUE (receivedSince (0, "PROJECT_DIRTY").empty());
    EXPECT_TRUE (receivedSince (0, "CLIP_ADDED").empty());
    EXPECT_TRUE (backend->waitForLog ("CLIP_ADD missing trackId / clipId / libraryItemId"));

    // The WAV item is analysed before it has a clip: the first clip seeds the project tempo.
    libraryAdd ("wav", wavFile);
    const auto wavAnalysis = nextOf ("LIBRARY_ITEM_ANALYSIS", {}, analysisTimeoutMs);
    ASSERT_TRUE (wavAnalysis.has_value());
    EXPECT_NEAR ((double) wavAnalysis->payload["bpm"], clickBpm, 1.0);

    const auto reference = answerTo (clipAdd ("ref", "c-ref", "wav", 0.0));
    ASSERT_EQ (reference["ok"], juce::var (true)) << juce::JSON::toString (reference);
    EXPECT_EQ (keysOf (reference), (std::vector<std::string> { "trackId", "clipId", "libraryItemId", "ok" }));
    const auto seeded = nextOf ("PROJECT_BPM_APPLIED");
    ASSERT_TRUE (seeded.has_value());
    EXPECT_NEAR ((double) seeded->payload["bpm"], clickBpm, 1.0);
    EXPECT_TRUE (nextOf ("WAVEFORM_READY", [] (const Message& m) { return m.payload["clipId"] == "c-ref"; }));
    const auto undoState = lastUndoState();
    EXPECT_EQ (undoState["canUndo"], juce::var (true));
    EXPECT_EQ (undoState["undoLabel"].toString(), "Add clip");
    const auto dirty = receivedSince (0, "PROJECT_DIRTY");  // the library item made the project dirty
    ASSERT_FALSE (dirty.empty());
    EXPECT_EQ (dirty.back().payload["dirty"], juce::var (true));

    client.send ("TRACK_SET_PAN", jsonObject ({ { "trackId", "ref" }, { "pan", -1.0 } }));
    // A clip that asks for no waveform hears of none.
    const auto wavClip = answerTo (clipAdd ("right", "c-wav", "wav", wavClipAtMs,
                                            { { "durationMs", wavClipLengthMs }, { "requestWaveform", false } }));
    ASSERT_EQ (wavClip["ok"], juce::var (true)) << juce::JSON::toString (wavClip);
    client.send ("TRACK_SET_PAN", jsonObject ({ { "trackId", "right" }, { "pan", 1.0 } }));

    // The MP3 item gets its clip while its analysis still runs.
    libraryAdd ("mp3", mp3File);
    const auto mp3Clip = answerTo (clipAdd ("right", "c-mp3", "mp3", mp3ClipAtMs));
    ASSERT_EQ (mp3Clip["ok"], juce::var (true)) << juce::JSON::toString (mp3Clip);
    EXPECT_TRUE (nextOf ("WAVEFORM_READY", [] (const Message& m) { return m.payload["clipId"] == "c-mp3"; }, analysisTimeoutMs));
    EXPECT_TRUE (nextOf ("LIBRARY_ITEM_ANALYSIS", [] (const Message& m) { return m.payload["itemId"] == "mp3"; }, analysisTimeoutMs));

    // A clip id in use is refused, and the clip that has it keeps playing its own source.
    const auto duplicate = answerTo (clipAdd ("right", "c-wav", "mp3", 0.0));
    EXPECT_EQ (duplicate["ok"], juce::var (false));
    EXPECT_EQ (duplicate["error"].toString(), "duplicate clipId or unknown trackId");
    EXPECT_EQ (lastUndoState()["undoLabel"].toString(), "Add clip");
    EXPECT_TRUE (receivedSince (0, "WAVEFORM_FAILED").empty());
    EXPECT_EQ (receivedSince (0, "PROJECT_BPM_APPLIED").size(), 1u) << "the project tempo is seeded once";
    for (const auto& waveform : receivedSince (0, "WAVEFORM_READY"))
        EXPECT_NE (waveform.payload["clipId"].toString(), "c-wav");

    Take take;
    ASSERT_TRUE (playAndCapture (take)) << "the output stalled, dropped frames or lost a block in every take";
    // A clip that starts during play ramps in: its second click, the same
    // samples as the reference's second click, places it to the sample.
    // Before it the right side is silent (the first 100 ms may still carry
    // the pans gliding in from the centre). The windows of silence leave room
    // for a lost block.
    EXPECT_EQ (rightOnsetAfter (take, wavClipAtMs + 400.0), samplesAt (wavClipAtMs) + clickOnsets[1])
        << "the WAV clip is not where it was added";
    // From the timeline start: the hard-left reference's first block is panned already.
    EXPECT_EQ (rightPeakBetween (take, 0.0, wavClipAtMs - 20.0), 0.0f) << "the right side sounds before its WAV clip";
    EXPECT_EQ (rightPeakBetween (take, wavClipAtMs + wavClipLengthMs + 50.0, mp3ClipAtMs - 50.0), 0.0f)
        << "the WAV clip plays past its length";
    // The MP3 decoder's delay (and a 44.1 kHz source) may put its first click a little later.
    const auto mp3Heard = rightOnsetAfter (take, mp3ClipAtMs - 50.0);
    EXPECT_GE (mp3Heard, samplesAt (mp3ClipAtMs - 2.0));
    EXPECT_LE (mp3Heard, samplesAt (mp3ClipAtMs + 40.0));

    // Undo takes the MP3 clip out of the document and the engine.
    const auto mark = received.size();
    client.send ("EDIT_UNDO", jsonObject ({}));
    const auto undone = nextOf ("EDIT_UNDO_STATE");
    ASSERT_TRUE (undone.has_value());
    EXPECT_EQ (undone->payload["canRedo"], juce::var (true));
    ASSERT_FALSE (receivedSince (mark, "PROJECT_STATE").empty());
    const auto state = readBack (receivedSince (mark, "PROJECT_STATE").back().payload);
    juce::StringArray clipIds;
    for (const auto& track : *state["tracks"].getArray())
        for (const auto& clip : *track["clips"].getArray())
            clipIds.add (clip["id"].toString());
    EXPECT_EQ (clipIds.joinIntoString (","), "c-ref,c-wav");

    ASSERT_TRUE (playAndCapture (take));
    EXPECT_EQ (rightOnsetAfter (take, wavClipAtMs + 400.0), samplesAt (wavClipAtMs) + clickOnsets[1]);
    EXPECT_EQ (rightPeakBetween (take, wavClipAtMs + wavClipLengthMs + 50.0, captureMs - 100.0), 0.0f)
        << "the undone MP3 clip still plays";
}

TEST_F (ClipAddOverBridge, AProjectSavedAndLoadedAgainPlaysAsItDidWhenSaved)
{
    libraryAdd ("wav", wavFile);
    ASSERT_TRUE (nextOf ("LIBRARY_ITEM_ANALYSIS", {}, analysisTimeoutMs));
    ASSERT_EQ (answerTo (clipAdd ("ref", "c-ref", "wav", 0.0))["ok"], juce::var (true));
    client.send ("TRACK_SET_PAN", jsonObject ({ { "trackId", "ref" }, { "pan", -1.0 } }));
    ASSERT_EQ (answerTo (clipAdd ("right", "c-wav", "wav", wavClipAtMs, { { "durationMs", wavClipLengthMs } }))["ok"],
               juce::var (true));
    client.send ("TRACK_SET_PAN", jsonObject ({ { "trackId", "right" }, { "pan", 1.0 } }));
    readUpToFence();

    Take saved;
    ASSERT_TRUE (playAndCapture (saved));
    const auto projectFile = media.getChildFile ("Song.json");
    client.send ("PROJECT_SAVE_AS", jsonObject ({ { "filePath", projectFile.getFullPathName() } }));
    const auto savedReply = nextOf ("PROJECT_SAVED");
    ASSERT_TRUE (savedReply.has_value());
    ASSERT_EQ (savedReply->payload["ok"], juce::var (true)) << juce::JSON::toString (savedReply->payload);

    // A new project takes every clip out of the engine; the load rebuilds it
    // from the file alone.
    client.send ("PROJECT_NEW", jsonObject ({}));
    ASSERT_TRUE (nextOf ("PROJECT_STATE"));
    client.send ("PROJECT_LOAD", jsonObject ({ { "filePath", projectFile.getFullPathName() } }));
    const auto loaded = nextOf ("PROJECT_STATE");
    ASSERT_TRUE (loaded.has_value());
    EXPECT_EQ (loaded->payload["reset"], juce::var (true));
    EXPECT_TRUE (backend->waitForLog ("PROJECT_LOAD ok path="));
    // The take compares the whole loaded arrangement, so it starts once the
    // engine holds all of it (a start waits only for the clips near the playhead).
    EXPECT_TRUE (backend->waitForLog ("engine rebuilt: 2 clip(s)"));

    Take reloaded;
    ASSERT_TRUE (playAndCapture (reloaded));
    for (const auto* take : { &saved, &reloaded })
    {
        SCOPED_TRACE (take == &saved ? "as saved" : "as loaded again");
        EXPECT_EQ (rightOnsetAfter (*take, wavClipAtMs + 400.0), samplesAt (wavClipAtMs) + clickOnsets[1]);
        EXPECT_EQ (rightPeakBetween (*take, 0.0, wavClipAtMs - 20.0), 0.0f);
        EXPECT_EQ (rightPeakBetween (*take, wavClipAtMs + wavClipLengthMs + 50.0, captureMs - 100.0), 0.0f);
    }

    // Between the second and third reference clicks neither take lost a block:
    // there both sides are the same samples.
    const auto from = [] (const Take& take) { return take.clicks[2]; };
    const auto length = (size_t) (reloaded.clicks[3] - reloaded.clicks[2]);
    ASSERT_EQ (saved.clicks[3] - saved.clicks[2], reloaded.clicks[3] - reloaded.clicks[2]);
    for (size_t k = 0; k < length; ++k)
    {
        ASSERT_NEAR (reloaded.left[(size_t) from (reloaded) + k], saved.left[(size_t) from (saved) + k], 1.0e-6f) << k;
        ASSERT_NEAR (reloaded.right[(size_t) from (reloaded) + k], saved.right[(size_t) from (saved) + k], 1.0e-6f) << k;
    }
}

} // namespace
} // namespace quorvalen::test
