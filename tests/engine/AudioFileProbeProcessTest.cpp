// Probes of files that never finish reading, against the real executable: the
// pool keeps serving, answers come within the probe's budget, and shut-down
// still ends cleanly.
#include "engine/AudioFileProbeJob.h"
#include "support/BackgroundWork.h"
#include "support/BackendProcess.h"
#include "support/TemporaryFolder.h"
#include "support/WsTestClient.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvalen::test
{
namespace
{
// More than the pool's four threads: if each held one, the last would wait for ever.
constexpr int stuckProbeCount = 6;

void sendProbe (WsTestClient& client, const juce::String& requestId, const juce::File& file)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("requestId", requestId);
    payload->setProperty ("filePath", file.getFullPathName());
    client.send ("AUDIO_FILE_PROBE", juce::var (payload));
}

class AudioFileProbeProcess : public testing::Test
{
protected:
    void SetUp() override
    {
        BackendOptions options;
        options.beforeStart = [] (const juce::File& root)
        {
            for (int i = 0; i < stuckProbeCount; ++i)
            {
                ASSERT_EQ (::mkfifo (root.getChildFile ("pipe" + juce::String (i) + ".wav").getFullPathName().toRawUTF8(), 0600), 0);

                // Holes only: a FLAC decoder scans them for a frame far longer than a probe may take.
                const auto huge = root.getChildFile ("huge" + juce::String (i) + ".flac").getFullPathName();
                const int fd = ::open (huge.toRawUTF8(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                ASSERT_GE (fd, 0);
                ASSERT_EQ (::ftruncate (fd, (off_t) 8 << 30), 0);
                ::close (fd);
            }

            // 10 GB of holes named as an MP3: decoded for its copy first, then read for a header.
            const auto hugeMp3 = root.getChildFile ("huge.mp3").getFullPathName();
            const int fd = ::open (hugeMp3.toRawUTF8(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE (fd, 0);
            ASSERT_EQ (::ftruncate (fd, (off_t) 10 << 30), 0);
            ::close (fd);
        };
        start (std::move (options));
    }

    void start (BackendOptions options)
    {
        backend = std::make_unique<BackendProcess> (std::move (options));
        ASSERT_TRUE (backend->waitUntilRunning());
        ASSERT_TRUE (client.connect (backend->port()));

        auto* auth = new juce::DynamicObject();
        auth->setProperty ("token", "test-token");
        client.send ("AUTH", juce::var (auth));
        ASSERT_TRUE (client.waitFor ("ENGINE_AUDIO_STATUS", 10000).has_value());  // the last of the initial push
    }

    void expectCleanShutdown()
    {
        backend->sendSignal (SIGTERM);
        EXPECT_EQ (backend->waitForExit(), 0) << backend->stderrText();
        EXPECT_NE (backend->stdoutText().find ("[main] shutdown complete"), std::string::npos) << backend->stdoutText();
        EXPECT_EQ (backend->stderrText().find ("killing thread by force"), std::string::npos);
    }

    std::unique_ptr<BackendProcess> backend;
    WsTestClient client;
};

TEST_F (AudioFileProbeProcess, FifosFailPromptlyAndThePoolKeepsServing)
{
    for (int i = 0; i < stuckProbeCount; ++i)
        sendProbe (client, "pipe" + juce::String (i), backend->root().getChildFile ("pipe" + juce::String (i) + ".wav"));

    std::set<juce::String> failed;
    const auto deadlineMs = juce::Time::getMillisecondCounter() + 2000;
    while ((int) failed.size() < stuckProbeCount && juce::Time::getMillisecondCounter() < deadlineMs)
    {
        const auto answer = client.waitFor ("AUDIO_FILE_PROBED", (int) (deadlineMs - juce::Time::getMillisecondCounter()));
        if (! answer)
            break;
        EXPECT_FALSE ((bool) answer->getProperty ("ok", true));
        EXPECT_TRUE (answer->getProperty ("error", {}).toString().startsWith ("could not decode header for /"));
        failed.insert (answer->getProperty ("requestId", {}).toString());
    }
    EXPECT_EQ ((int) failed.size(), stuckProbeCount);

    // The pool's threads are free again: a real file gets its answer.
    juce::WavAudioFormat wav;
    const auto tone = backend->root().getChildFile ("tone.wav");
    {
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (tone), 44100.0, 1, 16, {}, 0));
        juce::AudioBuffer<float> silence (1, 4410);
        silence.clear();
        writer->writeFromAudioSampleBuffer (silence, 0, 4410);
    }
    sendProbe (client, "tone", tone);
    const auto answer = client.waitFor ("AUDIO_FILE_PROBED", backgroundWorkWaitMs);
    ASSERT_TRUE (answer.has_value());
    EXPECT_TRUE ((bool) answer->getProperty ("ok", false));

    auto* ping = new juce::DynamicObject();
    ping->setProperty ("id", 7);
    client.send ("PING", juce::var (ping));
    const auto pong = client.waitFor ("PONG", backgroundWorkWaitMs);
    ASSERT_TRUE (pong.has_value());
    EXPECT_EQ ((int) pong->getProperty ("id", 0), 7);

    expectCleanShutdown();
}

// Every pool thread is busy scanning when the signal comes: shut-down asks the
// probes to exit instead of waiting out their budget or killing their threads.
TEST_F (AudioFileProbeProcess, ShutdownEndsProbesStillReading)
{
    for (int i = 0; i < stuckProbeCount; ++i)
        sendProbe (client, "huge" + juce::String (i), backend->root().getChildFile ("huge" + juce::String (i) + ".flac"));
    ASSERT_TRUE (backend->waitForLog ("recv AUDIO_FILE_PROBE id=huge" + std::to_string (stuckProbeCount - 1)));

    expectCleanShutdown();
}

// The decode for an MP3's copy gets the probe's budget, and the header read
// after it one of its own: the answer comes within the two, not after a
// decode of ten gigabytes.
TEST_F (AudioFileProbeProcess, AHugeSparseMp3IsAnsweredWithinTheProbeBudgets)
{
    const auto startMs = juce::Time::getMillisecondCounterHiRes();
    sendProbe (client, "hugeMp3", backend->root().getChildFile ("huge.mp3"));

    constexpr int slackMs = 5000;  // a loaded machine running the sanitizers
    const auto answer = client.waitFor ("AUDIO_FILE_PROBED", 2 * probeTimeBudgetMs + slackMs);
    ASSERT_TRUE (answer.has_value()) << "no answer within " << 2 * probeTimeBudgetMs + slackMs << " ms";
    EXPECT_EQ (answer->getProperty ("requestId", {}).toString(), "hugeMp3");
    EXPECT_FALSE ((bool) answer->getProperty ("ok", true));
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - startMs, 2 * probeTimeBudgetMs + slackMs);

    expectCleanShutdown();
}

/** The backend finds a stand-in for lame on its PATH: it notes its process id
    and then takes a minute, far longer than the pool's shut-down time-out. */
class Mp3DecodeProcess : public AudioFileProbeProcess
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (programFolder.createDirectory());
        const auto lame = programFolder.getChildFile ("lame");
        ASSERT_TRUE (lame.replaceWithText ("#!/bin/sh\necho $$ > '" + pidFile.getFullPathName() + "'\nexec sleep 60\n",
                                           false, false, "\n"));
        ASSERT_TRUE (lame.setExecutePermission (true));

        BackendOptions options;
        const auto* path = std::getenv ("PATH");
        options.environment["PATH"] = programFolder.getFullPathName().toStdString() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
        options.beforeStart = [] (const juce::File& root)
        { ASSERT_TRUE (root.getChildFile ("song.mp3").replaceWithText ("frames the stand-in never reads")); };
        start (std::move (options));
    }

    void TearDown() override { programFolder.deleteRecursively(); }

    juce::File programFolder = makeTemporaryFolder ("quorvalen-lame-");
    juce::File pidFile = programFolder.getChildFile ("lame.pid");
};

// The probe of an MP3 decodes it first; shut-down stops the decode and its
// program instead of waiting for it past the pool's time-out.
TEST_F (Mp3DecodeProcess, ShutdownStopsADecodeAndItsProgram)
{
    sendProbe (client, "song", backend->root().getChildFile ("song.mp3"));
    const auto deadlineMs = juce::Time::getMillisecondCounter() + 10000;
    while (pidFile.getSize() == 0 && juce::Time::getMillisecondCounter() < deadlineMs)
        juce::Thread::sleep (10);
    const auto pid = pidFile.loadFileAsString().trim().getIntValue();
    ASSERT_GT (pid, 0) << "the decoder never started";

    // A decode left running would hold its pool thread past the pool's
    // time-out: the thread is then killed by force, which aborts the process
    // (expectCleanShutdown wants exit code 0 and no such kill), or, were the
    // decode waited for, the exit would come after the stand-in's minute.
    // How soon the exit comes on a quiet machine is not this test's figure.
    const auto signalledMs = juce::Time::getMillisecondCounterHiRes();
    expectCleanShutdown();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - signalledMs, 30000.0) << "the shut-down waited for the decode";
    EXPECT_EQ (::kill (pid, 0), -1) << "the decoder outlived the backend";
    ASSERT_TRUE (backend->logFile().existsAsFile());
    EXPECT_NE (backend->logText().find ("decode of song.mp3 stopped before it finished"), std::string::npos)
        << backend->logText();
}

} // namespace
} // namespace quorvalen::test
