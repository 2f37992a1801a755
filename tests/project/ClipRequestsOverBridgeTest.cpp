// Clip edits as the frontend sends them, over the bridge, while the
// arrangement plays on the run's JACK server: what reaches the output device
// after a move to another track, a reverse, a removal and the undos of each.
#include "engine/JackBridgeHarness.h"
#include "engine/TrackEffectSettings.h"
#include "project/ProjectIds.h"
#include "support/Json.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <optional>
#include <vector>

namespace quorvalen
{
namespace
{
class ClipRequestsOverBridge : public test::JackBridgeHarness
{
protected:
    // Tracks hard left and right play the same file: left equals right sample
    // for sample exactly when the right clip plays the file where the left
    // one does. The clips ten minutes in keep each right track in the graph.
    void addArrangement()
    {
        LibraryItemRecord record;
        record.itemId = "noise";
        record.filePath = noiseFile.getFullPathName();
        record.fileName = noiseFile.getFileName();
        record.durationMs = fileSeconds * 1000.0;
        record.sampleRateHz = (int) fileRateHz;
        record.channelCount = 1;
        record.kind = "source";
        project.upsertLibraryItem (record);
        for (const auto& [trackId, pan] : { std::pair { "tL", -1.0f }, { "tR", 1.0f }, { "tR2", 1.0f } })
        {
            ASSERT_TRUE (project.addTrack (trackId, 0));
            project.setTrackPan (trackId, pan);
            TrackEffectSettings settings;
            settings.pan = pan;
            engine.setTrackEffects (trackId, settings, ParameterChange::immediate);
        }
        for (const auto& [trackId, clipId, offsetMs] : { std::tuple { "tL", "cL", 0.0 }, { "tR", "cR", 0.0 },
                                                         { "tR", "keepR", 600000.0 }, { "tR2", "keepR2", 600000.0 } })
        {
            ASSERT_TRUE (project.addClip (trackId, clipId, "noise", offsetMs, fileSeconds * 1000.0, 0.0, 0));
            ASSERT_TRUE (clipPlayer.addClip (trackId, clipId, noiseFile, offsetMs, 0.0, fileSeconds * 1000.0, 1.0f));
        }
        project.clearUndoHistory();
    }

    /** Sends the request as the frontend does and waits for the undo state
        that ends its answer; the reply of `replyType` on the way, if asked. */
    std::optional<Message> edit (const juce::String& type, const juce::var& payload, const juce::String& replyType = {})
    {
        EXPECT_TRUE (client.send (type, payload));
        std::optional<Message> reply;
        const auto deadline = test::steadyNowMs() + messageTimeoutMs;
        while (test::steadyNowMs() < deadline)
        {
            auto message = client.nextMessage ((int) std::max (1.0, deadline - test::steadyNowMs()));
            if (! message)
                break;
            if (message->type == replyType)
                reply = message;
            if (message->type == "EDIT_UNDO_STATE")
                return reply;
        }
        ADD_FAILURE() << "no EDIT_UNDO_STATE after " << type;
        return reply;
    }

    const std::vector<const char*> clipIds { "cL", "cR", "keepR", "keepR2" };

    /** Takes windows of the output until one passes with no glitch (a loaded
        machine can leave a read-ahead short for a block, or miss a server
        cycle); a clip that plays the wrong audio does so in every window. */
    void expectRight (const char* phase, bool matchesLeft)
    {
        for (int attempt = 0; attempt < maxWindows; ++attempt)
        {
            const WindowCheck check { *this, clipIds };
            std::vector<float> left, right;
            ASSERT_TRUE (capture (settleMs, windowMs, left, right)) << phase << ": the output stalled";
            if (! check.usable (attempt + 1 == maxWindows))
                continue;
            ASSERT_GT (test::peakOf (left), 0.05f) << phase << ": the left track is silent";
            ASSERT_GT (test::peakOf (right), 0.05f) << phase << ": the right track is silent";
            float largestDifference = 0.0f;
            for (size_t i = 0; i < left.size(); ++i)
                largestDifference = std::max (largestDifference, std::abs (left[i] - right[i]));
            if (matchesLeft)
                EXPECT_LT (largestDifference, tolerance) << phase << ": the right clip is not where the left one is";
            else
                EXPECT_GT (largestDifference, 0.05f) << phase << ": the right clip still plays the file forwards";
            return;
        }
        FAIL() << phase << ": a clip starved in every window";
    }

    void expectOnlyLeft (const char* phase)
    {
        std::vector<float> left, right;
        ASSERT_TRUE (capture (settleMs, windowMs, left, right)) << phase << ": the output stalled";
        EXPECT_EQ (test::peakOf (right), 0.0f) << phase << ": the right side plays";
        EXPECT_GT (test::peakOf (left), 0.05f) << phase << ": the left side is silent";
    }

    static constexpr int maxWindows = 6;
    static constexpr double settleMs = 100.0, windowMs = 250.0;
    static constexpr float tolerance = 1.0e-6f;
};

TEST_F (ClipRequestsOverBridge, EditsReachTheOutputAndUndoBringsWhatPlayedBack)
{
    addArrangement();
    ASSERT_TRUE (client.send ("TRANSPORT_PLAY"));
    ASSERT_TRUE (nextOf ("PLAYHEAD_UPDATE").has_value());
    expectRight ("playing", true);

    edit ("CLIP_MOVE", test::jsonObject ({ { "clipId", "cR" }, { "positionMs", 0 }, { "trackId", "tR2" }, { "commit", true } }));
    EXPECT_EQ (project.getClipTrackId ("cR"), "tR2");
    expectRight ("moved to another track", true);

    edit ("CLIP_SET_REVERSED", test::jsonObject ({ { "clipId", "cR" }, { "reversed", true } }));
    expectRight ("reversed", false);
    edit ("EDIT_UNDO", {});
    expectRight ("reverse undone", true);

    const auto removed = edit ("CLIP_REMOVE", test::jsonObject ({ { "clipId", "cR" } }), "CLIP_REMOVED");
    ASSERT_TRUE (removed.has_value());
    EXPECT_TRUE ((bool) removed->payload.getProperty ("ok", false));
    expectOnlyLeft ("removed");

    // The undo opens the clip again from the document, on the track it was
    // moved to, in time with the clip it was playing along with.
    edit ("EDIT_UNDO", {});
    ASSERT_TRUE (clipPlayer.hasClip ("cR"));
    expectRight ("removal undone", true);

    edit ("EDIT_UNDO", {});
    EXPECT_EQ (project.getClipTrackId ("cR"), "tR");
    expectRight ("move undone", true);

    ASSERT_TRUE (client.send ("TRANSPORT_STOP"));
}

} // namespace
} // namespace quorvalen
