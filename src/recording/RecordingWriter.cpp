#include "recording/RecordingWriter.h"

#include "core/AtomicFileReplace.h"
#include "core/Logger.h"

namespace quorvalen
{
namespace
{
constexpr int bitsPerSample = 24;
constexpr int stopTimeoutMs = 2000;
} // namespace

RecordingWriter::RecordingWriter() : juce::TimeSliceThread ("Quorvalen recording writer") {}

RecordingWriter::~RecordingWriter()
{
    closeAndStop();
}

void RecordingWriter::closeAndStop()
{
    // Deleting the threaded writer writes what its FIFO still holds.
    threadedWriter.reset();
    stopThread (stopTimeoutMs);
}

bool RecordingWriter::open (const juce::File& target, double rate, int channelCount, juce::int64 maxSamples,
                            juce::String& errorOut)
{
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
    auto stream = std::make_unique<juce::FileOutputStream> (target, streamBufferBytes);
    if (! stream->openedOk())
    {
        errorOut = "Could not create the recording file";
        return false;
    }

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), rate, (unsigned int) channelCount, bitsPerSample, {}, 0));
    if (writer == nullptr)
    {
        errorOut = "Could not create the recording file";
        return false;
    }
    stream.release();  // the writer owns it now

    startThread (juce::Thread::Priority::high);
    juce::TimeSliceThread& drainingThread = *this;
    threadedWriter = std::make_unique<juce::AudioFormatWriter::ThreadedWriter> (writer.release(), drainingThread, fifoSamples);
    file = target;
    sampleRate = rate;
    channels = channelCount;
    return true;
}

bool RecordingWriter::finish()
{
    if (threadedWriter == nullptr)
        return false;
    closeAndStop();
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
    closeAndStop();
    if (file != juce::File())
        file.deleteFile();
    file = juce::File();
}

} // namespace quorvalen
