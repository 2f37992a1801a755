// The beat-repeat region requests through the dispatcher: what the document
// keeps, the state every request answers with, and what the engine plays.
#include "project/ArrangementWorld.h"
#include "project/BeatRepeatSync.h"
#include "support/ParamNames.h"

namespace quorvalen
{
namespace
{
// A region as the state payload should report it. The numbers are compared with ==, so a row needs
// values a double holds exactly, such as 0.25 or 16.
struct StoredRegion
{
    double startBeat, lengthBeats;
    const char* division;
};

// One row of the table below: the requests go out in order, and expected lists what track "t"
// holds after the last one, ordered by start beat and not by the order of adding.
struct RegionCase
{
    const char* name;
    std::vector<std::pair<const char*, juce::var>> requests;  // type, payload
    std::vector<StoredRegion> expected;
};

/** "@first" as a region id stands for the id the backend gave the first region of "t". */
constexpr const char* firstRegion = "@first";

// The beats are juce::var so that a row can also send a string or an out-of-range number. A null
// division leaves the key out of the payload, while "" is sent as it is; the two get different
// answers.
juce::var add (juce::var startBeat, juce::var lengthBeats, const char* division = nullptr)
{
    auto payload = test::jsonObject ({ { "trackId", "t" }, { "startBeat", startBeat }, { "lengthBeats", lengthBeats } });
    if (division != nullptr)
        payload.getDynamicObject()->setProperty ("division", division);
    return payload;
}

juce::var remove (const char* regionId)
{
    return test::jsonObject ({ { "trackId", "t" }, { "regionId", regionId } });
}

// Runs each row against a fresh project with the single track "t". Region ids are made only when
// an add is handled, so the table cannot hold them and the fixture fills them in just before
// dispatch.
class BeatRepeatRequests : public test::DispatchHarness, public testing::WithParamInterface<RegionCase>
{
protected:
    void SetUp() override
    {
        DispatchHarness::SetUp();
        ASSERT_TRUE (project.addTrack ("t", 0));
        // Adding the track is setup, so it must not stay behind as an undo step.
        project.clearUndoHistory();
    }

    juce::var withRegionIdResolved (juce::var payload)
    {
        // A payload without a regionId yields a void var here, which does not match, so it goes
        // out unchanged.
        if (payload.getProperty ("regionId", {}) == juce::var (firstRegion))
        {
            // Looked up at the moment of sending, so it sees the regions earlier requests of the
            // row left. With none left, the id becomes an empty string.
            const auto regions = project.getBeatRepeats ("t");
            payload = test::jsonObject ({ { "trackId", "t" }, { "regionId", regions.empty() ? "" : regions.front().id } });
        }
        return payload;
    }
};

TEST_P (BeatRepeatRequests, KeepWhatTheRulesAllowAndAnswerEveryRequestWithTheState)
{
    juce::var lastState;
    for (const auto& [type, payload] : GetParam().requests)
    {
        // Closed before every request, so that no request runs inside a transaction left open by
        // the one before.
        project.closeUndoTransaction();
        dispatch (type, withRegionIdResolved (payload));
        const auto state = client.nextMessage (waitMs);
        ASSERT_TRUE (state.has_value());
        ASSERT_EQ (state->type, "PROJECT_STATE") << type << ": refused requests are answered too";
        // The undo state follows the project state and has to be read even though only its type
        // matters; left in the queue, it would be taken for the next request's answer.
        const auto undoState = client.nextMessage (waitMs);
        ASSERT_TRUE (undoState.has_value());
        EXPECT_EQ (undoState->type, "EDIT_UNDO_STATE");
        lastState = state->payload;
    }

    // Track "t" is the only one, hence index 0. Only the state after the last request is compared;
    // a void var has size 0 and matches an empty expected list.
    const auto sent = lastState.getProperty ("tracks", {})[0].getProperty ("beatRepeats", {});
    const auto& expected = GetParam().expected;
    ASSERT_EQ (sent.size(), (int) expected.size()) << juce::JSON::toString (sent, true);
    for (int i = 0; i < sent.size(); ++i)
    {
        EXPECT_EQ ((double) sent[i]["startBeat"], expected[(size_t) i].startBeat);
        EXPECT_EQ ((double) sent[i]["lengthBeats"], expected[(size_t) i].lengthBeats);
        EXPECT_EQ (sent[i]["division"].toString(), expected[(size_t) i].division);
        // Parsing the id and printing it again gives back the same text only for a lower-case UUID
        // with its dashes in place.
        EXPECT_TRUE (juce::Uuid (sent[i]["id"].toString()).toDashedString() == sent[i]["id"].toString())
            << "a dashed UUID: " << sent[i]["id"].toString();
    }
}

// Lengths are held to 0.25 to 16 beats, so 0.1 becomes 0.25 and 100 becomes 16. A region covers
// its start but not its end: beside [4, 6), adds of [5, 7) and [3.5, 4.5) are refused, while [3,
// 4) and [6, 7) fit. The literal 1e999 lies beyond the range of a double.
INSTANTIATE_TEST_SUITE_P (Cases, BeatRepeatRequests, testing::Values (
    RegionCase { "WithoutADivisionRepeatsEighths", { { "TRACK_BEAT_REPEAT_ADD", add (4, 2) } }, { { 4, 2, "1/8" } } },
    RegionCase { "LongLengthsAreCut", { { "TRACK_BEAT_REPEAT_ADD", add (0, 100) } }, { { 0, 16, "1/8" } } },
    RegionCase { "ShortLengthsAreRaised", { { "TRACK_BEAT_REPEAT_ADD", add (0, 0.1, "1/16") } }, { { 0, 0.25, "1/16" } } },
    RegionCase { "AnOverlapIsRefused", { { "TRACK_BEAT_REPEAT_ADD", add (4, 2) }, { "TRACK_BEAT_REPEAT_ADD", add (5, 2) },
                                         { "TRACK_BEAT_REPEAT_ADD", add (3.5, 1) } },
                 { { 4, 2, "1/8" } } },
    RegionCase { "TouchingRegionsAreKept", { { "TRACK_BEAT_REPEAT_ADD", add (4, 2) }, { "TRACK_BEAT_REPEAT_ADD", add (6, 1, "1/4") },
                                             { "TRACK_BEAT_REPEAT_ADD", add (3, 1) } },
                 { { 3, 1, "1/8" }, { 4, 2, "1/8" }, { 6, 1, "1/4" } } },
    RegionCase { "UnknownDivisionsAreRefused", { { "TRACK_BEAT_REPEAT_ADD", add (0, 1, "1/8T") }, { "TRACK_BEAT_REPEAT_ADD", add (0, 1, "") } }, {} },
    RegionCase { "UnusableNumbersAreRefused", { { "TRACK_BEAT_REPEAT_ADD", add (-1, 2) },
                                                { "TRACK_BEAT_REPEAT_ADD", add (juce::JSON::parse ("1e999"), 2) },
                                                { "TRACK_BEAT_REPEAT_ADD", add (0, juce::JSON::parse ("1e999")) },
                                                { "TRACK_BEAT_REPEAT_ADD", add ("4", 2) } },
                 {} },
    RegionCase { "MissingOrUnknownTracksAreRefused", { { "TRACK_BEAT_REPEAT_ADD", test::jsonObject ({ { "startBeat", 0 }, { "lengthBeats", 1 } }) },
                                                       { "TRACK_BEAT_REPEAT_ADD", test::jsonObject ({ { "trackId", "nope" }, { "startBeat", 0 }, { "lengthBeats", 1 } }) },
                                                       { "TRACK_BEAT_REPEAT_ADD", test::jsonObject ({ { "trackId", "t" }, { "startBeat", 0 } }) } },
                 {} },
    RegionCase { "DeleteRemovesTheRegion", { { "TRACK_BEAT_REPEAT_ADD", add (4, 2) }, { "TRACK_BEAT_REPEAT_ADD", add (8, 2) },
                                             { "TRACK_BEAT_REPEAT_DELETE", remove (firstRegion) } },
                 { { 8, 2, "1/8" } } },
    RegionCase { "DeleteOfAnUnknownRegionChangesNothing", { { "TRACK_BEAT_REPEAT_ADD", add (4, 2) }, { "TRACK_BEAT_REPEAT_DELETE", remove ("nope") },
                                                            { "TRACK_BEAT_REPEAT_DELETE", test::jsonObject ({ { "trackId", "t" } }) } },
                 { { 4, 2, "1/8" } } }),
    test::rowName);

//==============================================================================
class BeatRepeatPlayback : public test::ArrangementWorld {};

/** Where a region repeats, in timeline samples. */
struct RepeatSpan
{
    // The end is exclusive: the sample at end already plays straight again.
    int64_t start, end, sliceSamples;
};

// At 120 bpm and 48 kHz a beat is 24000 samples: the region [0.5, 1.5) beats
// is [12000, 36000) and a sixteenth is a 6000-sample slice.
constexpr RepeatSpan at120Bpm { 12000, 36000, 6000 };
// A slice's last 32 samples blend into its first, so the loop repeats every
// slice - 32 samples.
constexpr int64_t seamSamples = 32;

/** The ramp names each file position, so every sample shows where it was read. */
void expectRepeatedSlice (const juce::AudioBuffer<float>& take, RepeatSpan span = at120Bpm)
{
    const auto period = span.sliceSamples - seamSamples;
    // The first pass through the slice is not checked; the repeats begin one slice after the
    // region's start, at 18000 for the default span.
    for (int64_t t = span.start + span.sliceSamples; t < span.end; ++t)
    {
        // Each repeat enters 32 samples into the slice, because the seam has already blended in
        // its opening. With a period of 5968, sample 18000 reads file position 12032, and sample
        // 23968 is back at 12032.
        const auto played = seamSamples + (t - span.start - span.sliceSamples) % period;
        // Offsets 5968 to 5999 are the blend of two file positions, which no single ramp value
        // describes, so they are skipped.
        if (played < period)
        {
            ASSERT_NEAR (take.getSample (0, (int) t), test::rampValue (span.start + played), 1.0e-6f) << "sample " << t;
        }
    }
    // After the region the clip is heard where it would have been without the repeat, not where
    // the loop left off.
    for (int64_t t = span.end; t < take.getNumSamples(); ++t)
        ASSERT_NEAR (take.getSample (0, (int) t), test::rampValue (t), 1.0e-6f) << "after the region, sample " << t;
}

void expectStraightThrough (const juce::AudioBuffer<float>& take)
{
    // Compared from sample 32 on; the samples before that are not checked.
    for (int64_t t = seamSamples; t < take.getNumSamples(); ++t)
        ASSERT_NEAR (take.getSample (0, (int) t), test::rampValue (t), 1.0e-6f) << "sample " << t;
}

TEST_F (BeatRepeatPlayback, ARegionRepeatsItsSliceAndUndoAndRedoKeepTheEngineInStep)
{
    ASSERT_TRUE (project.addTrack ("t", 0));
    project.setBpm (120.0);
    // The clip starts at 0 and lasts 48000 samples, so file and timeline positions agree
    // throughout the 40000-sample take.
    placeClip ("t", "c", test::writeRampFile (sources, 2), 0.0, 1000.0);
    constexpr int takeSamples = 40000;

    dispatch ("TRACK_BEAT_REPEAT_ADD", add (0.5, 1, "1/16"));
    ASSERT_EQ (project.getBeatRepeats ("t").size(), 1u);
    expectRepeatedSlice (renderFromStart (takeSamples));

    // placeClip cleared the history, so the region is the step this undoes. The document and the
    // sound are checked separately, since either could change without the other.
    dispatch ("EDIT_UNDO", {});
    ASSERT_TRUE (project.getBeatRepeats ("t").empty());
    expectStraightThrough (renderFromStart (takeSamples));

    dispatch ("EDIT_REDO", {});
    ASSERT_EQ (project.getBeatRepeats ("t").size(), 1u);
    expectRepeatedSlice (renderFromStart (takeSamples));

    // The id is read afresh after the redo. Its character pointer is needed only within this
    // statement, as the payload keeps its own copy of the text.
    dispatch ("TRACK_BEAT_REPEAT_DELETE", remove (project.getBeatRepeats ("t").front().id.toRawUTF8()));
    expectStraightThrough (renderFromStart (takeSamples));
}

// Every region request hands the engine every track's regions: a track whose
// regions did not change keeps repeating the slice it captured.
TEST_F (BeatRepeatPlayback, AnEditOnAnotherTrackLeavesARepeatPlaying)
{
    ASSERT_TRUE (project.addTrack ("t", 0));
    ASSERT_TRUE (project.addTrack ("u", 1));
    project.setBpm (120.0);
    placeClip ("t", "c", test::writeRampFile (sources, 2), 0.0, 1000.0);
    dispatch ("TRACK_BEAT_REPEAT_ADD", add (0.5, 1, "1/16"));

    auto take = renderFromStart (20000);  // two thousand samples into the repeat
    // The helper always names track "t", so the id is overwritten. Track "u" has no clip and adds
    // nothing to the sound.
    auto other = add (0, 4);
    other.getDynamicObject()->setProperty ("trackId", "u");
    dispatch ("TRACK_BEAT_REPEAT_ADD", other);
    ASSERT_EQ (project.getBeatRepeats ("u").size(), 1u);

    // Resumes at sample 20000 instead of using renderFromStart, which would go back to 0 and play
    // into the region anew, hiding a lost slice. The flag is set again because the first render
    // cleared it.
    engine.getPlaybackActivity().transportRunning = true;
    const auto rest = test::renderOffline (engine, clipPlayer, 20000, blockSamples);
    // Grown with its content kept, so both halves form one take. The check then runs across the
    // join: sample 20000 must read file position 14032.
    take.setSize (2, 40000, true);
    for (int channel = 0; channel < 2; ++channel)
        take.copyFrom (channel, 20000, rest, channel, 0, 20000);
    expectRepeatedSlice (take);
}

TEST_F (BeatRepeatPlayback, TheSyncFollowsTheTempoAndForgetsRemovedTracks)
{
    ASSERT_TRUE (project.addTrack ("t", 0));
    project.setBpm (120.0);
    placeClip ("t", "c", test::writeRampFile (sources, 2), 0.0, 1000.0);
    dispatch ("TRACK_BEAT_REPEAT_ADD", add (0.5, 1, "1/16"));

    // At 240 bpm the same beats are half as long.
    project.setBpm (240.0);
    // The tempo was set on the project directly, not by a request, so the test runs the sync
    // itself. A beat is now 12000 samples, which puts the region at [6000, 18000) with 3000-sample
    // slices.
    syncBeatRepeatsToEngine (engine, project);
    expectRepeatedSlice (renderFromStart (40000), { 6000, 18000, 3000 });

    // The clip is still in the player; the track's repeat is not.
    project.removeTrack ("t");
    // The removed track no longer appears in the project, so the sync has to clear a repeat the
    // engine still holds for it.
    syncBeatRepeatsToEngine (engine, project);
    expectStraightThrough (renderFromStart (40000));
}

} // namespace
} // namespace quorvalen
