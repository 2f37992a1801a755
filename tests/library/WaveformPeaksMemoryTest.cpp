// The memory one peaks computation takes, for a long file and for a small file
// whose header claims a long one: the process's peak resident size is reset
// just before the computation and read just after it.
#include "engine/AudioFileReader.h"
#include "library/WaveformPeaks.h"
#include "support/AudioFixtures.h"
#include "support/ParamNames.h"
#include "support/TemporaryFolder.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace quorvalen
{
namespace
{
/** A field of /proc/self/status that the kernel gives in kB, in bytes. */
std::optional<juce::int64> statusBytes (const std::string& field)
{
    std::ifstream status ("/proc/self/status");
    std::string line;
    while (std::getline (status, line))
        if (line.rfind (field + ":", 0) == 0)
            return (juce::int64) std::stoll (line.substr (field.size() + 1)) * 1024;
    return std::nullopt;
}

/** Makes the peak resident size the current one (Linux 4.0 and later). */
bool resetPeakResidentSize()
{
    std::ofstream clearRefs ("/proc/self/clear_refs");
    clearRefs << "5";
    clearRefs.flush();
    return clearRefs.good();
}

constexpr juce::int64 megabyte = 1 << 20;

struct MemoryCase
{
    const char* name;
    const char* fileName;
    std::function<void (const juce::File&)> write;
    juce::int64 maxGrowthBytes;
    friend void PrintTo (const MemoryCase& c, std::ostream* os) { *os << c.name; }
};

class WaveformPeaksMemory : public testing::TestWithParam<MemoryCase>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (folder.isDirectory());
        formats.registerBasicFormats();
    }
    void TearDown() override { folder.deleteRecursively(); }

    juce::File folder = test::makeTemporaryFolder ("quorvalen-peaks-memory-");
    juce::AudioFormatManager formats;
};

// The clip editor's top rate: at 44.1 kHz, one peak every two frames.
TEST_P (WaveformPeaksMemory, StaysWithinTheBoundAtTheEditorsTopRate)
{
    const auto& c = GetParam();
    const auto file = folder.getChildFile (c.fileName);
    c.write (file);
    ASSERT_FALSE (testing::Test::HasFatalFailure());

    ASSERT_TRUE (resetPeakResidentSize()) << "the kernel cannot reset the peak resident size";
    const auto residentBefore = statusBytes ("VmRSS");
    ASSERT_TRUE (residentBefore.has_value());

    const auto peaks = computeWaveformPeaks (file, formats, 20000);

    const auto peakResident = statusBytes ("VmHWM");
    ASSERT_TRUE (peakResident.has_value());
    const auto growth = *peakResident - *residentBefore;
    EXPECT_LT (growth, c.maxGrowthBytes) << growth / megabyte << " MB";
    RecordProperty ("peakGrowthMb", std::to_string (growth / megabyte));

    ASSERT_FALSE (peaks.isEmpty());
    EXPECT_EQ (peaks.peaksPerSecond, peaksPerSecondFor (file, formats, 20000));
    EXPECT_LE ((juce::int64) (peaks.values.size() * sizeof (float)), maxWaveformPeaksBytes);
}

/** A tenth of a second of stereo tone as a FLAC of a few kilobytes, whose
    stream info claims 2^31 frames: its size lets it hold some 10^7. */
void writeFlacClaimingTwoToThe31Frames (const juce::File& file)
{
    juce::AudioBuffer<float> tone (2, 4410);
    for (int i = 0; i < tone.getNumSamples(); ++i)
    {
        tone.setSample (0, i, 0.5f * std::sin (0.05f * (float) (i + 1)));
        tone.setSample (1, i, 0.25f * std::sin (0.11f * (float) (i + 1)));
    }
    test::writeFlac (file, tone, 44100.0);
    test::patchFile (file, [] (juce::MemoryBlock& b) { test::claimFlacSamples (b, test::twoToThe31Samples); });
    ASSERT_LT (file.getSize(), 32 * 1024);
}

/** Two seconds of stereo noise, which FLAC cannot shrink: a quarter of a
    megabyte whose stream info claims 2^31 frames, which its bytes could
    hold, so no bound on its bytes stops the reader's padding. */
void writeQuarterMegabyteFlacClaimingTwoToThe31Frames (const juce::File& file)
{
    juce::Random random (31);
    juce::AudioBuffer<float> noise (2, 88200);
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < noise.getNumSamples(); ++i)
            noise.setSample (channel, i, 0.9f * (2.0f * random.nextFloat() - 1.0f));
    test::writeFlac (file, noise, 44100.0);
    test::patchFile (file, [] (juce::MemoryBlock& b) { test::claimFlacSamples (b, test::twoToThe31Samples); });
    ASSERT_GE (file.getSize() * maxCompressedSamplesPerByte, (juce::int64) test::twoToThe31Samples);
}

// A quarter of a gigabyte of 16-bit stereo is 67 million frames: one peak every
// two of them, in three lanes, would be 800 MB of peaks. The bound is 96 MB,
// which the computation holds twice at most (the lanes, then the result). The
// FLAC's real audio makes a few hundred peaks; the padding of its claim, had
// its peaks been held, hundreds of megabytes.
INSTANTIATE_TEST_SUITE_P (
    Files, WaveformPeaksMemory,
    testing::Values (MemoryCase { "QuarterGigabyteWav", "long.wav",
                                  [] (const juce::File& f) { test::writeSparseWav (f, 44100.0, 2, 16, 256u << 20); },
                                  320 * megabyte },
                     MemoryCase { "FlacOfKilobytesClaimingTwoToThe31Frames", "lying.flac", writeFlacClaimingTwoToThe31Frames,
                                  64 * megabyte },
                     MemoryCase { "QuarterMegabyteFlacClaimingTwoToThe31Frames", "quarter.flac",
                                  writeQuarterMegabyteFlacClaimingTwoToThe31Frames, 64 * megabyte }),
    test::rowName);

} // namespace
} // namespace quorvalen
