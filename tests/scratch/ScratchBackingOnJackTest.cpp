// A scratch backing end to end on the run's JACK server: prepared over the
// bridge, played by the session with its loop on, and cleared; what the
// output device hears of it is the offline render of the same request,
// sample for sample, the second time round the loop as the first.
#include "ScratchBackingPreparing.h"
#include "engine/JackBridgeHarness.h"
#include "engine/OfflineArrangement.h"
#include "project/ProjectState.h"
#include "scratch/ScratchBackingJob.h"
#include "scratch/ScratchEngine.h"
#include "support/BackgroundWork.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
using test::jsonObject;

class ScratchBackingOnJack : public test::JackBridgeHarness
{
protected:
    static constexpr double clipOffsetMs = 1000.0, clipLengthMs = 2000.0;
    static constexpr double backingMs = clipOffsetMs + clipLengthMs;
    static constexpr float onsetLevel = 0.05f;
    static constexpr float sameSample = 1.0e-3f;
    static constexpr int rate = (int) fileRateHz;

    void SetUp() override
    {
        JackBridgeHarness::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        project.setTargetSampleRate (rate);
        LibraryItemRecord record;
        record.itemId = "noise";
        record.filePath = noiseFile.getFullPathName();
        record.fileName = noiseFile.getFileName();
        record.durationMs = fileSeconds * 1000.0;
        record.sampleRateHz = rate;
        record.channelCount = 1;
        record.kind = "source";
        project.upsertLibraryItem (record);
        ASSERT_TRUE (project.addTrack ("t1", 0));
        ASSERT_TRUE (project.setTrackGain ("t1", 0.5f));
        ASSERT_TRUE (project.addClip ("t1", "c1", "noise", clipOffsetMs, clipLengthMs, 5000.0, 0));
        sessionId = session().openSession ("c1");
        auto prepared = std::make_shared<juce::AudioBuffer<float>> (1, rate);
        prepared->clear();
        ASSERT_TRUE (session().completePreparation (sessionId, std::move (prepared), fileRateHz));
    }

    void TearDown() override
    {
        longJobs.stopAll (test::backgroundWorkWaitMs);
        JackBridgeHarness::TearDown();
    }

    ScratchSessionController& session() { return scratch.getSession(); }

    bool act (ScratchAction action, bool enabled = false, juce::int64 positionUs = 0)
    {
        ScratchControl control;
        control.sessionId = sessionId;
        control.action = (int) action;
        control.enabled = enabled;
        control.positionUs = positionUs;
        return session().applyControl (control);
    }

    /** The same request rendered here, offline, as the job renders it. */
    juce::AudioBuffer<float> renderHere()
    {
        auto input = test::prepareBackingHere (services, ScratchBackingRequest { sessionId, { "t1" }, BackingStartAnchor::arrangement, 0 });
        EXPECT_TRUE (input.arrangement->getClips().awaitWarpBuilds (test::backgroundWorkWaitMs));
        EXPECT_TRUE (input.arrangement->startAt (0, 0));
        ScratchBackingRender out;
        juce::String error;
        EXPECT_TRUE (renderScratchBacking (*input.arrangement, input.startMs, input.durationMs, out, error, {}))
            << error;
        return out.buffer != nullptr ? *out.buffer : juce::AudioBuffer<float>();
    }

    /** Prepares the backing of the whole track over the bridge; its ready state. */
    std::optional<Message> prepareOverBridge()
    {
        client.send ("SCRATCH_BACKING_PREPARE",
                     jsonObject ({ { "protocolVersion", 1 }, { "sessionId", sessionId }, { "trackIds", juce::Array<juce::var> { "t1" } },
                                   { "startAnchor", "arrangement" }, { "durationSec", 0 } }));
        // The telemetry may repeat the state from before the request: the outcome is what follows "preparing".
        if (! nextOf ("SCRATCH_SESSION_STATE", [] (const Message& m) { return m.payload["backingStatus"].toString() == "preparing"; }))
            return std::nullopt;
        return nextOf ("SCRATCH_SESSION_STATE", [] (const Message& m) { return m.payload["backingStatus"].toString() != "preparing"; });
    }

    static int firstAbove (const float* samples, int from, int count, float level = onsetLevel)
    {
        for (int i = std::max (0, from); i < count; ++i)
            if (std::abs (samples[i]) > level)
                return i;
        return -1;
    }

    /** The largest difference between `frames` of the capture from `at` and
        of the render from `renderAt`, both channels, over the lags near `at`
        that fit best (the onset is one noisy sample, not an edge). */
    static float bestDifference (const std::vector<float>& left, const std::vector<float>& right, int at,
                                 const juce::AudioBuffer<float>& rendered, int renderAt, int frames)
    {
        float best = std::numeric_limits<float>::max();
        for (int lag = -4; lag <= 4; ++lag)
        {
            const int from = at + lag;
            if (from < 0 || from + frames > (int) left.size() || renderAt + frames > rendered.getNumSamples())
                continue;
            float worst = 0.0f;
            for (int i = 0; i < frames && worst < best; ++i)
                worst = std::max ({ worst, std::abs (left[(size_t) (from + i)] - rendered.getSample (0, renderAt + i)),
                                    std::abs (right[(size_t) (from + i)] - rendered.getSample (1, renderAt + i)) });
            best = std::min (best, worst);
        }
        return best;
    }

    /** Plays the backing from its start and captures `durationMs` of the
        output, up to six takes: a take the server missed a cycle in may hold
        a block never rendered, so one that `soundsRight` rejects is taken
        again when the server counted an xrun during it. The last take. */
    template <typename Judge>
    std::pair<std::vector<float>, std::vector<float>> playTake (double durationMs, Judge soundsRight)
    {
        constexpr int maxTakes = 6;
        std::vector<float> left, right;
        for (int take = 0; take < maxTakes; ++take)
        {
            left.clear();
            right.clear();
            EXPECT_TRUE (act (ScratchAction::seek));
            const auto missedBefore = output.getXruns();
            EXPECT_TRUE (act (ScratchAction::play));
            EXPECT_TRUE (capture (0.0, durationMs, left, right)) << "the output stalled";
            EXPECT_TRUE (act (ScratchAction::pause));
            // Judged first: the server tells of a missed cycle after it.
            if (soundsRight (left, right) || output.getXruns() == missedBefore)
                break;
        }
        return { std::move (left), std::move (right) };
    }

    juce::String sessionId;
};

TEST_F (ScratchBackingOnJack, PlaysAndLoopsAsItsOfflineRenderSoundsAndFallsSilentWhenCleared)
{
    const auto ready = prepareOverBridge();
    ASSERT_TRUE (ready.has_value());
    ASSERT_EQ (ready->payload["backingStatus"].toString(), "ready") << ready->payload["backingError"].toString();
    EXPECT_EQ ((juce::int64) ready->payload["backingDurationUs"], (juce::int64) (backingMs * 1000.0));

    const auto rendered = renderHere();
    ASSERT_EQ (rendered.getNumSamples(), (int) (backingMs * rate / 1000.0));
    const int renderedOnset = firstAbove (rendered.getReadPointer (0), 0, rendered.getNumSamples());
    ASSERT_GE (renderedOnset, (int) (clipOffsetMs * rate / 1000.0));
    const int compared = rate / 2;

    ASSERT_TRUE (act (ScratchAction::backingLoop, true));
    const int clipFrames = (int) (clipLengthMs * rate / 1000.0), loopFrames = (int) (backingMs * rate / 1000.0);
    struct Passes
    {
        int firstOnset = -1, secondOnset = -1;
        float firstDifference = 1.0f, secondDifference = 1.0f;
    };
    const auto passesOf = [&] (const std::vector<float>& left, const std::vector<float>& right)
    {
        Passes passes;
        passes.firstOnset = firstAbove (left.data(), 0, (int) left.size());
        if (passes.firstOnset < 0)
            return passes;
        passes.firstDifference = bestDifference (left, right, passes.firstOnset, rendered, renderedOnset, compared);
        // The clip ends two seconds after its onset; the loop's silence follows.
        passes.secondOnset = firstAbove (left.data(), passes.firstOnset + clipFrames, (int) left.size());
        if (passes.secondOnset >= 0)
            passes.secondDifference = bestDifference (left, right, passes.secondOnset, rendered, renderedOnset, compared);
        return passes;
    };
    // The first pass, the loop's restart and half a second of the second pass.
    const auto [left, right] = playTake (backingMs + 2500.0, [&] (const auto& l, const auto& r)
    {
        const auto passes = passesOf (l, r);
        return passes.secondOnset >= 0 && std::abs (passes.secondOnset - passes.firstOnset - loopFrames) < rate / 10
               && passes.firstDifference < sameSample && passes.secondDifference < sameSample;
    });
    EXPECT_EQ (session().report()->status, ScratchStatus::paused);
    const auto passes = passesOf (left, right);
    ASSERT_GE (passes.firstOnset, 0) << "the backing was not heard";
    EXPECT_LT (passes.firstDifference, sameSample) << "the first pass differs from the render";
    ASSERT_GE (passes.secondOnset, 0) << "the backing did not loop";
    EXPECT_NEAR (passes.secondOnset - passes.firstOnset, loopFrames, rate / 10) << "the loop restarted late";
    EXPECT_LT (passes.secondDifference, sameSample) << "the second pass differs from the render";

    client.send ("SCRATCH_BACKING_CLEAR", jsonObject ({ { "protocolVersion", 1 }, { "sessionId", sessionId } }));
    const auto cleared = nextOf ("SCRATCH_SESSION_STATE", [] (const Message& m)
                                 { return m.payload["backingStatus"].toString() == "none"; });
    ASSERT_TRUE (cleared.has_value());
    EXPECT_EQ ((juce::int64) cleared->payload["backingDurationUs"], 0);
    EXPECT_FALSE (act (ScratchAction::play)) << "a cleared backing still plays";
    std::vector<float> afterLeft, afterRight;
    ASSERT_TRUE (capture (100.0, 500.0, afterLeft, afterRight));
    EXPECT_LT (test::peakOf (afterLeft), onsetLevel);
}

// The backing joins the output beside the tracks, so the output chain gives
// it the master volume as it gives them: once. Heard at 0.5, it is the
// arrangement's dry sum (rendered here at unity) times 0.5, not times 0.25.
TEST_F (ScratchBackingOnJack, IsHeardAtTheMasterVolumeOnceAsTheTracksAre)
{
    constexpr float masterVolume = 0.5f;
    client.send ("PROJECT_SET_MASTER_VOLUME", jsonObject ({ { "gain", masterVolume } }));
    const auto ready = prepareOverBridge();
    ASSERT_TRUE (ready.has_value());
    ASSERT_EQ (ready->payload["backingStatus"].toString(), "ready") << ready->payload["backingError"].toString();
    ASSERT_EQ (engine.getMasterVolume(), masterVolume);

    project.setMasterVolume (1.0f);
    auto heardAtUnity = renderHere();
    ASSERT_GT (heardAtUnity.getNumSamples(), 0);
    heardAtUnity.applyGain (masterVolume);
    // The noise peaks at 0.3 x 0.5 (the track) x 0.5 (the master) = 0.075.
    constexpr float quietOnset = 0.04f;
    const int renderedOnset = firstAbove (heardAtUnity.getReadPointer (0), 0, heardAtUnity.getNumSamples(), quietOnset);
    ASSERT_GE (renderedOnset, 0);

    const auto differenceOf = [&] (const std::vector<float>& left, const std::vector<float>& right)
    {
        const int onset = firstAbove (left.data(), 0, (int) left.size(), quietOnset);
        return onset >= 0 ? bestDifference (left, right, onset, heardAtUnity, renderedOnset, rate / 2) : 1.0f;
    };
    const auto [left, right] = playTake (clipOffsetMs + 1000.0, [&] (const auto& l, const auto& r) { return differenceOf (l, r) < sameSample; });
    ASSERT_GE (firstAbove (left.data(), 0, (int) left.size(), quietOnset), 0) << "the backing was not heard";
    EXPECT_LT (differenceOf (left, right), sameSample);
}

} // namespace
} // namespace quorvalen
