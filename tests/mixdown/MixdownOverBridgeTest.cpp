// A mixdown as the frontend asks for one, against the real executable: the
// refusals of "MIXDOWN_START", a whole render to a file with its progress,
// a running render that refuses a second start and playback and stops on
// "MIXDOWN_CANCEL" without leaving a file, kills that never tear the output
// and whose leftovers the next start or mixdown clears, and the render made
// at the open device's rate.
#include "core/OwnedTemporaries.h"
#include "engine/JackTestSupport.h"
#include "mixdown/RenderPass.h"
#include "support/AudioFixtures.h"
#include "support/BackendProcess.h"
#include "support/BridgeExchange.h"
#include "support/Json.h"
#include "support/ParamNames.h"
#include "support/TemporaryFolder.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <string_view>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace quorvalen::test
{
namespace
{
using Message = WsTestClient::Message;

// Bounded waits, long enough for a loaded machine running the sanitizers.
constexpr int replyTimeoutMs = 10000;
constexpr int renderTimeoutMs = 120000;

/** Names of the files created in a folder, as the kernel reports them: a
    test learns of a file the moment it appears, however briefly it lives. */
class CreatedFiles
{
public:
    explicit CreatedFiles (const juce::File& folder) : fd (::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd >= 0)
            ::inotify_add_watch (fd, folder.getFullPathName().toRawUTF8(), IN_CREATE);
    }

    ~CreatedFiles()
    {
        if (fd >= 0)
            ::close (fd);
    }

    /** The name of the first file created from now on whose name starts with `prefix`. */
    std::optional<juce::String> waitFor (const juce::String& prefix, int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        alignas (inotify_event) char events[4096];
        while (fd >= 0 && juce::Time::getMillisecondCounter() < deadline)
        {
            pollfd ready { fd, POLLIN, 0 };
            if (::poll (&ready, 1, (int) (deadline - juce::Time::getMillisecondCounter())) <= 0)
                continue;
            const auto length = ::read (fd, events, sizeof (events));
            for (ssize_t at = 0; at < length;)
            {
                const auto* event = reinterpret_cast<const inotify_event*> (events + at);
                if (event->len > 0 && juce::String (event->name).startsWith (prefix))
                    return juce::String (event->name);
                at += (ssize_t) (sizeof (inotify_event) + event->len);
            }
        }
        return std::nullopt;
    }

private:
    const int fd;
};

class MixdownOverBridge : public testing::Test
{
protected:
    void SetUp() override { startBackend(); }

    /** A backend of its own, its client connected; the earlier ones go first. */
    void startBackend()
    {
        client.reset();
        backend = std::make_unique<BackendProcess> (options);
        ASSERT_TRUE (backend->waitUntilRunning());
        client = std::make_unique<WsTestClient>();
        ASSERT_TRUE (client->connect (backend->port()));
        ASSERT_TRUE (client->send ("AUTH", jsonObject ({ { "token", "test-token" } })));
    }

    void TearDown() override { folder.deleteRecursively(); }

    /** One track holding two seconds of stereo noise from 0 ms. */
    void addClip()
    {
        juce::Random random (7);
        juce::AudioBuffer<float> noise (2, 96000);
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < noise.getNumSamples(); ++i)
                noise.setSample (channel, i, (random.nextFloat() - 0.5f) * 0.4f);
        const auto source = folder.getChildFile ("noise.wav");
        writeWav (source, noise, 48000.0, 24);
        client->send ("LIBRARY_ADD", jsonObject ({ { "itemId", "noise" }, { "filePath", source.getFullPathName() },
                                                  { "fileName", source.getFileName() } }));
        client->send ("TRACK_ADD", jsonObject ({ { "trackId", "t1" } }));
        client->send ("CLIP_ADD", jsonObject ({ { "trackId", "t1" }, { "clipId", "c1" }, { "libraryItemId", "noise" },
                                               { "positionMs", 0.0 } }));
        ASSERT_TRUE (client->waitFor ("CLIP_ADDED", replyTimeoutMs).has_value());
    }

    /** The MIXDOWN messages a request brought, up to a PING's answer behind it. */
    std::vector<Message> mixdownMessagesFor (const juce::String& type, const juce::var& payload)
    {
        const auto sent = exchangeUntilPong (*client, type, payload, ++fence, replyTimeoutMs,
                                             [] (const Message& m) { return m.type.startsWith ("MIXDOWN_"); });
        return sent ? *sent : std::vector<Message>();
    }

    /** The first of the types, keeping the progress seen on the way. */
    std::optional<Message> awaitEnd (std::vector<juce::var>& progress)
    {
        while (auto message = client->nextMessage (renderTimeoutMs))
        {
            if (message->type == "MIXDOWN_PROGRESS")
                progress.push_back (message->payload);
            else if (message->type == "MIXDOWN_DONE" || message->type == "MIXDOWN_FAILED")
                return message;
        }
        return std::nullopt;
    }

    /** The "MIXDOWN_DONE" of a mixdown of the request; none (and the test
        failed) when it did not finish. */
    std::optional<Message> finishedMixdown (const juce::var& request)
    {
        client->send ("MIXDOWN_START", request);
        std::vector<juce::var> progress;
        const auto end = awaitEnd (progress);
        const bool done = end.has_value() && end->type == "MIXDOWN_DONE";
        EXPECT_TRUE (done) << (end ? end->payload["error"].toString() : "no end");
        return done ? end : std::nullopt;
    }

    /** The bytes of the output a mixdown of the request wrote; empty (and
        the test failed) when it did not finish. */
    juce::MemoryBlock finishedOutput (const juce::var& request)
    {
        (void) finishedMixdown (request);
        juce::MemoryBlock bytes;
        EXPECT_TRUE (output.loadFileAsData (bytes));
        return bytes;
    }

    juce::var start (std::initializer_list<std::pair<const char*, juce::var>> fields)
    {
        auto payload = jsonObject (fields);
        if (! payload.hasProperty ("outputPath"))
            payload.getDynamicObject()->setProperty ("outputPath", output.getFullPathName());
        return payload;
    }

    void expectAStartAfterAKillToRemoveOnly (const juce::String& temporaryPrefix,
                                             std::initializer_list<std::pair<const char*, juce::var>> fields);

    BackendOptions options;
    juce::File folder = makeTemporaryFolder ("quorvalen-mixdown-bridge-");
    juce::File output = folder.getChildFile ("out").getChildFile ("mix.wav");
    std::unique_ptr<BackendProcess> backend;
    std::unique_ptr<WsTestClient> client;
    int fence = 0;
};

TEST_F (MixdownOverBridge, RefusesWhatItCannotMixDownWithItsText)
{
    auto only = mixdownMessagesFor ("MIXDOWN_START", start ({}));
    ASSERT_EQ (only.size(), 1u);
    EXPECT_EQ (only[0].payload["error"].toString(), "Project has no clips to mix down.");
    addClip();

    struct Case
    {
        const char* name;
        juce::var payload;
        juce::String error;
    };
    const Case cases[] = {
        { "no path", jsonObject ({ { "format", "wav" } }), "MIXDOWN_START requires outputPath." },
        { "empty path", jsonObject ({ { "outputPath", "" } }), "MIXDOWN_START requires outputPath." },
        { "relative path", jsonObject ({ { "outputPath", "mixes/mix.wav" } }), "Mixdown output path must be absolute (got \"mixes/mix.wav\")." },
        { "wav bits", start ({ { "bitDepth", 40 } }), "WAV export supports 16, 24 or 32-bit only (got 40)." },
        { "upper-case MP3 is a WAV", start ({ { "format", "MP3" }, { "bitDepth", 8 } }), "WAV export supports 16, 24 or 32-bit only (got 8)." },
        { "flac bits", start ({ { "format", "flac" }, { "bitDepth", 32 } }), "FLAC export supports 16 or 24-bit only (got 32)." },
        { "aiff bits", start ({ { "format", "aiff" }, { "bitDepth", 8 } }), "AIFF export supports 16 or 24-bit only (got 8)." },
        { "tail", start ({ { "tailSeconds", 60.001 } }), "tailSeconds must be in [0, 60] (got 60.001)." },
        { "huge tail", start ({ { "tailSeconds", 1.0e308 } }), "tailSeconds must be in [0, 60] (got 1e+308)." },
        { "loudness mode", start ({ { "loudness", jsonObject ({ { "mode", "loud" } }) } }),
          "loudness.mode must be one of off, analyze, normalize (got \"loud\")." },
        { "normalize without target", start ({ { "loudness", jsonObject ({ { "mode", "normalize" } }) } }),
          "loudness.targetLufs is required when loudness.mode == normalize." },
        { "target while off", start ({ { "loudness", jsonObject ({ { "mode", "off" }, { "targetLufs", -40 } }) } }),
          "loudness.targetLufs must be in [-30, -6] (got -40.00)." },
        { "ceiling", start ({ { "loudness", jsonObject ({ { "mode", "analyze" }, { "ceilingDbtp", 1 } }) } }),
          "loudness.ceilingDbtp must be in [-9, 0] (got 1.00)." },
        { "loudness rate", start ({ { "sampleRate", 96000 }, { "loudness", jsonObject ({ { "mode", "analyze" } }) } }),
          "Loudness analysis requires 44.1 or 48 kHz output (got 96000)." },
        // A day at most, whether or not the length mode uses it.
        { "length past a day", start ({ { "lengthMode", "fixed" }, { "lengthMs", 86400001 } }),
          "lengthMs must be in [0, 86400000] (got 86400001)." },
        { "length of years", start ({ { "lengthMode", "fixed" }, { "lengthMs", 1.0e12 } }),
          "lengthMs must be in [0, 86400000] (got 1e+12)." },
        { "largest length", start ({ { "lengthMode", "fixed" }, { "lengthMs", 1.0e308 } }),
          "lengthMs must be in [0, 86400000] (got 1e+308)." },
        { "length unused", start ({ { "lengthMs", 1.0e12 } }), "lengthMs must be in [0, 86400000] (got 1e+12)." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto sent = mixdownMessagesFor ("MIXDOWN_START", c.payload);
        ASSERT_EQ (sent.size(), 1u);
        EXPECT_EQ (sent[0].type, "MIXDOWN_FAILED");
        EXPECT_EQ (sent[0].payload["code"].toString(), "invalid");
        EXPECT_EQ (sent[0].payload["error"].toString(), c.error);
    }
    EXPECT_FALSE (output.getParentDirectory().exists());

    // Passed by the handler, refused by the job before any file.
    std::vector<juce::var> progress;
    client->send ("MIXDOWN_START", start ({ { "sampleRate", 96000 } }));
    const auto refused = awaitEnd (progress);
    ASSERT_TRUE (refused.has_value());
    EXPECT_EQ (refused->payload["error"].toString(), "Unsupported output sample rate 96000");
    client->send ("MIXDOWN_START", start ({ { "startMs", 5000 } }));
    const auto pastEnd = awaitEnd (progress);
    ASSERT_TRUE (pastEnd.has_value());
    EXPECT_EQ (pastEnd->payload["code"].toString(), "invalid");
    EXPECT_TRUE (pastEnd->payload["error"].toString().startsWith ("Mixdown start (5000.0 ms) is at or past the end"));
    EXPECT_FALSE (output.getParentDirectory().exists());
    EXPECT_TRUE (mixdownMessagesFor ("MIXDOWN_CANCEL", jsonObject ({})).empty()) << "a cancel without a mixdown answers nothing";
}

// A saved project whose 1 kHz clip's file is deleted before it is loaded
// again: its mixdown fails naming the clip, rather than delivering a file
// in which only the 440 Hz clip sounds.
TEST_F (MixdownOverBridge, AProjectWhoseClipFileIsGoneFailsItsMixdownWithDecode)
{
    auto addTone = [this] (const juce::String& id, double frequencyHz)
    {
        juce::AudioBuffer<float> tone (2, 3 * 48000);
        for (int i = 0; i < tone.getNumSamples(); ++i)
            for (int channel = 0; channel < 2; ++channel)
                tone.setSample (channel, i, 0.3f * (float) std::sin (juce::MathConstants<double>::twoPi * frequencyHz * i / 48000.0));
        const auto file = folder.getChildFile (id + ".wav");
        writeWav (file, tone, 48000.0, 24);
        client->send ("LIBRARY_ADD", jsonObject ({ { "itemId", id }, { "filePath", file.getFullPathName() },
                                                  { "fileName", file.getFileName() } }));
        client->send ("TRACK_ADD", jsonObject ({ { "trackId", "t-" + id } }));
        client->send ("CLIP_ADD", jsonObject ({ { "trackId", "t-" + id }, { "clipId", "c-" + id }, { "libraryItemId", id },
                                               { "positionMs", 0.0 } }));
        EXPECT_TRUE (client->waitFor ("CLIP_ADDED", replyTimeoutMs).has_value());
        return file;
    };
    addTone ("a440", 440.0);
    const auto high = addTone ("a1000", 1000.0);
    const auto song = folder.getChildFile ("Song.json");
    // Everything the save sent is taken: the next "PROJECT_STATE" is the load's.
    const auto saved = exchangeUntilPong (*client, "PROJECT_SAVE_AS", jsonObject ({ { "filePath", song.getFullPathName() } }),
                                          ++fence, replyTimeoutMs, [] (const Message& m) { return m.type == "PROJECT_SAVED"; });
    ASSERT_TRUE (saved.has_value() && saved->size() == 1 && (bool) saved->front().payload["ok"]);

    ASSERT_TRUE (high.deleteFile());
    client->send ("PROJECT_LOAD", jsonObject ({ { "filePath", song.getFullPathName() } }));
    ASSERT_TRUE (client->waitFor ("PROJECT_STATE", replyTimeoutMs).has_value());

    client->send ("MIXDOWN_START", start ({ { "lengthMode", "fixed" }, { "lengthMs", 3000 } }));
    std::vector<juce::var> progress;
    const auto end = awaitEnd (progress);
    ASSERT_TRUE (end.has_value());
    ASSERT_EQ (end->type, "MIXDOWN_FAILED") << "a mix without the 1 kHz clip was delivered as done";
    EXPECT_EQ (end->payload["code"].toString(), "decode");
    EXPECT_EQ (end->payload["error"].toString(), "Could not open source for clip c-a1000: file does not exist: " + high.getFullPathName());
    EXPECT_FALSE (output.getParentDirectory().exists()) << "the failed mixdown wrote a file";
}

TEST_F (MixdownOverBridge, RendersTheProjectToAFileWithItsProgress)
{
    addClip();
    client->send ("MIXDOWN_START", start ({ { "sampleRate", 44100 }, { "bitDepth", 24 }, { "tailSeconds", 0.5 } }));
    std::vector<juce::var> progress;
    const auto end = awaitEnd (progress);
    ASSERT_TRUE (end.has_value());
    ASSERT_EQ (end->type, "MIXDOWN_DONE") << end->payload["error"].toString();
    EXPECT_EQ (end->payload["filePath"].toString(), output.getFullPathName());
    // The clip's two seconds and the tail, then the effect tail up to the
    // end of the block in which the send effects were found idle.
    const auto durationMs = (double) end->payload["durationMs"];
    EXPECT_GE (durationMs, 2500.0);
    EXPECT_LT (durationMs, 2500.0 + 4096 * 1000.0 / 44100.0);

    ASSERT_GE (progress.size(), 5u);
    EXPECT_EQ (progress.front()["stage"].toString(), "prepare");
    EXPECT_EQ (progress.back()["stage"].toString(), "finalize");
    EXPECT_EQ ((double) progress.back()["percent"], 100.0);
    for (const auto& p : progress)
        if (p["stage"] == "render")
            EXPECT_LE ((double) p["percent"], 90.0);

    unsigned int bits = 0;
    const auto take = readAudioFile (output, &bits);
    EXPECT_EQ (bits, 24u);
    EXPECT_NEAR (take.getNumSamples(), durationMs * 44.1, 1.0);
    EXPECT_GT (take.getMagnitude (0, 0, 44100), 0.1f);
    EXPECT_EQ (output.getParentDirectory().getNumberOfChildFiles (juce::File::findFiles), 1) << "a temporary file stayed";
}

TEST_F (MixdownOverBridge, ARunningMixdownRefusesAStartAndPlaybackAndStopsOnCancel)
{
    addClip();
    // Ten minutes to render: long enough to be still running at the cancel.
    client->send ("MIXDOWN_START", start ({ { "lengthMode", "fixed" }, { "lengthMs", 600000 } }));
    ASSERT_TRUE (client->waitFor ("MIXDOWN_PROGRESS", replyTimeoutMs).has_value());

    const auto second = mixdownMessagesFor ("MIXDOWN_START", start ({}));
    ASSERT_FALSE (second.empty());
    const auto refusal = std::find_if (second.begin(), second.end(), [] (const Message& m) { return m.type == "MIXDOWN_FAILED"; });
    ASSERT_NE (refusal, second.end());
    EXPECT_EQ (refusal->payload["code"].toString(), "invalid");
    EXPECT_EQ (refusal->payload["error"].toString(), "A mixdown is already in progress.");

    mixdownMessagesFor ("TRANSPORT_PLAY", jsonObject ({}));
    EXPECT_TRUE (backend->waitForLog ("recv TRANSPORT_PLAY rejected", replyTimeoutMs));

    client->send ("MIXDOWN_CANCEL", jsonObject ({}));
    std::vector<juce::var> progress;
    const auto end = awaitEnd (progress);
    ASSERT_TRUE (end.has_value());
    EXPECT_EQ (end->type, "MIXDOWN_FAILED");
    EXPECT_EQ (end->payload["code"].toString(), "cancelled");
    EXPECT_EQ (end->payload["error"].toString(), "Cancelled.");
    EXPECT_EQ (output.getParentDirectory().getNumberOfChildFiles (juce::File::findFiles), 0) << "the cancelled render left a file";

    // The flags are free again: the next start renders.
    client->send ("MIXDOWN_START", start ({}));
    const auto next = awaitEnd (progress);
    ASSERT_TRUE (next.has_value());
    EXPECT_EQ (next->type, "MIXDOWN_DONE") << next->payload["error"].toString();
}

// A warped clip's stretcher is built on the pool before the render starts:
// the request does not hold the message thread meanwhile, and the clip is
// heard in the mix.
TEST_F (MixdownOverBridge, AWarpedClipIsHeardAndTheStartHoldsNothingWhileItsStretcherBuilds)
{
    addClip();
    client->send ("CLIP_SET_WARP", jsonObject ({ { "clipId", "c1" }, { "warpEnabled", true }, { "warpMode", "complex" },
                                                { "tempoRatio", 1.25 } }));
    const auto sentAt = juce::Time::getMillisecondCounterHiRes();
    const auto answered = exchangeUntilPong (*client, "MIXDOWN_START", start ({}), ++fence, replyTimeoutMs,
                                             [] (const Message&) { return false; });
    ASSERT_TRUE (answered.has_value());
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - sentAt, 1000.0) << "a PING behind the start waited";

    std::vector<juce::var> progress;
    const auto end = awaitEnd (progress);
    ASSERT_TRUE (end.has_value());
    ASSERT_EQ (end->type, "MIXDOWN_DONE") << end->payload["error"].toString();
    const auto mix = readAudioFile (output);
    ASSERT_GT (mix.getNumSamples(), 48000);
    EXPECT_GT (mix.getRMSLevel (0, 0, 48000), 0.05f) << "the warped clip is silent in the mix";
}

// A shut-down while the start still waits for a warped clip's stretcher ends
// that wait cleanly: nothing of the mixdown is left to run or to leak.
TEST_F (MixdownOverBridge, AShutDownWhileTheStartWaitsForAStretcherExitsCleanly)
{
    addClip();
    client->send ("CLIP_SET_WARP", jsonObject ({ { "clipId", "c1" }, { "warpEnabled", true }, { "warpMode", "complex" },
                                                { "tempoRatio", 0.8 } }));
    ASSERT_TRUE (exchangeUntilPong (*client, "MIXDOWN_START", start ({}), ++fence, replyTimeoutMs,
                                    [] (const Message&) { return false; })
                     .has_value());
    EXPECT_EQ (backend->stop(), 0) << backend->stderrText();
    backend.reset();
    EXPECT_FALSE (output.existsAsFile());
}

// The output is replaced by one rename once complete: a backend killed in the
// middle of a render leaves the earlier output as it was, never a torn one.
TEST_F (MixdownOverBridge, AKillDuringARenderLeavesTheEarlierOutputWhole)
{
    addClip();
    const auto before = finishedOutput (start ({}));
    ASSERT_FALSE (before.isEmpty());

    client->send ("MIXDOWN_START", start ({ { "lengthMode", "fixed" }, { "lengthMs", 600000 } }));
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) replyTimeoutMs;
    bool rendering = false;
    while (! rendering && juce::Time::getMillisecondCounter() < deadline)
        if (const auto update = client->waitFor ("MIXDOWN_PROGRESS", replyTimeoutMs))
            rendering = (*update)["stage"].toString() == "render" && (double) (*update)["percent"] > 0.0;
    ASSERT_TRUE (rendering);
    backend->sendSignal (SIGKILL);
    EXPECT_EQ (backend->waitForExit(), 128 + SIGKILL);

    juce::MemoryBlock after;
    ASSERT_TRUE (output.loadFileAsData (after));
    EXPECT_EQ (after, before);
}

// A normalising mixdown renders into a float intermediate beside the output
// (gigabytes for a long song), which a backend killed meanwhile leaves. The
// next start removes it, wherever the frontend put the output, and nothing
// else there: not the earlier output, not a user's file, not a marked file
// that is no intermediate, not the intermediate of a process still running.
/** A mixdown of ten minutes started with `fields`, killed once it renders,
    leaves its file named `temporaryPrefix` + mark beside the output; the
    next start-up removes it, leaves the earlier output as it was, and
    removes nothing else: not another output's file of a live maker, not a
    dead maker's file of another kind, not an unmarked file. */
void MixdownOverBridge::expectAStartAfterAKillToRemoveOnly (const juce::String& temporaryPrefix,
                                                            std::initializer_list<std::pair<const char*, juce::var>> fields)
{
    // Both backends keep their list in one data folder, as one user's do.
    options.environment["XDG_DATA_HOME"] = folder.getChildFile ("data").getFullPathName().toStdString();
    startBackend();
    addClip();
    const auto before = finishedOutput (start ({}));
    ASSERT_FALSE (before.isEmpty());

    CreatedFiles created (output.getParentDirectory());
    auto request = start (fields);
    request.getDynamicObject()->setProperty ("lengthMode", "fixed");
    request.getDynamicObject()->setProperty ("lengthMs", 600000);
    client->send ("MIXDOWN_START", request);
    const auto temporaryName = created.waitFor (temporaryPrefix + ".qv", renderTimeoutMs);
    ASSERT_TRUE (temporaryName.has_value()) << "no " << temporaryPrefix << " temporary beside the output";
    const auto temporary = output.getSiblingFile (*temporaryName);
    bool rendering = false;
    while (! rendering)
    {
        const auto update = client->waitFor ("MIXDOWN_PROGRESS", replyTimeoutMs);
        ASSERT_TRUE (update.has_value()) << "the render never progressed";
        rendering = (double) (*update)["percent"] > 0.0;
    }
    backend->sendSignal (SIGKILL);
    EXPECT_EQ (backend->waitForExit(), 128 + SIGKILL);
    ASSERT_TRUE (temporary.existsAsFile()) << "the render had ended before the kill";

    // This process's id with a start time that is not its own: a maker that is gone.
    const auto deadMark = ".qv" + juce::String (::getpid()) + "-1-0123456789abcdef.tmp";
    const juce::File kept[] = {
        output.getSiblingFile (makeOwnedTemporaryName ("other.wav.f32", ".tmp")),
        output.getSiblingFile (makeOwnedTemporaryName ("other.wav.final", ".tmp")),
        output.getSiblingFile ("take.wav" + deadMark),
        output.getSiblingFile ("mix.wav.f32.tmp.notes"),
        output.getSiblingFile ("mix.wav.final.tmp.notes"),
    };
    for (const auto& file : kept)
        ASSERT_TRUE (file.replaceWithText ("keep"));

    startBackend();
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) replyTimeoutMs;
    while (temporary.exists() && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (1);
    EXPECT_FALSE (temporary.exists()) << "the killed mixdown's " << temporaryPrefix << " temporary is still there\n"
                                      << backend->logText();
    juce::MemoryBlock after;
    ASSERT_TRUE (output.loadFileAsData (after));
    EXPECT_EQ (after, before);
    for (const auto& file : kept)
        EXPECT_EQ (file.loadFileAsString(), "keep") << file.getFileName();
}

TEST_F (MixdownOverBridge, AStartAfterAKillWhileNormalisingRemovesTheFloatIntermediateAndNothingElse)
{
    expectAStartAfterAKillToRemoveOnly ("mix.wav.f32",
                                        { { "loudness", jsonObject ({ { "mode", "normalize" }, { "targetLufs", -14.0 } }) } });
}

// The file the output is written to before its rename: in a folder of the
// frontend's choice, so only the list the start-up sweep reads finds it.
TEST_F (MixdownOverBridge, AStartAfterAKillWhileRenderingRemovesTheFinalTemporaryAndNothingElse)
{
    expectAStartAfterAKillToRemoveOnly ("mix.wav.final", {});
}

// FLAC and AIFF take their tags in a rewrite after the render, in a file
// beside the final temporary, renamed over it before the output is replaced.
// The backend is stopped the moment that file appears, so the kill lands
// inside the rewrite (the file is gone once the rewrite ends): the earlier
// output stays whole, and the next mixdown to it clears what the kill left.
TEST_F (MixdownOverBridge, AKillWhileTagsAreWrittenLeavesTheEarlierOutputAndTheNextMixdownClearsWhatItLeft)
{
    output = output.getSiblingFile ("mix.aiff");
    const auto tags = jsonObject ({ { "title", "Night Drive" } });
    addClip();
    const auto before = finishedOutput (start ({ { "format", "aiff" }, { "bitDepth", 24 } }));
    ASSERT_FALSE (before.isEmpty());
    ASSERT_GT (readAudioFile (output).getNumSamples(), 0);

    // Two minutes of uncompressed audio: tens of megabytes for the rewrite to
    // copy and flush, so it is still under way when the stop arrives.
    CreatedFiles created (output.getParentDirectory());
    client->send ("MIXDOWN_START", start ({ { "format", "aiff" }, { "bitDepth", 24 }, { "lengthMode", "fixed" },
                                            { "lengthMs", 120000 }, { "metadata", tags } }));
    const auto finalTempName = created.waitFor (output.getFileName() + ".final.qv", renderTimeoutMs);
    ASSERT_TRUE (finalTempName.has_value()) << "the render never began";
    // Made beside the final temporary, under its name.
    const auto tagTempName = created.waitFor (*finalTempName + ".qv", renderTimeoutMs);
    ASSERT_TRUE (tagTempName.has_value()) << "the tag rewrite never began";
    backend->sendSignal (SIGSTOP);
    const auto tagTemp = output.getSiblingFile (*tagTempName);
    ASSERT_TRUE (tagTemp.existsAsFile()) << "the rewrite had ended before the stop";
    backend->sendSignal (SIGKILL);
    EXPECT_EQ (backend->waitForExit(), 128 + SIGKILL);

    juce::MemoryBlock after;
    ASSERT_TRUE (output.loadFileAsData (after));
    EXPECT_EQ (after, before) << "the output changed under a rewrite that never finished";
    ASSERT_TRUE (tagTemp.existsAsFile());
    ASSERT_TRUE (output.getSiblingFile (*finalTempName).existsAsFile());

    // This backend may come up without the JACK device the first one had (a
    // loaded server can refuse a new client just after one was killed), and
    // without a device it renders at 44.1 kHz, not 48: the output is judged
    // against what its own job reports, not the first output's length.
    startBackend();
    addClip();
    const auto end = finishedMixdown (start ({ { "format", "aiff" }, { "bitDepth", 24 }, { "metadata", tags } }));
    ASSERT_TRUE (end.has_value());
    EXPECT_EQ (output.getParentDirectory().getNumberOfChildFiles (juce::File::findFiles), 1)
        << "the killed job's temporaries stayed beside the output";
    EXPECT_NEAR (readAudioFile (output).getNumSamples(), (double) end->payload["durationMs"] * 44.1, 0.5);
    juce::MemoryBlock tagged;
    ASSERT_TRUE (output.loadFileAsData (tagged));
    const std::string_view bytes (static_cast<const char*> (tagged.getData()), tagged.getSize());
    EXPECT_NE (bytes.find ("Night Drive"), std::string_view::npos) << "the next mixdown lost its tags";
}

//==============================================================================
/** The sine of `hz` that best fits a channel's frames: its amplitude, its
    phase against a sine starting at frame 0, and the RMS of what is left. */
struct SineFit
{
    double amplitude = 0.0, phase = 0.0, residualRms = 0.0;
};

SineFit fitSine (const juce::AudioBuffer<float>& take, int channel, int start, int frames, double hz, double rateHz)
{
    const auto* x = take.getReadPointer (channel);
    const auto omega = juce::MathConstants<double>::twoPi * hz / rateHz;
    double sinSum = 0.0, cosSum = 0.0;
    for (int i = start; i < start + frames; ++i)
    {
        sinSum += x[i] * std::sin (omega * i);
        cosSum += x[i] * std::cos (omega * i);
    }
    const auto a = 2.0 * sinSum / frames, b = 2.0 * cosSum / frames;
    double residual = 0.0;
    for (int i = start; i < start + frames; ++i)
        residual += std::pow (x[i] - a * std::sin (omega * i) - b * std::cos (omega * i), 2.0);
    return { std::hypot (a, b), std::atan2 (b, a), std::sqrt (residual / frames) };
}

struct DeviceRateCase
{
    const char* name;
    int deviceRateHz, outputRateHz;
};

class MixdownAtDeviceRate : public testing::TestWithParam<DeviceRateCase>
{
};

// The mix is made at the rate the open device plays at (a JACK server of the
// test's own at that rate), then converted to the requested output rate: the
// file has the output rate, the length of the render's blocks converted, and
// the clip's tones at their pitch, level and place.
TEST_P (MixdownAtDeviceRate, RendersAtTheDeviceRateAndWritesTheOutputRate)
{
    const auto& c = GetParam();
    PrivateJackServer server ("qv-mixrate", c.deviceRateHz);
    ASSERT_TRUE (server.start());
    BackendOptions options;
    options.useJackServer = true;
    options.environment["JACK_DEFAULT_SERVER"] = server.name();
    BackendProcess backend (options);
    ASSERT_TRUE (backend.waitUntilRunning());
    ASSERT_TRUE (backend.waitForLog ("open endpoint: type='JACK' name='system' sr=" + std::to_string (c.deviceRateHz)));
    WsTestClient client;
    ASSERT_TRUE (client.connect (backend.port()));
    ASSERT_TRUE (client.send ("AUTH", jsonObject ({ { "token", "test-token" } })));

    // One second of a tone per channel, at half scale, in a 48 kHz file.
    constexpr double sourceRateHz = 48000.0, toneHz[] = { 1000.0, 1500.0 };
    constexpr float level = 0.5f;
    juce::AudioBuffer<float> tones (2, (int) sourceRateHz);
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < tones.getNumSamples(); ++i)
            tones.setSample (channel, i, level * (float) std::sin (juce::MathConstants<double>::twoPi * toneHz[channel] * i / sourceRateHz));
    const auto folder = makeTemporaryFolder ("quorvalen-mixdown-rate-");
    const auto source = folder.getChildFile ("tones.wav");
    const auto output = folder.getChildFile ("mix.wav");
    writeWav (source, tones, sourceRateHz);
    client.send ("LIBRARY_ADD", jsonObject ({ { "itemId", "tones" }, { "filePath", source.getFullPathName() },
                                              { "fileName", source.getFileName() } }));
    client.send ("TRACK_ADD", jsonObject ({ { "trackId", "t1" } }));
    client.send ("CLIP_ADD", jsonObject ({ { "trackId", "t1" }, { "clipId", "c1" }, { "libraryItemId", "tones" },
                                           { "positionMs", 0.0 } }));
    ASSERT_TRUE (client.waitFor ("CLIP_ADDED", replyTimeoutMs).has_value());

    client.send ("MIXDOWN_START", jsonObject ({ { "outputPath", output.getFullPathName() }, { "sampleRate", c.outputRateHz },
                                                { "bitDepth", 32 } }));
    std::optional<WsTestClient::Message> end;
    while (! end)
    {
        auto message = client.nextMessage (renderTimeoutMs);
        ASSERT_TRUE (message.has_value()) << "no end of the mixdown";
        if (message->type == "MIXDOWN_DONE" || message->type == "MIXDOWN_FAILED")
            end = message;
    }
    ASSERT_EQ (end->type, "MIXDOWN_DONE") << end->payload["error"].toString();

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (output), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->sampleRate, (double) c.outputRateHz);
    // A dry project renders whole blocks at the device's rate up to the
    // clip's end, and the file holds them at the output rate (the
    // converter's last frame may round either way).
    const auto renderedFrames = (c.deviceRateHz + renderBlockSamples - 1) / renderBlockSamples * renderBlockSamples;
    EXPECT_NEAR ((double) reader->lengthInSamples, (double) renderedFrames * c.outputRateHz / c.deviceRateHz, 1.0);
    juce::AudioBuffer<float> take (2, (int) reader->lengthInSamples);
    reader->read (&take, 0, take.getNumSamples(), 0, true, true);

    // Inside the clip, away from its edges: a whole number of periods of both tones.
    const int start = c.outputRateHz / 10, frames = 8 * c.outputRateHz / 10;
    for (int channel = 0; channel < 2; ++channel)
    {
        SCOPED_TRACE (channel);
        const auto fit = fitSine (take, channel, start, frames, toneHz[channel], c.outputRateHz);
        EXPECT_NEAR (fit.amplitude, level, 1.0e-3) << "the level changed";
        EXPECT_LT (fit.residualRms, 1.0e-4 * level) << "not the tone alone: pitch or content changed";
        EXPECT_LT (std::abs (fit.phase), juce::MathConstants<double>::twoPi * toneHz[channel] * 1.0e-6) << "moved by over a microsecond";
    }
    folder.deleteRecursively();
}

INSTANTIATE_TEST_SUITE_P (Rates, MixdownAtDeviceRate,
                          testing::Values (DeviceRateCase { "Device48kTo44k1", 48000, 44100 },
                                           DeviceRateCase { "Device44k1To48k", 44100, 48000 }),
                          test::rowName);

} // namespace
} // namespace quorvalen::test
