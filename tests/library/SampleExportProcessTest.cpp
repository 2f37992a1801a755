// Saving a library item as a sample with the real backend, as the frontend
// does it: the item and its source added over the WebSocket, the sample
// asked for, and the WAV the reply names checked against the source window.
#include "library/SampleAudio.h"
#include "support/BackendProcess.h"
#include "support/Json.h"
#include "support/TemporaryFolder.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace quorvalen
{
namespace
{
using test::jsonObject;
using Message = test::WsTestClient::Message;

constexpr int replyTimeoutMs = 30000;

class SampleExportProcess : public testing::Test
{
protected:
    void SetUp() override
    {
        test::writeWav (source, noise, test::sampleTestRateHz);
        ASSERT_TRUE (backend.waitUntilRunning());
        ASSERT_TRUE (client.connect (backend.port()));
        ASSERT_TRUE (client.send ("AUTH", jsonObject ({ { "token", "test-token" } })));
        ASSERT_TRUE (client.waitFor ("READY", replyTimeoutMs).has_value());
    }

    void TearDown() override
    {
        EXPECT_EQ (backend.stop(), 0) << backend.stderrText();
        media.deleteRecursively();
    }

    /** Everything up to the answer of a PING sent now: the backend has handled
        every request sent before it. */
    std::vector<Message> fence()
    {
        const int id = ++fenceId;
        std::vector<Message> received;
        EXPECT_TRUE (client.send ("PING", jsonObject ({ { "id", id } })));
        while (auto message = client.nextMessage (replyTimeoutMs))
        {
            if (message->type == "PONG" && (int) message->payload.getProperty ("id", 0) == id)
                return received;
            received.push_back (*message);
        }
        ADD_FAILURE() << "no PONG";
        return received;
    }

    /** The next "SAMPLE_SAVED" and the undo state that follows it. */
    std::pair<juce::var, juce::var> nextSampleSaved()
    {
        juce::var saved, undoState;
        while (auto message = client.nextMessage (replyTimeoutMs))
        {
            if (message->type == "SAMPLE_SAVED")
                saved = message->payload;
            else if (message->type == "EDIT_UNDO_STATE" && ! saved.isVoid())
                undoState = message->payload;
            if (! undoState.isVoid())
                break;
        }
        return { saved, undoState };
    }

    juce::File media = test::makeTemporaryFolder ("quorvalen-sample-process-");
    juce::File source = media.getChildFile ("Break.wav");
    const juce::AudioBuffer<float> noise = test::channelNoise (2, 2 * 44100, 11);
    test::BackendProcess backend;
    test::WsTestClient client;
    int fenceId = 0;
};

TEST_F (SampleExportProcess, SavesTheWindowALibraryItemCoversAsANumberedSample)
{
    ASSERT_TRUE (client.send ("LIBRARY_ADD", jsonObject ({ { "itemId", "song" }, { "filePath", source.getFullPathName() },
                                                           { "fileName", "Break.wav" }, { "durationMs", 2000.0 },
                                                           { "sampleRate", 44100 }, { "channelCount", 2 }, { "kind", "source" } })));
    ASSERT_TRUE (client.send ("LIBRARY_ADD", jsonObject ({ { "itemId", "cut" }, { "filePath", source.getFullPathName() },
                                                           { "kind", "clip" }, { "name", "Cut" }, { "sourceItemId", "song" },
                                                           { "sourceInMs", 500.0 }, { "sourceDurationMs", 250.0 } })));
    // An unknown item is dropped without a word.
    ASSERT_TRUE (client.send ("LIBRARY_ITEM_SAVE_AS_SAMPLE", jsonObject ({ { "libraryItemId", "nope" }, { "itemId", "x" } })));
    for (const auto& message : fence())
        EXPECT_NE (message.type, "SAMPLE_SAVED");

    std::vector<juce::File> files;
    for (const auto* itemId : { "smp1", "smp2" })
    {
        ASSERT_TRUE (client.send ("LIBRARY_ITEM_SAVE_AS_SAMPLE", jsonObject ({ { "libraryItemId", "cut" }, { "itemId", itemId },
                                                                               { "sampleName", " Cut Sample " } })));
        const auto [saved, undoState] = nextSampleSaved();
        ASSERT_TRUE ((bool) saved.getProperty ("ok", false)) << saved["error"].toString() << "\n" << backend.logText();
        EXPECT_EQ (saved["itemId"].toString(), itemId);
        EXPECT_EQ (saved["name"].toString(), "Cut");
        EXPECT_EQ (saved["sourceItemId"].toString(), "song");
        EXPECT_DOUBLE_EQ ((double) saved["durationMs"], 250.0);
        EXPECT_EQ (undoState["undoLabel"].toString(), "Save sample");
        files.emplace_back (saved["filePath"].toString());
    }

    // Under the private temporary folder of a project never saved, in the
    // source's own sub-folder of "samples".
    ASSERT_EQ (files.size(), 2u);
    EXPECT_TRUE (files[0].isAChildOf (backend.root()));
    EXPECT_EQ (files[0].getParentDirectory().getFileName(), "Break");
    EXPECT_EQ (files[0].getParentDirectory().getParentDirectory().getFileName(), "samples");
    EXPECT_EQ (files[0].getFileName(), "Cut-sample-001.wav");
    EXPECT_EQ (files[1].getFileName(), "Cut-sample-002.wav");
    for (const auto& file : files)
    {
        const auto written = test::readWavFile (file);
        EXPECT_EQ (written.bitsPerSample, 24);
        ASSERT_EQ (written.audio.getNumChannels(), 2);
        ASSERT_EQ (written.audio.getNumSamples(), 11025);  // 250 ms from 500 ms
        for (int channel = 0; channel < 2; ++channel)
            EXPECT_EQ (test::firstMismatch (written.audio, noise, 22050, channel), -1) << file.getFileName();
    }
}
} // namespace
} // namespace quorvalen
