// Library items whose file is a FIFO, against the real executable: every
// request that opens an item's file answers at once, and the message thread
// stays free, instead of waiting until something writes into the FIFO.
#include "support/BackendProcess.h"
#include "support/BridgeExchange.h"
#include "support/Json.h"
#include "support/WsTestClient.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvalen::test
{
namespace
{
using Message = WsTestClient::Message;

// A frozen message thread never answers; a free one answers in milliseconds
// (seconds on a loaded machine running the sanitizers).
constexpr int answerTimeoutMs = 15000;

void makeFifo (const juce::File& file)
{
    ASSERT_EQ (::mkfifo (file.getFullPathName().toRawUTF8(), 0600), 0) << file.getFullPathName();
}

void writeTone (const juce::File& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 44100.0, 1, 16, {}, 0));
    ASSERT_NE (writer, nullptr);
    juce::AudioBuffer<float> tone (1, 44100);
    for (int i = 0; i < tone.getNumSamples(); ++i)
        tone.setSample (0, i, 0.25f * std::sin (0.05f * (float) i));
    ASSERT_TRUE (writer->writeFromAudioSampleBuffer (tone, 0, tone.getNumSamples()));
}

class FifoAudioFilesOverBridge : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (backend.waitUntilRunning());
        ASSERT_TRUE (client.connect (backend.port()));
        client.send ("AUTH", jsonObject ({ { "token", "test-token" } }));
        ASSERT_TRUE (client.waitFor ("READY", answerTimeoutMs).has_value());
        ASSERT_TRUE (media.createDirectory());
        writeTone (tone);
        makeFifo (pipe);
    }

    /** A reader blocked opening a FIFO is let go by a writer's open: a
        backend that does block fails the test and still shuts down. */
    void TearDown() override
    {
        for (const auto& entry : juce::RangedDirectoryIterator (media, false, "*", juce::File::findFiles))
            if (const int fd = ::open (entry.getFile().getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0)
                ::close (fd);
        EXPECT_EQ (backend.stop(), 0) << backend.stderrText();
    }

    /** Everything the backend sent for the request, up to the PONG of a PING
        sent right after it; fails the test when the PONG does not come. */
    std::vector<Message> answerTo (const juce::String& type, const juce::var& payload)
    {
        auto sent = exchangeUntilPong (client, type, payload, ++fence, answerTimeoutMs, [] (const Message&) { return true; });
        EXPECT_TRUE (sent.has_value()) << type << " held the message thread\n" << backend.logText();
        return sent.value_or (std::vector<Message>());
    }

    static std::optional<Message> find (const std::vector<Message>& messages, const juce::String& type)
    {
        for (const auto& message : messages)
            if (message.type == type)
                return message;
        return std::nullopt;
    }

    void addItem (const char* itemId, const juce::File& file, const juce::File& playbackFile = {})
    {
        auto payload = jsonObject ({ { "itemId", itemId }, { "filePath", file.getFullPathName() }, { "fileName", file.getFileName() } });
        if (playbackFile != juce::File())
            payload.getDynamicObject()->setProperty ("playbackFilePath", playbackFile.getFullPathName());
        answerTo ("LIBRARY_ADD", payload);
    }

    juce::var clipAdd (const char* clipId, const char* itemId)
    {
        return jsonObject ({ { "trackId", "t1" }, { "clipId", clipId }, { "libraryItemId", itemId }, { "positionMs", 0 } });
    }

    BackendProcess backend;
    WsTestClient client;
    int fence = 0;
    juce::File media = backend.root().getChildFile ("media");
    juce::File tone = media.getChildFile ("tone.wav");
    juce::File pipe = media.getChildFile ("pipe.wav");
};

TEST_F (FifoAudioFilesOverBridge, ClipAddAndPreviewOfAFifoItemFailWithoutHoldingTheMessageThread)
{
    // The item's own file, and a regular file played through a FIFO.
    addItem ("fifo", pipe);
    addItem ("fifoPlayback", tone, pipe);

    for (const auto* itemId : { "fifo", "fifoPlayback" })
    {
        SCOPED_TRACE (itemId);
        const auto added = answerTo ("CLIP_ADD", clipAdd (itemId, itemId));
        const auto failed = find (added, "CLIP_ADD_FAILED");
        ASSERT_TRUE (failed.has_value());
        EXPECT_TRUE (failed->payload["error"].toString().contains ("not a regular file")) << failed->text;

        answerTo ("PREVIEW_LOAD", jsonObject ({ { "libraryItemId", itemId } }));
        const auto state = client.waitFor ("PREVIEW_STATE", answerTimeoutMs);
        ASSERT_TRUE (state.has_value());
        EXPECT_FALSE ((bool) state->getProperty ("isLoaded", true));
    }
}

TEST_F (FifoAudioFilesOverBridge, ALoadOfAProjectPlayingOneAndARelinkToOneAnswer)
{
    addItem ("tone", tone);
    ASSERT_TRUE (find (answerTo ("CLIP_ADD", clipAdd ("c1", "tone")), "CLIP_ADDED").has_value());

    // The saved project names the tone; by the time it is opened, a FIFO has taken its place.
    const auto projectFile = media.getChildFile ("fifo.json");
    const auto saved = find (answerTo ("PROJECT_SAVE_AS", jsonObject ({ { "filePath", projectFile.getFullPathName() } })), "PROJECT_SAVED");
    ASSERT_TRUE (saved.has_value());
    ASSERT_TRUE ((bool) saved->payload["ok"]);
    ASSERT_TRUE (tone.deleteFile());
    makeFifo (tone);

    const auto loaded = answerTo ("PROJECT_LOAD", jsonObject ({ { "filePath", projectFile.getFullPathName() } }));
    const auto state = find (loaded, "PROJECT_STATE");
    ASSERT_TRUE (state.has_value());
    EXPECT_EQ (state->payload["filePath"].toString(), projectFile.getFullPathName());

    const auto relinked = answerTo ("LIBRARY_ITEM_RELINK", jsonObject ({ { "itemId", "tone" }, { "filePath", pipe.getFullPathName() } }));
    EXPECT_TRUE (find (relinked, "PROJECT_STATE").has_value());
}

} // namespace
} // namespace quorvalen::test
