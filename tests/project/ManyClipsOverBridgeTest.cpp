// A project of more clips than the backend may open files, loaded with
// "PROJECT_LOAD" and played on the run's JACK server while the process's
// descriptor limit leaves it only a few dozen: every clip's marker burst
// reaches the output, and no file is reported unopenable.
#include "engine/JackTestSupport.h"
#include "project/ProjectFile.h"
#include "project/ProjectState.h"
#include "support/AudioFixtures.h"
#include "support/BackendProcess.h"
#include "support/BridgeExchange.h"
#include "support/DescriptorLimit.h"
#include "support/Json.h"
#include "support/RunQueueWait.h"
#include "support/TemporaryFolder.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

namespace quorvalen::test
{
namespace
{
using Message = WsTestClient::Message;

constexpr double deviceRateHz = 48000.0;  // the run's JACK server's rate
constexpr int clipCount = 160;
constexpr int fileCount = 8;
constexpr int trackCount = 8;
constexpr double clipSpacingMs = 40.0;
constexpr double burstMs = 20.0;
// Descriptors the backend may still open once its limit is lowered: far
// fewer than the clips, enough for the project file and the load's work.
constexpr int slackDescriptors = 40;
constexpr float burstThreshold = 0.2f;
constexpr int replyTimeoutMs = 20000;
constexpr int maxTakes = 6;
constexpr int xrunNoticeMs = 100;

// The backend's stop, and its report of clips whose read-aheads starved.
const std::string stopLine = "[engine] stop\n";
const std::string readAheadThreadName = "quorvalen-readahead";
const std::string starvedReport = "read-ahead starved: clips=";

int samplesAt (double ms) { return (int) std::lround (ms * deviceRateHz / 1000.0); }

/** The clips a "read-ahead starved" report in the log text names; 0 without one. */
int starvedClipsReported (const std::string& logText)
{
    const auto at = logText.rfind (starvedReport);
    return at == std::string::npos ? 0 : std::atoi (logText.c_str() + at + starvedReport.size());
}

bool waitUntilLogged (const std::function<bool()>& condition)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) replyTimeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        juce::Thread::sleep (20);
    }
    return true;
}

class ManyClipsOverBridge : public testing::Test
{
protected:
    void SetUp() override
    {
        if (BackendProcess::jackServerName().empty())
            GTEST_SKIP() << "no JACK server configured for this run";
        ASSERT_TRUE (output.isOpen());
        media = makeTemporaryFolder ("quorvalen-many-clips-");
        projectFile = media.getChildFile ("many.qvp");
        writeProject();

        BackendOptions options;
        options.environment["QUORVALEN_OUTPUT_DEVICE_TYPE"] = "JACK";
        options.environment["QUORVALEN_OUTPUT_DEVICE_NAME"] = output.name();
        backend = std::make_unique<BackendProcess> (std::move (options));
        ASSERT_TRUE (backend->waitUntilRunning());
        ASSERT_TRUE (client.connect (backend->port()));
        client.send ("AUTH", jsonObject ({ { "token", "test-token" } }));
        const auto status = client.waitFor ("ENGINE_AUDIO_STATUS", replyTimeoutMs);
        ASSERT_TRUE (status.has_value());
        ASSERT_EQ ((*status)["state"].toString(), "ready") << backend->logText();
        ASSERT_EQ (::prlimit (backend->pid(), RLIMIT_NOFILE, nullptr, &originalLimit), 0);
    }

    void TearDown() override
    {
        if (backend != nullptr)
        {
            ::prlimit (backend->pid(), RLIMIT_NOFILE, &originalLimit, nullptr);
            EXPECT_EQ (backend->stop(), 0) << backend->stderrText();
            backend.reset();
        }
        if (media != juce::File())
            media.deleteRecursively();
    }

    /** Clip k plays a burst at k x clipSpacingMs, from one of the files, on one of the tracks. */
    void writeProject()
    {
        juce::AudioBuffer<float> burst (1, samplesAt (burstMs));
        for (int i = 0; i < burst.getNumSamples(); ++i)
            burst.setSample (0, i, 0.5f * std::sin ((float) i * 0.2f));

        ProjectState project;
        project.setName ("Many clips");
        for (int f = 0; f < fileCount; ++f)
        {
            const auto file = media.getChildFile ("burst" + juce::String (f) + ".wav");
            writeWav (file, burst, deviceRateHz);
            LibraryItemRecord record;
            record.itemId = "b" + juce::String (f);
            record.filePath = file.getFullPathName();
            record.fileName = file.getFileName();
            record.durationMs = burstMs;
            record.sampleRateHz = (int) deviceRateHz;
            record.channelCount = 1;
            record.kind = "source";
            project.upsertLibraryItem (record);
        }
        for (int t = 0; t < trackCount; ++t)
            project.addTrack ("t" + juce::String (t), t);
        for (int k = 0; k < clipCount; ++k)
            project.addClip ("t" + juce::String (k % trackCount), "c" + juce::String (k), "b" + juce::String (k % fileCount),
                             k * clipSpacingMs, burstMs, 0.0, 0);
        ASSERT_TRUE (saveProjectFile (projectFile, project).wasOk());
    }

    /** Leaves the backend slackDescriptors below its new limit. */
    void lowerDescriptorLimit()
    {
        const rlimit lowered { limitLeavingFree (backend->pid(), slackDescriptors), originalLimit.rlim_max };
        ASSERT_EQ (::prlimit (backend->pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
    }

    /** Plays from 0 and keeps what reaches the output until the last clip
        has sounded, from the first burst on; empty when the output stalled. */
    std::vector<float> playAndCapture()
    {
        std::vector<float> left, right;
        output.takeCaptured (left, right);  // the silence before play
        left.clear();
        right.clear();
        const auto droppedBefore = output.getDroppedFrames();
        client.send ("TRANSPORT_PLAY", jsonObject ({}));
        const auto wantedSamples = samplesAt (clipCount * clipSpacingMs + 200.0);
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) (replyTimeoutMs + clipCount * clipSpacingMs);
        long firstBurst = -1;
        while (juce::Time::getMillisecondCounter() < deadline)
        {
            juce::Thread::sleep (20);
            output.takeCaptured (left, right);
            for (long i = 0; firstBurst < 0 && i < (long) left.size(); ++i)
                if (std::abs (left[(size_t) i]) + std::abs (right[(size_t) i]) > burstThreshold)
                    firstBurst = i;
            if (firstBurst >= 0 && (long) left.size() > firstBurst + wantedSamples)
                break;
        }
        client.send ("TRANSPORT_STOP", jsonObject ({}));
        if (firstBurst < 0 || output.getDroppedFrames() != droppedBefore)
            return {};
        std::vector<float> mixed;
        for (auto i = (size_t) firstBurst; i < left.size(); ++i)
            mixed.push_back (std::abs (left[i]) + std::abs (right[i]));
        return mixed;
    }

    FakeJackOutput output { FakeJackOutput::uniqueName ("qv-many-clips"), 1 << 20 };
    std::unique_ptr<BackendProcess> backend;
    WsTestClient client;
    juce::File media, projectFile;
    rlimit originalLimit {};
};

TEST_F (ManyClipsOverBridge, EveryClipIsHeardWhileTheProcessMayOpenFarFewerFilesThanThereAreClips)
{
    lowerDescriptorLimit();
    client.send ("PROJECT_LOAD", jsonObject ({ { "filePath", projectFile.getFullPathName() } }));
    ASSERT_TRUE (client.waitFor ("PROJECT_STATE", replyTimeoutMs).has_value()) << backend->logText();

    // A cycle this process's capture client missed leaves a hole in the
    // take where a whole burst can fall, and so does a clip whose read-ahead
    // did not fill in time because the busy machine kept the backend's
    // read-ahead thread waiting for a CPU (the backend reports starved clips
    // at the stop; the kernel counts the thread's wait): such a take is
    // played again (from the start, where the stop left the transport). The
    // last one is judged anyway, a clip reported starved in it being allowed
    // to stay silent only when the machine explains the starvation, and one
    // clip more for each cycle the capture missed in it.
    std::vector<float> take;
    int excusedClips = 0;
    for (int attempt = 0; attempt < maxTakes; ++attempt)
    {
        const auto missedBefore = output.getXruns();
        const auto logBefore = backend->logText().size();
        const auto stopsBefore = backend->countInLog (stopLine);
        const auto waitedBeforeMs = runQueueWaitMs (readAheadThreadName, backend->pid());
        take = playAndCapture();
        // The server reports a missed cycle after it, from another thread.
        juce::Thread::sleep (xrunNoticeMs);
        ASSERT_TRUE (waitUntilLogged ([&] { return backend->countInLog (stopLine) > stopsBefore; })) << "no stop";
        const auto waitedAfterMs = runQueueWaitMs (readAheadThreadName, backend->pid());
        const bool machineExplains = waitedBeforeMs && waitedAfterMs && *waitedAfterMs - *waitedBeforeMs >= burstMs;
        const int starvedClips = starvedClipsReported (backend->logText().substr (logBefore));
        const auto missedCycles = (int) (output.getXruns() - missedBefore);
        excusedClips = (machineExplains ? starvedClips : 0) + missedCycles;
        if (excusedClips == 0)
            break;
    }
    ASSERT_FALSE (take.empty()) << "the output stalled or dropped frames";

    // Bursts are 20 ms long, 20 ms apart: count each once, from its onset.
    std::vector<long> onsets;
    for (long i = 0; i < (long) take.size(); ++i)
        if (take[(size_t) i] > burstThreshold)
        {
            onsets.push_back (i);
            i += samplesAt (burstMs + clipSpacingMs / 4);
        }
    EXPECT_LE ((int) onsets.size(), clipCount);
    EXPECT_GE ((int) onsets.size(), clipCount - excusedClips) << "a clip that could not open its file stays silent";
    // Each at its place: the spacing holds to within a device block lost to
    // a busy machine (or a burst whose start a loaded read-ahead clipped),
    // far less than the spacing a missing or doubled clip would shift.
    int misplaced = 0;
    juce::String gaps;
    for (size_t k = 1; k < onsets.size(); ++k)
        if (const auto gap = onsets[k] - onsets[k - 1]; std::abs (gap - samplesAt (clipSpacingMs)) > samplesAt (clipSpacingMs / 4))
        {
            ++misplaced;
            gaps << " " << (int) k << ":" << (int) gap;
        }
    EXPECT_LE (misplaced, excusedClips) << "gaps (samples) before clips:" << gaps;
    EXPECT_EQ (backend->logText().find ("cannot open"), std::string::npos);
}

} // namespace
} // namespace quorvalen::test
