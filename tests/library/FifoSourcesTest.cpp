// The library's jobs that read a user's file, given a FIFO: each gives up at
// once instead of holding its pool thread until something writes into it.
#include "library/DecodedAudioCache.h"
#include "library/WaveformPeaks.h"
#include "library/tempo/AnalysisDecode.h"
#include "support/ParamNames.h"
#include "support/TemporaryFolder.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvalen
{
namespace
{
constexpr int promptMs = 2000;

/** A job's read of the file; true when it refused the file as it should. */
struct SourceCase
{
    const char* name;
    const char* fileName;
    std::function<bool (const juce::File& fifo, juce::AudioFormatManager& formats, const juce::File& folder)> read;
    friend void PrintTo (const SourceCase& c, std::ostream* os) { *os << c.name; }
};

class FifoSource : public testing::TestWithParam<SourceCase>
{
protected:
    void SetUp() override { formats.registerBasicFormats(); }
    void TearDown() override { folder.deleteRecursively(); }

    /** A writer's open lets go a reader blocked opening the FIFO, so a job
        that does block fails the test instead of hanging it. */
    void releaseReaders (const juce::File& fifo)
    {
        if (const int fd = ::open (fifo.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0)
            ::close (fd);
    }

    juce::File folder = test::makeTemporaryFolder ("quorvalen-fifo-source-");
    juce::AudioFormatManager formats;
};

TEST_P (FifoSource, IsRefusedAtOnce)
{
    const auto fifo = folder.getChildFile (GetParam().fileName);
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);

    auto reading = std::async (std::launch::async, [&] { return GetParam().read (fifo, formats, folder); });
    bool released = false;
    while (reading.wait_for (std::chrono::milliseconds (promptMs)) != std::future_status::ready)
    {
        released = true;
        releaseReaders (fifo);
    }
    EXPECT_FALSE (released) << "held its thread until the FIFO was opened for writing";
    EXPECT_TRUE (reading.get());
}

INSTANTIATE_TEST_SUITE_P (
    Jobs, FifoSource,
    testing::Values (
        SourceCase { "WaveformPeaks", "pipe.wav", [] (const juce::File& fifo, juce::AudioFormatManager& formats, const juce::File&)
                     { return computeWaveformPeaks (fifo, formats, 500).isEmpty(); } },
        SourceCase { "TempoDecode", "pipe.wav", [] (const juce::File& fifo, juce::AudioFormatManager& formats, const juce::File&)
                     { return decodeForAnalysis (fifo, formats, 60.0, 11025.0, {}).status == AnalysisDecodeStatus::noReader; } },
        SourceCase { "DecodedCopy", "pipe.flac", [] (const juce::File& fifo, juce::AudioFormatManager& formats, const juce::File& folder)
                     {
                         DecodedAudioCache cache (folder.getChildFile ("decoded"), [] { return juce::File(); });
                         return cache.getOrDecode (fifo, formats) == juce::File();
                     } }),
    test::rowName);

} // namespace
} // namespace quorvalen
