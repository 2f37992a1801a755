// The transport as the frontend drives it, on the run's JACK server: TRANSPORT
// requests from a WebSocket client through the backend's own dispatcher, the
// telemetry the frontend sees while the arrangement plays, pauses, seeks and
// stops, and what reaches the output device of two tracks that play the same
// file while one is muted, unmuted and has its clip moved between tracks.
#include "engine/JackBridgeHarness.h"
#include "engine/TrackEffectSettings.h"
#include "support/Json.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <optional>
#include <vector>

namespace quorvalen
{
namespace
{
class TransportOverBridge : public test::JackBridgeHarness
{
protected:
    std::optional<Message> nextPlayhead (bool playing)
    {
        return nextOf ("PLAYHEAD_UPDATE", [playing] (const Message& m)
                       { return (bool) m.payload.getProperty ("isPlaying", ! playing) == playing; });
    }

    /** Every message that arrives within the next ms. */
    std::vector<Message> messagesFor (double ms)
    {
        std::vector<Message> received;
        const auto end = test::steadyNowMs() + ms;
        while (test::steadyNowMs() < end)
            if (auto message = client.nextMessage ((int) std::max (1.0, end - test::steadyNowMs())))
                received.push_back (*message);
        return received;
    }

    static double positionOf (const Message& m) { return (double) m.payload.getProperty ("positionMs", -1.0); }

    // Two tracks hard left and right play the same noise file: left equals
    // right sample for sample exactly when both clips play the same file position.
    // A clip that sounds only ten minutes in keeps each right track in the
    // graph with its pan settled (a track new to the graph glides in from the
    // centre).
    void addTracks()
    {
        for (const auto& [trackId, pan] : { std::pair { "tL", -1.0f }, { "tR", 1.0f }, { "tR2", 1.0f } })
        {
            TrackEffectSettings settings;
            settings.pan = pan;
            engine.setTrackEffects (trackId, settings, ParameterChange::immediate);
        }
        ASSERT_TRUE (clipPlayer.addClip ("tL", "cL", noiseFile, 0.0, 0.0, 0.0, 1.0f));
        ASSERT_TRUE (clipPlayer.addClip ("tR", "cR", noiseFile, 0.0, 0.0, 0.0, 1.0f));
        ASSERT_TRUE (clipPlayer.addClip ("tR", "keepR", noiseFile, 600000.0, 0.0, 0.0, 1.0f));
        ASSERT_TRUE (clipPlayer.addClip ("tR2", "keepR2", noiseFile, 600000.0, 0.0, 0.0, 1.0f));
    }

    const std::vector<const char*> clipIds { "cL", "cR", "keepR", "keepR2" };

    /** Takes windows of the output until one passes with no glitch: a loaded
        machine can leave one read-ahead short for a block, which silences one
        side only, or miss a server cycle. A clip that plays early or late does
        so in every window. */
    void expectAligned (const char* phase)
    {
        for (int attempt = 0; attempt < maxWindows; ++attempt)
        {
            const WindowCheck check { *this, clipIds };
            std::vector<float> left, right;
            ASSERT_TRUE (capture (settleMs, windowMs, left, right)) << phase << ": the output stalled";
            if (! check.usable (attempt + 1 == maxWindows))
                continue;
            ASSERT_GT (test::peakOf (right), 0.05f) << phase << ": the right track is silent";
            for (size_t i = 0; i < left.size(); ++i)
                ASSERT_NEAR (left[i], right[i], tolerance) << phase << ": left and right part at frame " << i;
            return;
        }
        FAIL() << phase << ": a clip starved in every window while the machine kept the read-ahead waiting";
    }

    void expectOnlyLeft (const char* phase)
    {
        std::vector<float> left, right;
        ASSERT_TRUE (capture (settleMs, windowMs, left, right)) << phase << ": the output stalled";
        EXPECT_EQ (test::peakOf (right), 0.0f) << phase << ": the right side plays";
        EXPECT_GT (test::peakOf (left), 0.05f) << phase << ": the left side is silent";
    }

    // Enough that a machine as busy as two sanitized test runs side by side
    // leaves one window clean.
    static constexpr int maxWindows = 12;
    static constexpr double settleMs = 100.0, windowMs = 250.0;
    static constexpr float tolerance = 1.0e-6f;
};

TEST_F (TransportOverBridge, PlaysPausesSeeksAndStopsAsTheFrontendSeesIt)
{
    ASSERT_TRUE (clipPlayer.addClip ("t1", "c1", noiseFile, 0.0, 0.0, 0.0, 1.0f));

    // Play: the playhead runs at about 60 messages a second, never backwards,
    // as fast as the output plays, and the meters show the clip.
    ASSERT_TRUE (client.send ("TRANSPORT_PLAY"));
    const auto started = nextPlayhead (true);
    ASSERT_TRUE (started.has_value());
    const auto startedAtMs = test::steadyNowMs();
    double lastMs = positionOf (*started);
    int playheads = 0;
    bool masterHeard = false, trackHeard = false;
    for (const auto& m : messagesFor (1500.0))
    {
        if (m.type == "PLAYHEAD_UPDATE")
        {
            EXPECT_TRUE ((bool) m.payload["isPlaying"]);
            EXPECT_GE (positionOf (m), lastMs) << "the playhead went back";
            lastMs = positionOf (m);
            ++playheads;
        }
        else if (m.type == "MASTER_LEVEL")
            masterHeard = masterHeard || (float) m.payload["peakL"] > 0.05f;
        else if (m.type == "TRACK_LEVELS")
            for (const auto& track : *m.payload["tracks"].getArray())
                trackHeard = trackHeard || (track["id"].toString() == "t1" && (float) track["peakR"] > 0.05f);
    }
    const double playedMs = test::steadyNowMs() - startedAtMs;
    const double rateHz = playheads * 1000.0 / playedMs;
    EXPECT_GT (rateHz, 30.0) << playheads << " playhead messages in " << playedMs << " ms";
    EXPECT_LT (rateHz, 75.0) << playheads << " playhead messages in " << playedMs << " ms";
    EXPECT_NEAR (lastMs - positionOf (*started), playedMs, playedMs * 0.5) << "the playhead does not follow the output";
    EXPECT_TRUE (masterHeard);
    EXPECT_TRUE (trackHeard);

    // Pause: the playhead stops where the output stopped and stays there.
    ASSERT_TRUE (client.send ("TRANSPORT_PAUSE"));
    const auto paused = nextPlayhead (false);
    ASSERT_TRUE (paused.has_value());
    const double pausedMs = positionOf (*paused);
    EXPECT_GE (pausedMs, lastMs);
    for (const auto& m : messagesFor (1200.0))
        if (m.type == "PLAYHEAD_UPDATE")
        {
            EXPECT_FALSE ((bool) m.payload["isPlaying"]);
            EXPECT_EQ (positionOf (m), pausedMs);
        }

    // Seek while paused: the playhead shows the new position at once.
    ASSERT_TRUE (client.send ("TRANSPORT_SEEK", test::jsonObject ({ { "positionMs", 5000 } })));
    const auto sought = nextOf ("PLAYHEAD_UPDATE", [pausedMs] (const Message& m) { return positionOf (m) != pausedMs; });
    ASSERT_TRUE (sought.has_value());
    EXPECT_FALSE ((bool) sought->payload["isPlaying"]);
    EXPECT_NEAR (positionOf (*sought), 5000.0, 0.1);

    // Play from there, then seek back while playing: the playhead jumps once
    // and runs on from the new position.
    ASSERT_TRUE (client.send ("TRANSPORT_PLAY"));
    const auto resumed = nextPlayhead (true);
    ASSERT_TRUE (resumed.has_value());
    EXPECT_GT (positionOf (*resumed), 4800.0);
    EXPECT_LT (positionOf (*resumed), 6000.0);
    ASSERT_TRUE (client.send ("TRANSPORT_SEEK", test::jsonObject ({ { "positionMs", 2000 } })));
    const auto jumped = nextOf ("PLAYHEAD_UPDATE", [] (const Message& m) { return positionOf (m) < 4000.0; });
    ASSERT_TRUE (jumped.has_value());
    EXPECT_TRUE ((bool) jumped->payload["isPlaying"]);
    EXPECT_GT (positionOf (*jumped), 1800.0);
    EXPECT_LT (positionOf (*jumped), 3000.0);
    lastMs = positionOf (*jumped);
    for (const auto& m : messagesFor (300.0))
        if (m.type == "PLAYHEAD_UPDATE")
        {
            EXPECT_TRUE ((bool) m.payload["isPlaying"]);
            EXPECT_GE (positionOf (m), lastMs);
            EXPECT_LT (positionOf (m), 4000.0) << "the playhead went back to before the seek";
            lastMs = positionOf (m);
        }

    // Stop: back to 0, and each meter sends one quiet message after the
    // sound, then nothing.
    ASSERT_TRUE (client.send ("TRANSPORT_STOP"));
    const auto stopped = nextPlayhead (false);
    ASSERT_TRUE (stopped.has_value());
    EXPECT_EQ (positionOf (*stopped), 0.0);
    std::vector<float> masterPeaks, trackPeaks;
    for (const auto& m : messagesFor (1200.0))
    {
        if (m.type == "PLAYHEAD_UPDATE")
        {
            EXPECT_FALSE ((bool) m.payload["isPlaying"]);
            EXPECT_EQ (positionOf (m), 0.0);
        }
        else if (m.type == "MASTER_LEVEL")
            masterPeaks.push_back (std::max ((float) m.payload["peakL"], (float) m.payload["peakR"]));
        else if (m.type == "TRACK_LEVELS")
            for (const auto& track : *m.payload["tracks"].getArray())
                if (track["id"].toString() == "t1")
                    trackPeaks.push_back (std::max ((float) track["peakL"], (float) track["peakR"]));
    }
    for (const auto* peaks : { &masterPeaks, &trackPeaks })
    {
        ASSERT_FALSE (peaks->empty()) << "no trailing level message";
        EXPECT_LE (peaks->back(), PlayheadEmitter::activityThreshold) << "the last level message is not quiet";
        EXPECT_EQ (std::count_if (peaks->begin(), peaks->end(),
                                  [] (float peak) { return peak <= PlayheadEmitter::activityThreshold; }),
                   1)
            << "quiet level messages went on after the trailing one";
    }
}

// "Play from here" while playing: stop, seek and play sent back to back, so
// that the seek and the play often arrive while the stop's fade still runs.
// Every trial plays from the new place, the one the project stores.
TEST_F (TransportOverBridge, StopSeekPlaySentBackToBackPlayFromTheNewPlace)
{
    ASSERT_TRUE (clipPlayer.addClip ("t1", "c1", noiseFile, 0.0, 0.0, 0.0, 1.0f));
    ASSERT_TRUE (client.send ("TRANSPORT_PLAY"));
    ASSERT_TRUE (nextPlayhead (true).has_value());

    constexpr int trials = 16;
    int playedFromTheSeek = 0;
    for (int trial = 0; trial < trials; ++trial)
    {
        const auto current = nextPlayhead (true);
        ASSERT_TRUE (current.has_value()) << "trial " << trial;
        // A target far behind the clock, or further ahead than the clock
        // plays in nextOf's wait: playing on from the old place never
        // passes for playing from the new one.
        const double oldMs = positionOf (*current);
        const double targetMs = oldMs > 20000.0 ? 3000.0 : oldMs + 14000.0;
        // Sent without running the message loop, so the three arrive together,
        // as a frontend's do, and meet the stop's fade still running.
        client.setWaitPump ({});
        ASSERT_TRUE (client.send ("TRANSPORT_STOP"));
        ASSERT_TRUE (client.send ("TRANSPORT_SEEK", test::jsonObject ({ { "positionMs", targetMs } })));
        ASSERT_TRUE (client.send ("TRANSPORT_PLAY"));
        client.setWaitPump ([] { juce::MessageManager::getInstance()->runDispatchLoopUntil (5); });
        const auto there = nextOf ("PLAYHEAD_UPDATE", [targetMs] (const Message& m)
                                   { return (bool) m.payload["isPlaying"] && positionOf (m) >= targetMs
                                         && positionOf (m) < targetMs + 2000.0; });
        EXPECT_TRUE (there.has_value()) << "trial " << trial << " played on from " << oldMs << " ms, not from "
                                        << targetMs << " ms";
        EXPECT_DOUBLE_EQ (project.getPlayheadMs(), targetMs) << "trial " << trial;
        if (there.has_value())
            ++playedFromTheSeek;
    }
    EXPECT_EQ (playedFromTheSeek, trials);
    ASSERT_TRUE (client.send ("TRANSPORT_STOP"));
}

TEST_F (TransportOverBridge, TwoTracksStayAlignedThroughMuteAndMoves)
{
    addTracks();
    ASSERT_TRUE (client.send ("TRANSPORT_PLAY"));
    ASSERT_TRUE (nextPlayhead (true).has_value());
    expectAligned ("playing");

    clipPlayer.setTrackAudible ("tR", false);
    expectOnlyLeft ("muted");
    clipPlayer.setTrackAudible ("tR", true);
    expectAligned ("unmuted");

    ASSERT_TRUE (clipPlayer.moveClipToTrack ("cR", "tR2"));
    expectAligned ("moved to another track");

    clipPlayer.setTrackAudible ("tR", false);
    ASSERT_TRUE (clipPlayer.moveClipToTrack ("cR", "tR"));
    expectOnlyLeft ("moved to a muted track");
    clipPlayer.setTrackAudible ("tR", true);
    expectAligned ("its track unmuted");

    ASSERT_TRUE (client.send ("TRANSPORT_SEEK", test::jsonObject ({ { "positionMs", 20000 } })));
    ASSERT_TRUE (nextOf ("PLAYHEAD_UPDATE", [] (const Message& m) { return positionOf (m) >= 20000.0; }).has_value());
    expectAligned ("after a seek");

    ASSERT_TRUE (client.send ("TRANSPORT_STOP"));
    ASSERT_TRUE (nextPlayhead (false).has_value());
}

TEST_F (TransportOverBridge, LoopsWithoutAGapAndScrubsWhileStopped)
{
    addTracks();
    // The loop request comes with the project settings; the transport takes
    // the loop here as that handler hands it over.
    constexpr double loopStartMs = 1000.0, loopEndMs = 1500.0;
    transport.setTimelineLoop ({ loopStartMs, loopEndMs, true });
    ASSERT_TRUE (client.send ("TRANSPORT_SEEK", test::jsonObject ({ { "positionMs", 900 } })));
    ASSERT_TRUE (client.send ("TRANSPORT_PLAY"));
    ASSERT_TRUE (nextPlayhead (true).has_value());

    // The frontend sees the playhead go round the loop (the positions it is
    // shown are the clock less the output latency).
    int wraps = 0;
    double previous = -1.0;
    for (const auto& m : messagesFor (1700.0))
    {
        if (m.type != "PLAYHEAD_UPDATE" || ! (bool) m.payload["isPlaying"])
            continue;
        const auto position = positionOf (m);
        if (previous >= loopStartMs && position < previous)
        {
            ++wraps;
            EXPECT_GT (position, loopStartMs - 100.0) << "the playhead left the loop";
        }
        EXPECT_LE (position, loopEndMs) << "the playhead ran past the loop end";
        previous = position;
    }
    EXPECT_GE (wraps, 2);

    // Across the wraps both sides play the same audio, with no silent stretch
    // at a wrap: seeded noise is never zero for more than a few samples.
    bool checked = false;
    for (int attempt = 0; attempt < maxWindows && ! checked; ++attempt)
    {
        const WindowCheck check { *this, clipIds };
        std::vector<float> left, right;
        ASSERT_TRUE (capture (0.0, 1200.0, left, right)) << "the output stalled";
        if (! check.usable (attempt + 1 == maxWindows))
            continue;
        checked = true;
        // A cycle the server missed leaves the backend's block of it silent:
        // on a window judged although cycles were missed, a silent run of
        // whole device blocks from a block's start, no more of them than were
        // missed, is the server's. Any other run is a gap in the loop.
        const auto blockSamples = (size_t) engine.getDeviceSnapshot().currentBufferSize;
        auto missedLeft = check.missedCycles();
        const auto isMissedCycles = [&] (size_t end, size_t length)
        {
            const auto blocks = (length + blockSamples / 2) / blockSamples;
            const auto start = end + 1 - length;
            const bool whole = blocks > 0 && std::abs ((double) length - (double) (blocks * blockSamples)) <= 16.0;
            const bool aligned = std::min (start % blockSamples, blockSamples - start % blockSamples) <= 16;
            if (! whole || ! aligned || blocks > missedLeft)
                return false;
            missedLeft -= blocks;
            return true;
        };
        size_t silentRun = 0, longestSilentRun = 0, longestEnd = 0;
        for (size_t i = 0; i < left.size(); ++i)
        {
            ASSERT_NEAR (left[i], right[i], tolerance) << "left and right part at frame " << i;
            const bool silent = std::abs (left[i]) < 1.0e-4f;
            if (silent)
            {
                ++silentRun;
                if (i + 1 < left.size())
                    continue;
            }
            if (silentRun == 0)
                continue;
            const auto end = silent ? i : i - 1;
            if (silentRun > longestSilentRun && ! isMissedCycles (end, silentRun))
            {
                longestSilentRun = silentRun;
                longestEnd = end;
            }
            silentRun = 0;
        }
        EXPECT_LT (longestSilentRun, 16u) << "a gap in the looped audio, ending at frame " << longestEnd << " of "
                                          << left.size() << " (window " << attempt + 1 << " of " << maxWindows
                                          << ", cycles missed in it " << check.missedCycles() << ")";
    }
    EXPECT_TRUE (checked) << "a clip starved in every window while the machine kept the read-ahead waiting";

    // Stopped, a scrub plays a short burst of the mix at its position, then
    // the output is quiet again.
    ASSERT_TRUE (client.send ("TRANSPORT_STOP"));
    ASSERT_TRUE (nextPlayhead (false).has_value());
    transport.setTimelineLoop ({});
    std::vector<float> left, right;
    ASSERT_TRUE (capture (0.0, 100.0, left, right));
    EXPECT_EQ (test::peakOf (left), 0.0f) << "stopped, yet the output plays";
    ASSERT_TRUE (client.send ("TRANSPORT_SCRUB", test::jsonObject ({ { "positionMs", 3000 }, { "deltaMs", 30 } })));
    ASSERT_TRUE (capture (0.0, 400.0, left, right));
    EXPECT_GT (test::peakOf (left), 0.05f) << "the scrub was not heard";
    for (size_t i = 0; i < left.size(); ++i)
        ASSERT_NEAR (left[i], right[i], tolerance) << "the scrub's two sides part at frame " << i;
    ASSERT_TRUE (capture (0.0, 100.0, left, right));
    EXPECT_EQ (test::peakOf (left), 0.0f) << "the scrub burst did not end";
}

} // namespace
} // namespace quorvalen
