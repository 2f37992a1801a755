// The copies a reviewed take's requests make (a split commit, the stereo
// copy) run on the pool: the message thread answers other requests
// meanwhile, and the answers follow once the files are made, in the order
// the requests came.
#include "recording/RecordingSessionController.h"

#include "support/AudioFixtures.h"
#include "support/DispatchHarness.h"
#include "support/PoolBlocker.h"

#include <gtest/gtest.h>

namespace quorvalen::test
{
namespace
{
constexpr double rateHz = 48000.0;
constexpr int takeSamples = 30000;

/** A 24-bit take whose channels each hold their own ramp, `offset` apart
    from another take's, so that one take's audio cannot pass for another's. */
juce::AudioBuffer<float> rampsFor (int channels, int offset)
{
    // With offset 0 the first sample is -0.5, with offset 500 it is 0.0, so audio from the wrong
    // take differs from the start.
    juce::AudioBuffer<float> buffer (channels, takeSamples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < takeSamples; ++i)
            buffer.setSample (c, i, (float) ((i * (c + 1) + offset) % 1000) / 1000.0f - 0.5f);
    return buffer;
}

bool holdsChannel (const juce::File& file, const juce::AudioBuffer<float>& source, int channel)
{
    const auto audio = readAudioFile (file);
    if (audio.getNumSamples() != source.getNumSamples() || audio.getNumChannels() < 1)
        return false;
    // Each channel of the file is held against the one source channel, so the same check serves a
    // mono side of a split and a stereo copy of a mono take. The tolerance is about eight 24-bit
    // steps: enough for rounding on the way to the file, far below the ramp's step of 0.001.
    for (int c = 0; c < audio.getNumChannels(); ++c)
        for (int i = 0; i < audio.getNumSamples(); ++i)
            if (std::abs (audio.getSample (c, i) - source.getSample (channel, i)) > 1.0e-6f)
                return false;
    return true;
}

std::vector<WsTestClient::Message> ofTypes (const std::vector<WsTestClient::Message>& messages,
                                            std::initializer_list<const char*> types)
{
    // Messages keep the order they were sent in, which the tests rely on when they check answers
    // by index.
    std::vector<WsTestClient::Message> kept;
    for (const auto& message : messages)
        for (const auto* type : types)
            if (message.type == type)
                kept.push_back (message);
    return kept;
}

// The tests share one pattern: put a take in review, hold the pool, dispatch requests, check that
// no answer has gone out and the take's file is still there, then signal `release` and read the
// answers once things settle. What is checked before the signal shows the state while a copy is
// pending.
class TakeCopyRequests : public DispatchHarness
{
protected:
    void SetUp() override
    {
        DispatchHarness::SetUp();
        engine.getFormatManager().registerBasicFormats();  // as the app does at start-up
    }

    void TearDown() override
    {
        // Runs after a failed assertion too, so a test that stopped before its own signal doesn't
        // leave the pool's thread waiting. A second signal does no harm.
        release.signal();
        services.recorder.discardReviewedTake();
    }

    /** A take in review, as the finaliser leaves it. */
    RecordedTake reviewTake (const juce::String& fileName, const juce::AudioBuffer<float>& audio)
    {
        const auto file = recordings.getChildFile (fileName);
        // EXPECT and not ASSERT, since ASSERT returns without a value and this method returns a
        // take. Creating a folder that already exists counts as success.
        EXPECT_TRUE (recordings.createDirectory());
        writeWav (file, audio, rateHz, 24);
        RecordedTake take;
        take.sessionId = "rec-1";
        take.recordingId = "rrec-" + fileName;
        take.suggestedName = file.getFileNameWithoutExtension();
        // 30000 samples at 48 kHz give 625 ms.
        take.durationMs = takeSamples * 1000.0 / rateHz;
        take.sampleRate = rateHz;
        take.musical = false;
        // Filled by position, so the order must follow the type's fields: the file's path comes
        // first, then its channel count, taken from the audio just written.
        take.form = { file.getFullPathName(), audio.getNumChannels(), {}, 0, 1, 0.0 };
        // The recorder gets the take, and the caller keeps its own copy, so a test still knows the
        // original path and id after the review has ended.
        services.recorder.setReviewedTake (take);
        return take;
    }

    /** Holds the pool's one thread: the copies asked for meanwhile wait. */
    void blockThePool() { pool.addJob (new PoolBlocker (release), true); }

    juce::File recordings = folder.getChildFile ("recordings");
    // Manual reset: once signalled it stays so, and a blocker that begins to wait after the signal
    // passes straight through.
    juce::WaitableEvent release { true };
};

TEST_F (TakeCopyRequests, ASplitCommitAnswersOnceItsFilesAreMadeAndTheRequestsAfterItWaitForIt)
{
    const auto audio = rampsFor (2, 0);
    const auto take = reviewTake ("Recording 1.wav", audio);
    // Must come before the dispatch. The blocker has to be first in the queue, or the split could
    // run before the checks made while it is pending.
    blockThePool();
    dispatch ("RECORD_RECORDING_COMMIT", jsonObject ({ { "itemId", "left-item" }, { "secondItemId", "right-item" },
                                                       { "recordingId", take.recordingId }, { "splitChannels", true } }));
    // The same take committed again, and its stereo copy asked for, before the split is done.
    dispatch ("RECORD_RECORDING_COMMIT", jsonObject ({ { "itemId", "again" }, { "recordingId", take.recordingId } }));
    dispatch ("RECORD_RECORDING_SET_STEREO", jsonObject ({ { "recordingId", take.recordingId }, { "enabled", true } }));
    // The second commit's refusal is held back as well: whether the take is still available is
    // only known once the split has ended.
    EXPECT_TRUE (ofTypes (sentSoFar(), { "SAMPLE_SAVED", "RECORD_RECORDING_READY", "PROJECT_STATE" }).empty())
        << "the split ran on the message thread";
    EXPECT_TRUE (juce::File (take.form.filePath).existsAsFile());

    release.signal();
    const auto answers = ofTypes (sentOnceSettled (50), { "SAMPLE_SAVED", "RECORD_RECORDING_READY" });
    // Two for the split and one for the repeated commit. The stereo request adds no
    // RECORD_RECORDING_READY, because the split has used up the take by its turn.
    ASSERT_EQ (answers.size(), 3u);
    EXPECT_EQ (answers[0].payload.getProperty ("itemId", {}).toString(), "left-item");
    EXPECT_EQ (answers[1].payload.getProperty ("itemId", {}).toString(), "right-item");
    EXPECT_EQ (answers[2].payload.getProperty ("itemId", {}).toString(), "again");
    EXPECT_EQ (answers[2].payload.getProperty ("error", {}).toString(), "That recording is no longer available");

    // Answer 0 belongs to `itemId` and holds channel 0, answer 1 to `secondItemId` and holds
    // channel 1. Both items must also have reached the project's library.
    for (int side = 0; side < 2; ++side)
    {
        const juce::File file (answers[(size_t) side].payload.getProperty ("filePath", {}).toString());
        EXPECT_TRUE (holdsChannel (file, audio, side)) << file.getFullPathName();
        EXPECT_TRUE (services.project.hasLibraryItem (answers[(size_t) side].payload.getProperty ("itemId", {}).toString()));
    }
    EXPECT_FALSE (juce::File (take.form.filePath).exists()) << "the channel files replace the take";
    EXPECT_FALSE (services.recorder.getReviewedTake().has_value());
}

TEST_F (TakeCopyRequests, AStereoCopyAskedForBeforeACommitIsWhatTheCommitKeeps)
{
    const auto audio = rampsFor (1, 0);
    const auto take = reviewTake ("Recording 1.wav", audio);
    blockThePool();
    dispatch ("RECORD_RECORDING_SET_STEREO", jsonObject ({ { "recordingId", take.recordingId }, { "enabled", true } }));
    // The commit doesn't say which form it wants. It waits behind the copy and takes the form in
    // effect at its turn, here the stereo file.
    dispatch ("RECORD_RECORDING_COMMIT", jsonObject ({ { "itemId", "kept" }, { "recordingId", take.recordingId } }));
    EXPECT_TRUE (ofTypes (sentSoFar(), { "SAMPLE_SAVED", "RECORD_RECORDING_READY" }).empty()) << "the copy ran on the message thread";

    release.signal();
    const auto answers = ofTypes (sentOnceSettled (50), { "SAMPLE_SAVED", "RECORD_RECORDING_READY" });
    ASSERT_EQ (answers.size(), 2u);
    EXPECT_EQ (answers[0].type, "RECORD_RECORDING_READY");
    EXPECT_EQ ((int) answers[0].payload.getProperty ("channelCount", 0), 2);
    EXPECT_EQ (answers[1].type, "SAMPLE_SAVED");
    EXPECT_EQ ((int) answers[1].payload.getProperty ("channelCount", 0), 2);
    const juce::File kept (answers[1].payload.getProperty ("filePath", {}).toString());
    EXPECT_EQ (kept.getFileName(), "Recording 1 (stereo).wav");
    // Both channels of the kept file are compared with the mono take's only channel.
    EXPECT_TRUE (holdsChannel (kept, audio, 0));
    EXPECT_FALSE (juce::File (take.form.filePath).exists()) << "the form not committed goes";
}

TEST_F (TakeCopyRequests, ATakeDiscardedWhileItsCopyIsMadeGoesWithTheCopyOnceItIsDone)
{
    const auto take = reviewTake ("Recording 1.wav", rampsFor (1, 0));
    blockThePool();
    dispatch ("RECORD_RECORDING_SET_STEREO", jsonObject ({ { "recordingId", take.recordingId }, { "enabled", true } }));
    // The close arrives while the copy is still queued. The review can end, but the file has to
    // stay until the copy has read it.
    dispatch ("RECORD_SESSION_CLOSE", jsonObject ({}));  // drops the take in review
    EXPECT_TRUE (juce::File (take.form.filePath).existsAsFile()) << "the take went while its copy was read";

    release.signal();
    const auto answers = ofTypes (sentOnceSettled (50), { "RECORD_RECORDING_READY" });
    EXPECT_EQ (answers.size(), 1u);
    EXPECT_FALSE (services.recorder.getReviewedTake().has_value());
    // Zero files covers both: the take, whose removal was put off, and the copy made from it after
    // the close.
    EXPECT_EQ (recordings.getNumberOfChildFiles (juce::File::findFiles), 0) << "neither the take nor its copy is left";
}

// A split asked for in one project and finished after another was opened
// lands in neither: the take stays in review, whole, to be committed again.
TEST_F (TakeCopyRequests, ASplitFinishedAfterAnotherProjectOpenedAddsNothingAndKeepsTheTake)
{
    const auto take = reviewTake ("Recording 1.wav", rampsFor (2, 0));
    blockThePool();
    dispatch ("RECORD_RECORDING_COMMIT", jsonObject ({ { "itemId", "left-item" }, { "secondItemId", "right-item" },
                                                       { "recordingId", take.recordingId }, { "splitChannels", true } }));
    // Dispatched while the split waits, so the project that asked for it is gone when its files
    // are finished.
    dispatch ("PROJECT_NEW", jsonObject ({}));

    release.signal();
    const auto answers = ofTypes (sentOnceSettled (50), { "SAMPLE_SAVED" });
    ASSERT_EQ (answers.size(), 1u);
    EXPECT_EQ (answers[0].payload.getProperty ("itemId", {}).toString(), "left-item");
    // The default of true makes an answer without an `ok` field fail here. The refusal is a single
    // answer under the first item's id, not one for each side.
    EXPECT_FALSE ((bool) answers[0].payload.getProperty ("ok", true));
    EXPECT_FALSE (services.project.hasLibraryItem ("left-item"));
    EXPECT_FALSE (services.project.hasLibraryItem ("right-item"));
    // Asserted before the next line dereferences the optional.
    ASSERT_TRUE (services.recorder.getReviewedTake().has_value());
    EXPECT_EQ (services.recorder.getReviewedTake()->recordingId, take.recordingId);
    // The one file is the take itself; leftover channel files would make it three.
    EXPECT_EQ (recordings.getNumberOfChildFiles (juce::File::findFiles), 1) << "the split's files were left behind";
    EXPECT_TRUE (juce::File (take.form.filePath).existsAsFile());
}

// An earlier take split into "Recording 1 (left).wav" and "(right).wav":
// a take split under names its files already bear goes under free ones,
// and leaves the earlier take's files as they were.
TEST_F (TakeCopyRequests, ASplitNeverWritesOverFilesThatBearItsNames)
{
    auto earlier = rampsFor (2, 500);
    ASSERT_TRUE (recordings.createDirectory());
    // These buffers refer to the samples of `earlier` and copy nothing, so `earlier` has to
    // outlive them. Moving the pointer array on by one makes channel 1 the only channel of the
    // second buffer.
    const juce::AudioBuffer<float> earlierLeft (earlier.getArrayOfWritePointers(), 1, takeSamples);
    const juce::AudioBuffer<float> earlierRight (earlier.getArrayOfWritePointers() + 1, 1, takeSamples);
    writeWav (recordings.getChildFile ("Recording 1 (left).wav"), earlierLeft, rateHz, 24);
    writeWav (recordings.getChildFile ("Recording 1 (right).wav"), earlierRight, rateHz, 24);
    const auto audio = rampsFor (2, 0);
    const auto take = reviewTake ("Recording 1.wav", audio);
    // The pool isn't held here, as only the resulting names and contents matter. No `secondItemId`
    // is given, yet the split still answers once for each side.
    dispatch ("RECORD_RECORDING_COMMIT", jsonObject ({ { "itemId", "left-item" }, { "recordingId", take.recordingId },
                                                       { "splitChannels", true } }));
    const auto answers = ofTypes (sentOnceSettled (50), { "SAMPLE_SAVED" });
    ASSERT_EQ (answers.size(), 2u);
    for (int side = 0; side < 2; ++side)
    {
        const juce::File file (answers[(size_t) side].payload.getProperty ("filePath", {}).toString());
        // The number goes before the side, so both files of a pair share it.
        EXPECT_EQ (file.getFileName(), side == 0 ? "Recording 1 (2) (left).wav" : "Recording 1 (2) (right).wav");
        EXPECT_TRUE (holdsChannel (file, audio, side)) << file.getFullPathName();
    }
    // The earlier take was built with offset 500, so a file overwritten by the new split would
    // differ from its first sample.
    EXPECT_TRUE (holdsChannel (recordings.getChildFile ("Recording 1 (left).wav"), earlier, 0));
    EXPECT_TRUE (holdsChannel (recordings.getChildFile ("Recording 1 (right).wav"), earlier, 1));
}

} // namespace
} // namespace quorvalen::test
