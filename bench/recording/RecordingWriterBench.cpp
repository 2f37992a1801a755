// How fast the recording writer gets a take onto disk, against the disk
// itself: 60 s of stereo at 48 kHz, 24-bit, pushed in 480-sample blocks into
// the writer's FIFO as fast as it takes them (a full FIFO is retried at once),
// from open to a finished file; and the very bytes that file holds written
// sequentially through a juce::FileOutputStream with the writer's buffer size,
// in chunks of one block. Neither JUCE stream syncs on close, so both end the
// same way: with "sync" 0 in the page cache, with "sync" 1 followed by an
// fsync of the closed file, timed. The runs alternate in one folder of the
// temporary directory, so whatever else the machine does hits both alike; each
// file is deleted untimed. Reported: the median MB/s (10^6 bytes) of each and
// writer / plain, and how many times faster than a live take the writer is.

#include "recording/CaptureFifo.h"
#include "recording/RecordingWriter.h"
#include "recording/TakeWavWriter.h"
#include "support/TemporaryFolder.h"
#include "support/BenchTiming.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace quorvalen::bench
{
namespace
{
using Clock = std::chrono::steady_clock;

constexpr double rateHz = 48000.0;
constexpr int channels = 2;
constexpr juce::int64 takeSamples = 60 * 48000;
constexpr int blockSamples = 480;
constexpr int runsEach = 5;

enum class Sync
{
    no,
    atTheEnd
};

/** Whether the closed file's pages reached the disk. */
bool syncClosedFile (const juce::File& file, Sync sync)
{
    if (sync == Sync::no)
        return true;
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY);
    if (fd < 0)
        return false;
    const bool synced = ::fsync (fd) == 0;
    ::close (fd);
    return synced;
}

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    return values[values.size() / 2];
}

/** One second of a tone per channel, the two apart, looped through the take. */
juce::AudioBuffer<float> makeSignal()
{
    juce::AudioBuffer<float> signal (channels, (int) rateHz);
    for (int i = 0; i < signal.getNumSamples(); ++i)
    {
        signal.setSample (0, i, 0.5f * (float) std::sin (i * 0.0575));
        signal.setSample (1, i, 0.25f * (float) std::sin (i * 0.1309));
    }
    return signal;
}

/** Seconds from open to the finished file; negative when it failed. */
double writeThroughRecordingWriter (const juce::File& target, const juce::AudioBuffer<float>& signal, Sync sync)
{
    const auto start = Clock::now();
    RecordingWriter writer;
    juce::String error;
    if (! writer.open (target, rateHz, channels, takeSamples, error))
        return -1.0;

    const auto fifo = writer.getFifo();
    const float* block[channels];
    for (juce::int64 done = 0; done < takeSamples; done += blockSamples)
    {
        const auto offset = (int) (done % signal.getNumSamples());
        for (int channel = 0; channel < channels; ++channel)
            block[channel] = signal.getReadPointer (channel, offset);
        while (! fifo->write (block, blockSamples))
            std::this_thread::yield();
    }
    if (! writer.finish() || ! syncClosedFile (target, sync))
        return -1.0;
    return secondsSince (start);
}

/** Seconds from creating the file to its close; negative when it failed. */
double writeSequentially (const juce::File& target, const juce::MemoryBlock& bytes, Sync sync)
{
    constexpr size_t chunkBytes = (size_t) blockSamples * channels * 3;
    const auto start = Clock::now();
    {
        juce::FileOutputStream stream (target, takeStreamBufferBytes);
        if (! stream.openedOk())
            return -1.0;
        const auto* data = static_cast<const char*> (bytes.getData());
        for (size_t at = 0; at < bytes.getSize(); at += chunkBytes)
            if (! stream.write (data + at, std::min (chunkBytes, bytes.getSize() - at)))
                return -1.0;
    }
    if (! syncClosedFile (target, sync))
        return -1.0;
    return secondsSince (start);
}

void BM_RecordingWriterVsSequentialWrite (benchmark::State& state)
{
    const auto sync = state.range (0) != 0 ? Sync::atTheEnd : Sync::no;
    const auto folder = test::makeTemporaryFolder ("quorvalen-recording-writer-bench-");
    const auto signal = makeSignal();

    // The plain write's bytes are those of a take the writer made.
    const auto sample = folder.getChildFile ("sample.wav");
    juce::MemoryBlock bytes;
    if (writeThroughRecordingWriter (sample, signal, Sync::no) < 0.0 || ! sample.loadFileAsData (bytes))
    {
        state.SkipWithError ("the writer could not write its sample take");
        folder.deleteRecursively();
        return;
    }
    sample.deleteFile();

    std::vector<double> writerMBps, plainMBps;
    const auto megabytes = (double) bytes.getSize() / 1.0e6;
    for (auto _ : state)
        for (int run = 0; run < runsEach; ++run)
        {
            const auto plainFile = folder.getChildFile ("plain.wav");
            const auto takeFile = folder.getChildFile ("take.wav");
            const auto plainSeconds = writeSequentially (plainFile, bytes, sync);
            const auto writerSeconds = writeThroughRecordingWriter (takeFile, signal, sync);
            const bool sameSize = takeFile.getSize() == (juce::int64) bytes.getSize();
            plainFile.deleteFile();
            takeFile.deleteFile();
            if (plainSeconds <= 0.0 || writerSeconds <= 0.0 || ! sameSize)
            {
                state.SkipWithError ("a write failed or the take came out a different size");
                folder.deleteRecursively();
                return;
            }
            plainMBps.push_back (megabytes / plainSeconds);
            writerMBps.push_back (megabytes / writerSeconds);
        }

    folder.deleteRecursively();
    state.counters["file_MB"] = megabytes;
    state.counters["writer_MB_per_s"] = median (writerMBps);
    state.counters["plain_MB_per_s"] = median (plainMBps);
    state.counters["ratio_writer_to_plain"] = median (writerMBps) / median (plainMBps);
    // A live take needs 48000 x 2 x 3 bytes a second.
    state.counters["writer_x_real_time"] = median (writerMBps) / (rateHz * channels * 3 / 1.0e6);
}

BENCHMARK (BM_RecordingWriterVsSequentialWrite)->ArgName ("sync")->Arg (0)->Arg (1)->Iterations (1)->UseRealTime()->Unit (benchmark::kMillisecond);

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
