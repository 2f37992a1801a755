// Project settings sent by a client over the bridge and heard through the
// engine. "PROJECT_SET_BPM": everything placed in time keeps its bar and beat
// in the document and in what the engine plays, the tempo-synced delay
// follows, clips that follow the project tempo are re-warped, and an undo
// brings all of it back. The send effects: what a request sets is heard, and
// an undo takes it away again.
#include "project/ArrangementWorld.h"
#include "project/TrackSync.h"
#include "support/TestLog.h"

namespace quorvalen
{
namespace
{
constexpr int burstSamples = 480;  // 10 ms
constexpr float burstLevel = 0.5f;
constexpr float heardLevel = 0.1f;
/** Clip edges are de-clicked: the burst is heard a little after it starts. */
constexpr double onsetToleranceMs = 2.0;

class SettingsHeard : public test::ArrangementWorld
{
protected:
    void SetUp() override
    {
        ArrangementWorld::SetUp();
        ASSERT_TRUE (project.addTrack ("t", 0));
        project.setBpm (120.0);
        project.clearUndoHistory();
        engine.setBpm (120.0);
    }

    /** One second: a 10 ms burst at its start (left +, right - unless the
        channels are to agree), then silence. */
    juce::File writeBurst (float rightSign = -1.0f)
    {
        juce::AudioBuffer<float> samples (2, (int) rateHz);
        samples.clear();
        for (int k = 0; k < burstSamples; ++k)
        {
            samples.setSample (0, k, burstLevel);
            samples.setSample (1, k, rightSign * burstLevel);
        }
        return writeSource ("burst.wav", samples);
    }

    /** Sends one request and returns the types of what it sent, up to and
        including the undo state the dispatcher closes every undoable answer with. */
    juce::StringArray send (const juce::String& type, const juce::var& payload)
    {
        EXPECT_TRUE (client.send (type, payload));
        juce::StringArray types;
        while (auto message = client.nextMessage (waitMs))
        {
            types.add (message->type);
            if (message->type == "EDIT_UNDO_STATE")
                return types;
        }
        ADD_FAILURE() << "no EDIT_UNDO_STATE after " << type;
        return types;
    }

    /** The first time in the first 1.2 s of the arrangement at which the left
        channel is heard, or -1 ms when it stays silent. */
    double firstHeardMs()
    {
        const auto take = renderFromStart ((int) (1.2 * rateHz));
        for (int k = 0; k < take.getNumSamples(); ++k)
            if (std::abs (take.getSample (0, k)) > heardLevel)
                return k * 1000.0 / rateHz;
        return -1.0;
    }

    /** The loudest left sample between the two times of the first 1.2 s. */
    float peakBetween (const juce::AudioBuffer<float>& take, double fromMs, double toMs)
    {
        const auto from = (int) (fromMs * rateHz / 1000.0);
        const auto to = juce::jmin (take.getNumSamples(), (int) (toMs * rateHz / 1000.0));
        return take.getMagnitude (0, from, to - from);
    }

    double offsetOf (const juce::String& clipId) const { return project.findClip (clipId)["offsetMs"]; }
};

using TempoChange = SettingsHeard;
using SendEffectRequests = SettingsHeard;

TEST_F (TempoChange, KeepsClipsMarkersLanesAndThePlayheadOnTheirBeat)
{
    test::TestLog log;
    const auto burst = writeBurst();
    placeClip ("t", "late", burst, 500.0, 1000.0);
    ASSERT_TRUE (project.addTrack ("u", 1));
    juce::AudioBuffer<float> silence (2, (int) rateHz);
    silence.clear();
    placeClip ("u", "first", writeSource ("silence.wav", silence), 0.0, 1000.0);
    send ("PROJECT_MARKER_ADD", test::jsonObject ({ { "markerId", "m" }, { "positionMs", 4000 } }));
    juce::Array<juce::var> points { test::jsonObject ({ { "timeMs", 1000 }, { "value", 0.2 } }),
                                    test::jsonObject ({ { "timeMs", 3000 }, { "value", 0.8 } }) };
    send ("TRACK_SET_AUTOMATION", test::jsonObject ({ { "trackId", "t" }, { "paramId", "reverbSend" }, { "points", points } }));
    transport.applyPositionMs (4000.0, false);
    ASSERT_NEAR (firstHeardMs(), 500.0, onsetToleranceMs);
    transport.applyPositionMs (4000.0, false);

    const auto answer = send ("PROJECT_SET_BPM", test::jsonObject ({ { "bpm", 60 } }));

    EXPECT_FALSE (answer.contains ("PROJECT_STATE")) << "the new places reach the frontend with the next state";
    EXPECT_EQ (project.getBpm(), 60.0);
    EXPECT_EQ (offsetOf ("late"), 1000.0);
    EXPECT_EQ (offsetOf ("first"), 0.0);
    EXPECT_EQ ((double) project.getTree().getChildWithName ("MARKERS").getChild (0)["positionMs"], 8000.0);
    const auto lane = project.getAutomationLanePoints ("t", "reverbSend");
    ASSERT_EQ (lane.size(), 2);
    EXPECT_EQ ((double) lane[0]["timeMs"], 2000.0);
    EXPECT_EQ ((double) lane[1]["timeMs"], 6000.0);
    EXPECT_NEAR (transport.getPositionMs(), 8000.0, 0.1);
    EXPECT_EQ (engine.getMetronomeBpm(), 60.0);
    EXPECT_EQ (pluginHost.getPlayHead().getBpm(), 60.0) << "the tempo hosted plugins read";
    if (log.isOurs())
    {
        EXPECT_EQ (log.count ({ "tempo change 120.00 -> 60.00 retimed 1 clip(s) 1 marker(s) 1 automation lane(s) 0 envelope(s)" }), 1);
    }
    EXPECT_NEAR (firstHeardMs(), 1000.0, onsetToleranceMs) << "the engine plays the clip where the document put it";

    send ("EDIT_UNDO", {});
    EXPECT_EQ (project.getBpm(), 120.0);
    EXPECT_EQ (offsetOf ("late"), 500.0);
    EXPECT_EQ ((double) project.getAutomationLanePoints ("t", "reverbSend")[0]["timeMs"], 1000.0);
    EXPECT_EQ (engine.getMetronomeBpm(), 120.0);
    EXPECT_EQ (pluginHost.getPlayHead().getBpm(), 120.0);
    EXPECT_NEAR (firstHeardMs(), 500.0, onsetToleranceMs) << "the undo moved the engine's clip back";
}

// The delay's time is a note value at the project tempo: a quarter note is
// 500 ms at 120 bpm and 1000 ms at 60. A tempo change that leaves the engine
// echoing at the old time is heard at once.
TEST_F (TempoChange, MovesTheTempoSyncedDelayEchoWithTheBeat)
{
    placeClip ("t", "dry", writeBurst(), 0.0, 1000.0);
    ASSERT_TRUE (project.setTrackSends ("t", 0.0f, 1.0f));
    pushTrackEffects (services, "t");
    project.clearUndoHistory();

    send ("PROJECT_SET_DELAY", test::jsonObject ({ { "noteValue", "1/4" }, { "feedback", 0 }, { "tone", 1 }, { "mix", 1 } }));
    auto take = renderFromStart ((int) (1.2 * rateHz));
    ASSERT_GT (peakBetween (take, 495.0, 520.0), heardLevel) << "no echo a quarter note after the burst at 120 bpm";

    send ("PROJECT_SET_BPM", test::jsonObject ({ { "bpm", 60 } }));
    take = renderFromStart ((int) (1.2 * rateHz));
    EXPECT_LT (peakBetween (take, 400.0, 900.0), heardLevel) << "the echo still comes at the old tempo's quarter note";
    EXPECT_GT (peakBetween (take, 995.0, 1020.0), heardLevel) << "no echo a quarter note after the burst at 60 bpm";

    send ("EDIT_UNDO", {});
    take = renderFromStart ((int) (1.2 * rateHz));
    EXPECT_GT (peakBetween (take, 495.0, 520.0), heardLevel) << "the undo left the delay at the undone tempo";
    EXPECT_LT (peakBetween (take, 600.0, 1100.0), heardLevel);
}

// An item whose tempo is known lets its clips follow the project tempo: with
// autoWarp a clip of a 100 bpm item starts following 120 bpm, a clip whose
// item is already at 120 would not sound different and stays as it is.
TEST_F (TempoChange, AutoWarpLetsClipsOfAnItemWithATempoFollowTheProject)
{
    test::TestLog log;
    const auto burst = writeBurst();
    for (const auto& [clipId, itemBpm] : { std::pair<const char*, double> { "slow", 100.0 }, { "even", 120.0 } })
    {
        LibraryItemRecord record;
        record.itemId = juce::String ("item-") + clipId;
        record.filePath = burst.getFullPathName();
        record.fileName = "burst.wav";
        record.durationMs = 1000.0;
        record.sampleRateHz = (int) rateHz;
        record.channelCount = 2;
        record.kind = "source";
        project.upsertLibraryItem (record);
        project.setLibraryItemBpm (juce::String ("item-") + clipId, itemBpm);
        placeClip ("t", clipId, burst, 0.0, 1000.0);
    }

    const auto answer = send ("PROJECT_SET_BPM", test::jsonObject ({ { "bpm", 120 }, { "autoWarp", true } }));

    EXPECT_EQ (answer, juce::StringArray ({ "CLIP_WARP_APPLIED", "EDIT_UNDO_STATE" }));
    EXPECT_TRUE ((bool) project.findClip ("slow")["warpEnabled"]);
    EXPECT_FALSE ((bool) project.findClip ("even")["warpEnabled"]);
    EXPECT_EQ (clipPlayer.getClipWarpMode ("slow"), "rhythmic");
    EXPECT_EQ (clipPlayer.getClipWarpMode ("even"), "");
    if (log.isOurs())
    {
        EXPECT_EQ (log.count ({ "tempo change 120.00 -> 120.00 retimed 0 clip(s) 0 marker(s) 0 automation lane(s) 0 envelope(s)" }), 1);
    }

    // Now it follows every tempo change, and the frontend hears of each. Its
    // envelope stretches with it: 1000 ms play in 833 ms at 120 bpm and in
    // 667 ms at 150, so a point at 800 ms moves to 640 ms.
    ASSERT_TRUE (project.setClipEnvelopePoints ("slow", { test::jsonObject ({ { "timeMs", 0 }, { "gain", 1 } }),
                                                          test::jsonObject ({ { "timeMs", 800 }, { "gain", 0.5 } }) }));
    EXPECT_TRUE (client.send ("PROJECT_SET_BPM", test::jsonObject ({ { "bpm", 150 } })));
    const auto report = client.waitFor ("CLIP_WARP_APPLIED", waitMs);
    ASSERT_TRUE (report.has_value());
    EXPECT_EQ (report->getProperty ("clipId", {}).toString(), "slow");
    EXPECT_NEAR ((double) report->getProperty ("effectiveTempoRatio", 0), 1.5, 1.0e-9);
    ASSERT_TRUE (client.waitFor ("EDIT_UNDO_STATE", waitMs));
    EXPECT_NEAR ((double) project.getClipEnvelopePoints ("slow")[1]["timeMs"], 640.0, 1.0e-6);
    EXPECT_EQ (clipPlayer.getClipWarpMode ("slow"), "rhythmic");
}

// The dry burst ends after 10 ms: whatever sounds from 200 ms on is the
// reverb's tail. The reverb takes the sum of both channels, so they agree here.
TEST_F (SendEffectRequests, ReverbIsHeardAndGoesAgainOnUndo)
{
    placeClip ("t", "dry", writeBurst (1.0f), 0.0, 1000.0);
    ASSERT_TRUE (project.setTrackSends ("t", 1.0f, 0.0f));
    pushTrackEffects (services, "t");
    project.clearUndoHistory();
    constexpr float tailLevel = 1.0e-3f;
    ASSERT_LT (peakBetween (renderFromStart ((int) (1.2 * rateHz)), 200.0, 1200.0), tailLevel) << "a reverb before any request";

    send ("PROJECT_SET_REVERB", test::jsonObject ({ { "size", 0.8 }, { "decay", 0.8 }, { "tone", 1 }, { "mix", 1 } }));
    EXPECT_GT (peakBetween (renderFromStart ((int) (1.2 * rateHz)), 200.0, 1200.0), tailLevel) << "no reverb tail";

    send ("EDIT_UNDO", {});
    EXPECT_LT (peakBetween (renderFromStart ((int) (1.2 * rateHz)), 200.0, 1200.0), tailLevel) << "the undo left the reverb on";
}

} // namespace
} // namespace quorvalen
