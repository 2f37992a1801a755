// The clip editor's peaks of a long file, and of a small file whose header
// claims a long one, against the real executable: what the backend's peak
// resident size grows by while it answers, and what the editor is told.
#include "library/WaveformPeaks.h"
#include "support/AudioFixtures.h"
#include "support/BackendProcess.h"
#include "support/Json.h"
#include "support/ParamNames.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>

namespace quorvalen::test
{
namespace
{
constexpr juce::int64 megabyte = 1 << 20;
// Minutes of reading under the sanitizers on a busy machine.
constexpr int peaksTimeoutMs = 300000;
constexpr int answerTimeoutMs = 15000;

std::optional<juce::int64> statusBytes (pid_t pid, const std::string& field)
{
    std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
    std::string line;
    while (std::getline (status, line))
        if (line.rfind (field + ":", 0) == 0)
            return (juce::int64) std::stoll (line.substr (field.size() + 1)) * 1024;
    return std::nullopt;
}

bool resetPeakResidentSize (pid_t pid)
{
    std::ofstream clearRefs ("/proc/" + std::to_string (pid) + "/clear_refs");
    clearRefs << "5";
    clearRefs.flush();
    return clearRefs.good();
}

void writeLyingFlac (const juce::File& file)
{
    juce::AudioBuffer<float> tone (2, 4410);
    for (int i = 0; i < tone.getNumSamples(); ++i)
    {
        tone.setSample (0, i, 0.5f * std::sin (0.05f * (float) (i + 1)));
        tone.setSample (1, i, 0.25f * std::sin (0.11f * (float) (i + 1)));
    }
    writeFlac (file, tone, 44100.0);
    patchFile (file, [] (juce::MemoryBlock& b) { claimFlacSamples (b, twoToThe31Samples); });
}

struct OverBridgeCase
{
    const char* name;
    const char* fileName;
    std::function<void (const juce::File&)> write;
    juce::int64 maxGrowthBytes;
    friend void PrintTo (const OverBridgeCase& c, std::ostream* os) { *os << c.name; }
};

class PeaksMemoryOverBridge : public testing::TestWithParam<OverBridgeCase>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (backend.waitUntilRunning());
        ASSERT_TRUE (client.connect (backend.port()));
        client.send ("AUTH", jsonObject ({ { "token", "test-token" } }));
        ASSERT_TRUE (client.waitFor ("READY", answerTimeoutMs).has_value());
        ASSERT_TRUE (media.createDirectory());
    }

    void TearDown() override { EXPECT_EQ (backend.stop (60000), 0) << backend.stderrText(); }

    BackendProcess backend;
    WsTestClient client;
    juce::File media = backend.root().getChildFile ("media");
};

TEST_P (PeaksMemoryOverBridge, AnswersTheEditorsTopRateWithinTheBound)
{
    const auto& c = GetParam();
    const auto file = media.getChildFile (c.fileName);
    c.write (file);
    ASSERT_FALSE (HasFatalFailure());

    // A saved clip's item starts no analysis or decode of its own.
    client.send ("LIBRARY_ADD", jsonObject ({ { "itemId", "long" }, { "filePath", file.getFullPathName() },
                                              { "fileName", file.getFileName() }, { "kind", "clip" } }));
    client.send ("PING", jsonObject ({ { "id", 1 } }));
    ASSERT_TRUE (client.waitFor ("PONG", answerTimeoutMs).has_value());

    ASSERT_TRUE (resetPeakResidentSize (backend.pid()));
    const auto residentBefore = statusBytes (backend.pid(), "VmRSS");
    ASSERT_TRUE (residentBefore.has_value());

    client.send ("CLIP_EDITOR_PEAKS_REQUEST", jsonObject ({ { "libraryItemId", "long" }, { "peaksPerSecond", 20000 } }));
    const auto ready = client.waitFor ("CLIP_EDITOR_PEAKS_READY", peaksTimeoutMs);

    const auto peakResident = statusBytes (backend.pid(), "VmHWM");
    ASSERT_TRUE (peakResident.has_value());
    const auto residentAfter = statusBytes (backend.pid(), "VmRSS").value_or (0);
    const auto growth = *peakResident - *residentBefore;
    std::cout << c.name << ": resident " << *residentBefore / megabyte << " MB before, peak " << *peakResident / megabyte
              << " MB, " << residentAfter / megabyte << " MB after" << std::endl;
    EXPECT_LT (growth, c.maxGrowthBytes) << growth / megabyte << " MB";

    ASSERT_TRUE (ready.has_value()) << backend.logText();
    std::cout << c.name << ": " << juce::JSON::toString (*ready, true) << std::endl;
    const auto peakCount = (juce::int64) (int) ready->getProperty ("peakCount", 0);
    const auto laneCount = (juce::int64) (int) ready->getProperty ("laneCount", 0);
    EXPECT_GT (peakCount, 0);
    EXPECT_LE (peakCount * laneCount * 8, maxWaveformPeaksBytes);
    EXPECT_LT ((double) ready->getProperty ("peaksPerSecond", 0.0), 20000.0);
    EXPECT_EQ (juce::File (ready->getProperty ("cachePath", {}).toString()).getSize(), 28 + peakCount * laneCount * 8);
}

// 256 MB of 16-bit stereo is 67 million frames: at one peak every two frames,
// in three lanes, 800 MB of peaks, where the bound is 96 MB. The FLAC's claim
// is padded with silence, whose peaks would take hundreds of megabytes.
INSTANTIATE_TEST_SUITE_P (
    Files, PeaksMemoryOverBridge,
    testing::Values (OverBridgeCase { "QuarterGigabyteWav", "long.wav",
                                      [] (const juce::File& f) { writeSparseWav (f, 44100.0, 2, 16, 256u << 20); },
                                      400 * megabyte },
                     OverBridgeCase { "FlacOfKilobytesClaimingTwoToThe31Frames", "lying.flac", writeLyingFlac, 100 * megabyte }),
    rowName);

} // namespace
} // namespace quorvalen::test
