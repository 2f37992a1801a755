// A project of a few thousand clips opened the way the frontend opens it, on
// the real executable, while a second client keeps asking "PING": the load
// answers with its state long before its clips are all in the engine, and
// every PING sent while they are being added is answered within a few
// message-thread slices. Its clips play one shared file or a file each: a
// file is checked on disk and opened once, which for thousands of files is
// too long for one call.
#include "support/AudioFixtures.h"
#include "support/BackendProcess.h"
#include "support/Json.h"
#include "support/ParamNames.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace quorvalen::test
{
namespace
{
constexpr int replyTimeoutMs = 30000;
constexpr int tracks = 16, clipsPerTrack = 125;  // 2 000 clips
constexpr double clipMs = 400.0;
/** The longest a PING may wait for its PONG while the engine is built: a
    few slices of the build in this sanitizer build, where a clip costs
    several times what it does in a release build, and a busy machine
    stretches each slice (a second was seen beside another test run).
    Building the whole engine before answering takes seconds here; how
    promptly a release build answers is ProjectLoadBench's figure. */
constexpr double maxPingAnswerMs = 2500.0;
/** PINGs answered after the state came, for the longest of them to mean something. */
constexpr size_t minAnswersAfterState = 4;

/** A project of `tracks` x `clipsPerTrack` clips side by side on each
    track, each playing one of the short WAVs (in turn). */
std::string bigProjectText (const juce::Array<juce::File>& wavs)
{
    std::string text = R"({"schemaVersion": 1, "project": {"$type": "PROJECT", "name": "Big", "bpm": 120, "$children": [)"
                       R"({"$type": "LIBRARY", "$children": [)";
    for (int i = 0; i < wavs.size(); ++i)
        text += (i > 0 ? ", " : "") + std::string (R"({"$type": "ITEM", "id": "item)") + std::to_string (i)
                + R"(", "kind": "source", "durationMs": 500, "filePath": )"
                + juce::JSON::toString (wavs[i].getFullPathName()).toStdString() + "}";
    text += "]}";
    for (int t = 0; t < tracks; ++t)
    {
        const auto track = std::to_string (t);
        text += R"(, {"$type": "TRACK", "id": "t)" + track + R"(", "name": "Track )" + track + R"(", "$children": [)";
        for (int c = 0; c < clipsPerTrack; ++c)
            text += (c > 0 ? ", " : "") + std::string (R"({"$type": "CLIP", "id": "c)") + track + "-" + std::to_string (c)
                    + R"(", "libraryItemId": "item)" + std::to_string ((t * clipsPerTrack + c) % wavs.size())
                    + R"(", "offsetMs": )" + std::to_string (c * clipMs) + R"(, "inMs": 0, "durationMs": )"
                    + std::to_string (clipMs) + "}";
        text += "]}";
    }
    return text + "]}}";
}

struct LoadCase
{
    const char* name;
    int files;
};

class PooledLoadOverBridge : public testing::Test
{
protected:
    void SetUp() override
    {
        backend = std::make_unique<BackendProcess> (BackendOptions {});
        ASSERT_TRUE (backend->waitUntilRunning());
        for (auto* client : { &loader, &pinger })
        {
            ASSERT_TRUE (client->connect (backend->port()));
            client->send ("AUTH", jsonObject ({ { "token", "test-token" } }));
            ASSERT_TRUE (client->waitFor ("READY", replyTimeoutMs).has_value());
            ASSERT_TRUE (client->waitFor ("PROJECT_STATE", replyTimeoutMs).has_value());
        }
    }

    void TearDown() override
    {
        if (backend != nullptr)
        {
            EXPECT_EQ (backend->stop(), 0) << backend->stderrText();
        }
    }

    /** Sends a PING and waits for its PONG; the time it took, in ms. */
    double pingAnswerMs (int id)
    {
        const auto start = std::chrono::steady_clock::now();
        pinger.send ("PING", jsonObject ({ { "id", id } }));
        while (auto message = pinger.nextMessage (replyTimeoutMs))
        {
            // This client reads the big state too: what it takes to read it is not the backend's.
            if (message->type == "PROJECT_STATE")
                pingerHasState = true;
            if (message->type == "PONG" && (int) message->payload["id"] == id)
                return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
        }
        ADD_FAILURE() << "no PONG for PING " << id;
        return replyTimeoutMs;
    }

    std::unique_ptr<BackendProcess> backend;
    WsTestClient loader, pinger;
    bool pingerHasState = false;  // the pinging thread only
};

class ProjectLoadOverBridge : public PooledLoadOverBridge, public testing::WithParamInterface<LoadCase>
{
};

TEST_P (ProjectLoadOverBridge, AnswersEveryPingPromptlyWhileAProjectOfThousandsOfClipsLoads)
{
    const auto folder = backend->root().getChildFile ("projects");
    folder.createDirectory();
    juce::AudioBuffer<float> samples (1, 4800);
    samples.clear();
    juce::Array<juce::File> wavs;
    for (int i = 0; i < GetParam().files; ++i)
    {
        wavs.add (folder.getChildFile ("short" + juce::String (i) + ".wav"));
        writeWav (wavs.getLast(), samples, 48000.0);
    }
    const auto file = folder.getChildFile ("big.json");
    ASSERT_TRUE (file.replaceWithText (juce::String (bigProjectText (wavs))));

    // The PINGs go from their own thread, one at a time, from before the load
    // is sent until the engine has been built.
    std::atomic<bool> loading { true }, stateCame { false };
    std::vector<double> answersAfterState;
    std::atomic<size_t> answeredAfterState { 0 };
    std::thread pings ([&]
    {
        for (int id = 1; loading.load() && id < 5000; ++id)
        {
            const bool afterState = stateCame.load() && pingerHasState;
            const auto answerMs = pingAnswerMs (id);
            if (afterState)
            {
                answersAfterState.push_back (answerMs);
                ++answeredAfterState;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    });

    std::this_thread::sleep_for (std::chrono::milliseconds (30));
    const auto logBefore = backend->logText().size();
    const auto sent = std::chrono::steady_clock::now();
    loader.send ("PROJECT_LOAD", jsonObject ({ { "filePath", file.getFullPathName() } }));
    const auto state = loader.waitFor ("PROJECT_STATE", replyTimeoutMs);
    const auto stateMs = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - sent).count();
    stateCame = true;
    // The engine is built once the last clip is in; then a few more PINGs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    while (backend->countInLog ("engine rebuilt: ") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    // A few more PINGs: a build that ended soon after the state (one shared
    // file, a quiet machine) leaves few answers after it otherwise.
    while (answeredAfterState.load() < minAnswersAfterState && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    loading = false;
    pings.join();

    ASSERT_TRUE (state.has_value()) << backend->logText();
    EXPECT_EQ ((*state)["tracks"].size(), tracks);
    EXPECT_EQ (backend->countInLog ("engine rebuilt: " + std::to_string (tracks * clipsPerTrack) + " clip(s)"), 1)
        << "the engine was not built whole";
    // The message thread logs the state's broadcast and the build's end in the
    // order it does them: the state goes out before the engine is whole.
    // (How soon the state comes is ProjectLoadBench's figure.)
    const auto loadLog = backend->logText().substr (logBefore);
    const auto broadcastAt = loadLog.find ("broadcast PROJECT_STATE");
    ASSERT_NE (broadcastAt, std::string::npos) << loadLog;
    EXPECT_LT (broadcastAt, loadLog.find ("engine rebuilt: ")) << "the state waited for the engine (it came after "
                                                               << stateMs << " ms)";
    ASSERT_GE (answersAfterState.size(), minAnswersAfterState);
    EXPECT_LT (*std::max_element (answersAfterState.begin(), answersAfterState.end()), maxPingAnswerMs)
        << "a PING waited for the engine to be built";
}

INSTANTIATE_TEST_SUITE_P (Files, ProjectLoadOverBridge,
                          testing::Values (LoadCase { "OneSharedFile", 1 }, LoadCase { "AFilePerClip", tracks * clipsPerTrack }),
                          rowName);

/** A project file this big is read on the pool, not on the message thread. */
constexpr int pooledFileBytes = 1 << 20;

/** `text` in a file of the projects folder, padded with whitespace after the
    document when `padded`, so that it is read on the pool. */
juce::File writeProject (const juce::File& folder, const juce::String& name, const std::string& text, bool padded)
{
    folder.createDirectory();
    const auto file = folder.getChildFile (name);
    EXPECT_TRUE (file.replaceWithText (juce::String (text) + (padded ? juce::String::repeatedString (" ", pooledFileBytes) : "")));
    return file;
}

/** "big.json" in the folder: the big project over one short silent WAV, read on the pool. */
juce::File writeBigProjectOfSilence (const juce::File& folder)
{
    folder.createDirectory();
    juce::AudioBuffer<float> samples (1, 4800);
    samples.clear();
    const auto wav = folder.getChildFile ("short.wav");
    writeWav (wav, samples, 48000.0);
    return writeProject (folder, "big.json", bigProjectText ({ wav }), true);
}

const std::string smallProjectText = R"({"schemaVersion": 1, "project": {"$type": "PROJECT", "name": "Small", )"
                                     R"("$children": [{"$type": "TRACK", "id": "only"}]}})";

// While a big file is read on the pool the backend answers PING, and what a
// client sent after the load waits for it: here another load, which must
// end as the open project, and not be overtaken by the first.
TEST_F (PooledLoadOverBridge, ReadsABigFileOnThePoolAndRunsWhatWasSentMeanwhileAfterIt)
{
    const auto folder = backend->root().getChildFile ("projects");
    const auto big = writeBigProjectOfSilence (folder);
    const auto small = writeProject (folder, "small.json", smallProjectText, false);

    loader.send ("PROJECT_LOAD", jsonObject ({ { "filePath", big.getFullPathName() } }));
    loader.send ("PROJECT_LOAD", jsonObject ({ { "filePath", small.getFullPathName() } }));
    pinger.send ("PING", jsonObject ({ { "id", 1 } }));

    // The PONG overtakes the load that was sent before it.
    juce::StringArray pingerSaw;
    while (auto message = pinger.nextMessage (replyTimeoutMs))
    {
        pingerSaw.add (message->type);
        if (message->type == "PONG")
            break;
    }
    EXPECT_EQ (pingerSaw.indexOf ("PROJECT_STATE"), -1) << pingerSaw.joinIntoString (",");

    const auto first = loader.waitFor ("PROJECT_STATE", replyTimeoutMs);
    const auto second = loader.waitFor ("PROJECT_STATE", replyTimeoutMs);
    ASSERT_TRUE (first.has_value() && second.has_value()) << backend->logText();
    EXPECT_EQ ((*first)["name"].toString(), "Big");
    EXPECT_EQ ((*first)["tracks"].size(), tracks);
    EXPECT_EQ ((*first)["filePath"].toString(), big.getFullPathName());
    EXPECT_EQ ((*second)["name"].toString(), "Small");
    EXPECT_EQ ((*second)["filePath"].toString(), small.getFullPathName());
    EXPECT_EQ (backend->countInLog ("PROJECT_LOAD ok"), 2);
}

// A big file's saved copy is the document as the load left it, tempo seeded
// from its clips without dirtying: an edit dirties it, and its undo makes it
// clean again.
TEST_F (PooledLoadOverBridge, ABigFileIsCleanAgainWhenItsFirstEditIsUndone)
{
    const auto folder = backend->root().getChildFile ("projects");
    const auto big = writeBigProjectOfSilence (folder);

    loader.send ("PROJECT_LOAD", jsonObject ({ { "filePath", big.getFullPathName() } }));
    const auto state = loader.waitFor ("PROJECT_STATE", replyTimeoutMs);
    ASSERT_TRUE (state.has_value()) << backend->logText();
    EXPECT_FALSE ((bool) (*state)["dirty"]);
    EXPECT_TRUE ((bool) (*state)["bpmSeeded"]);

    loader.send ("TRACK_RENAME", jsonObject ({ { "trackId", "t0" }, { "name", "Renamed" } }));
    const auto dirtied = loader.waitFor ("PROJECT_DIRTY", replyTimeoutMs);
    ASSERT_TRUE (dirtied.has_value()) << backend->logText();
    EXPECT_TRUE ((bool) (*dirtied)["dirty"]);

    loader.send ("EDIT_UNDO");
    const auto cleaned = loader.waitFor ("PROJECT_DIRTY", replyTimeoutMs);
    ASSERT_TRUE (cleaned.has_value()) << backend->logText();
    EXPECT_FALSE ((bool) (*cleaned)["dirty"]);
}

// A big file that fails to read changes nothing and holds nothing up.
TEST_F (PooledLoadOverBridge, ABigFileThatFailsToReadLeavesTheProjectAndLetsTheNextRequestRun)
{
    const auto folder = backend->root().getChildFile ("projects");
    const auto small = writeProject (folder, "small.json", smallProjectText, false);
    loader.send ("PROJECT_LOAD", jsonObject ({ { "filePath", small.getFullPathName() } }));
    ASSERT_TRUE (loader.waitFor ("PROJECT_STATE", replyTimeoutMs).has_value());

    const auto torn = writeProject (folder, "torn.json", R"({"schemaVersion": 1, "project": {"$type": "PROJECT", )", true);
    loader.send ("PROJECT_LOAD", jsonObject ({ { "filePath", torn.getFullPathName() } }));
    loader.send ("PROJECT_SAVE");
    const auto failed = loader.waitFor ("PROJECT_LOAD_FAILED", replyTimeoutMs);
    ASSERT_TRUE (failed.has_value()) << backend->logText();
    EXPECT_EQ ((*failed)["filePath"].toString(), torn.getFullPathName());
    EXPECT_TRUE ((*failed)["error"].toString().startsWith ("Malformed project file")) << (*failed)["error"].toString();

    // The save after it ran, on the project that stayed open.
    const auto saved = loader.waitFor ("PROJECT_SAVED", replyTimeoutMs);
    ASSERT_TRUE (saved.has_value()) << backend->logText();
    EXPECT_TRUE ((bool) (*saved)["ok"]);
    EXPECT_EQ ((*saved)["filePath"].toString(), small.getFullPathName());
}

} // namespace
} // namespace quorvalen::test
