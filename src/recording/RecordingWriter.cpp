#include "recording/RecordingWriter.h"

#include "core/AtomicFileReplace.h"
#include "core/Logger.h"
#include "recording/CaptureFifo.h"
#include "recording/TakeWavWriter.h"

namespace quorvalen
{
namespace
{
constexpr int stopTimeoutMs = 2000;
} // namespace

RecordingWriter::RecordingWriter() : juce::TimeSliceThread ("Quorvalen recording writer") {}

RecordingWriter::~RecordingWriter()
{
    closeAndStop (Remainder::write);
}

int RecordingWriter::useTimeSlice()
{
    // Nothing wakes this thread, and JUCE's slice thread sleeps at least 1 ms
    // after every slice of a sole client: a slice that wrote one chunk and
    // came back would cap the file at a chunk a millisecond.
    drainAll();
    return pollIntervalMs;
}

void RecordingWriter::drainAll()
{
    for (;;)
    {
        const int count = fifo->read (drainBuffer.getArrayOfWritePointers(), drainBuffer.getNumSamples());
        if (count == 0)
            return;
        formatWriter->writeFromAudioSampleBuffer (drainBuffer, 0, count);
        // The WAV writer completes its header only when it closes; until then
        // a reader of the file would find no audio in it.
        samplesSinceHeader += count;
        if ((double) samplesSinceHeader >= sampleRate * headerUpdateSeconds)
        {
            formatWriter->flush();
            samplesSinceHeader = 0;
        }
    }
}

void RecordingWriter::closeAndStop (Remainder remainder)
{
    // Removing the client waits for a slice in progress; after the stop this
    // thread is the FIFO's only consumer.
    removeTimeSliceClient (this);
    stopThread (stopTimeoutMs);
    if (remainder == Remainder::write && fifo != nullptr && formatWriter != nullptr)
        drainAll();
    // Deleting the format writer completes the WAV header and closes the file.
    formatWriter.reset();
    fifo.reset();
}

bool RecordingWriter::open (const juce::File& target, double rate, int channelCount, juce::int64 maxSamples,
                            juce::String& errorOut)
{
    // A writer holds one capture: a second open closes the first, as finish would without the sync.
    closeAndStop (Remainder::write);
    if (! (rate > 0.0) || channelCount < 1)
    {
        errorOut = "The audio input is not usable";
        return false;
    }

    const auto folder = target.getParentDirectory();
    if (! folder.isDirectory() && ! folder.createDirectory().wasOk())
    {
        errorOut = "Could not create the recordings folder";
        return false;
    }

    // A volume that reports no free space at all is not judged by it.
    const auto freeBytes = folder.getBytesFreeOnVolume();
    const auto neededBytes = (double) channelCount * (double) juce::jmax<juce::int64> (maxSamples, 0) * 3.0 + (double) spareDiskBytes;
    if (freeBytes > 0 && (double) freeBytes < neededBytes)
    {
        errorOut = "There is not enough free disk space to record";
        return false;
    }

    if (target.exists() && ! target.deleteFile())
    {
        errorOut = "Could not create the recording file";
        return false;
    }
    auto writer = makeTakeWavWriter (target, rate, channelCount);
    if (writer == nullptr)
    {
        errorOut = "Could not create the recording file";
        return false;
    }

    formatWriter = std::move (writer);
    fifo = std::make_unique<CaptureFifo> (channelCount, fifoSamples);
    drainBuffer.setSize (channelCount, drainChunkSamples);
    file = target;
    sampleRate = rate;
    channels = channelCount;
    samplesSinceHeader = 0;
    addTimeSliceClient (this);
    startThread (juce::Thread::Priority::high);
    return true;
}

bool RecordingWriter::finish()
{
    if (fifo == nullptr)
        return false;
    closeAndStop (Remainder::write);
    if (file.existsAsFile() && file.getSize() > 0)
    {
        // Closing does not flush: a power cut right after a take would lose it.
        if (const auto synced = syncFileToDisk (file); synced.failed())
            logMessage (logWarn, "recording", "recording written but " + synced.getErrorMessage());
        return true;
    }
    logMessage (logWarn, "recording", "recording produced no file: " + file.getFullPathName());
    file.deleteFile();
    return false;
}

void RecordingWriter::abandon()
{
    closeAndStop (Remainder::discard);
    if (file != juce::File())
        file.deleteFile();
    file = juce::File();
}

} // namespace quorvalen
