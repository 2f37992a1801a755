#include "recording/RecordingWriter.h"

#include "core/AtomicFileReplace.h"
#include "core/CheckedFileOutput.h"
#include "core/Logger.h"
#include "core/ThreadJoins.h"
#include "recording/CaptureFifo.h"
#include "recording/CaptureRecovery.h"
#include "recording/TakeWavWriter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quorvalen
{
RecordingWriter::RecordingWriter() : juce::TimeSliceThread ("Quorvalen recording writer") {}

RecordingWriter::~RecordingWriter()
{
    closeAndStop (Remainder::write);
    releaseClaim();
}

bool RecordingWriter::isCaptureClaimed (const juce::File& capture)
{
    const int fd = ::open (capture.getFullPathName().toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool claimed = ::flock (fd, LOCK_SH | LOCK_NB) != 0;
    ::close (fd);
    return claimed;
}

void RecordingWriter::releaseClaim()
{
    if (claimDescriptor >= 0)
        ::close (claimDescriptor);
    claimDescriptor = -1;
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
        // After a failed write the FIFO is still emptied, so that the tap
        // does not count the rest of the take as dropped by a slow disk.
        if (output->getStatus().failed())
            continue;
        if (! wroteCleanly (formatWriter->writeFromAudioSampleBuffer (drainBuffer, 0, count)))
        {
            if (! hasFailed())
                noteFailure();
            continue;
        }
        keepRoomAhead();
        // The WAV writer completes its header only when it closes; until then
        // a reader of the file would find no audio in it.
        samplesSinceHeader += count;
        if ((double) samplesSinceHeader >= sampleRate * headerUpdateSeconds)
        {
            if (! wroteCleanly (formatWriter->flush()))
                noteFailure();
            samplesSinceHeader = 0;
        }
    }
}

bool RecordingWriter::wroteCleanly (bool writeReturned) const
{
    // A header update reports nothing of a buffer it wrote out on its way.
    return writeReturned && output->getStatus().wasOk();
}

void RecordingWriter::noteFailure()
{
    // The volume is judged by what it has left: a write cut short by a full
    // disk reports no reason, only fewer bytes.
    const auto freeBytes = file.getParentDirectory().getBytesFreeOnVolume();
    const auto reason = output->getStatus().getErrorMessage();
    failureText = freeBytes < spareDiskBytes ? juce::String ("The disk is full: there is no disk space left to record")
                                             : "The recording could not be written"
                                                   + (reason.isNotEmpty() ? ": " + reason : juce::String());
    logMessage (logError, "recording", "capture write failed (" + failureText + "): " + file.getFullPathName());
    failed.store (true, std::memory_order_release);
}

void RecordingWriter::keepRoomAhead()
{
    if (! output->isReservationSupported())
        return;
    const auto aheadBytes = (juce::int64) (reserveAheadSeconds * sampleRate) * channels * takeBytesPerSample;
    // Extended by half the room at a time, so not at every write.
    if (output->getPosition() + aheadBytes / 2 < reservedUpTo)
        return;
    const auto wanted = output->getPosition() + aheadBytes;
    if (output->reserve (wanted))
        reservedUpTo = wanted;
    else if (output->isReservationSupported() && ! hasFailed())
        noteFailure();  // the disk is full: what is still to come fits in the room already set aside
}

juce::String RecordingWriter::getFailure() const
{
    return hasFailed() ? failureText : juce::String();
}

void RecordingWriter::closeAndStop (Remainder remainder)
{
    // Removing the client waits for a slice in progress; after the stop this
    // thread is the FIFO's only consumer.
    removeTimeSliceClient (this);
    stopAndJoin (*this, "recording");
    if (remainder == Remainder::write && fifo != nullptr && formatWriter != nullptr)
        drainAll();
    // Deleting the format writer completes the WAV header (unless a write
    // failed); the file is then written out and closed.
    formatWriter.reset();
    if (output != nullptr && output->finish().failed() && ! hasFailed())
        noteFailure();
    output.reset();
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
    // Checked to the byte: a write the disk cuts short is carried on with
    // until nothing more fits, and the file never drifts from where the
    // writer thinks it is.
    auto checked = std::make_unique<CheckedFileOutput> (target, (size_t) takeStreamBufferBytes);
    auto writer = checked->getStatus().failed() ? nullptr : makeTakeWavWriter (checked->createStream(), rate, channelCount);
    if (writer == nullptr)
    {
        checked.reset();
        target.deleteFile();
        errorOut = "Could not create the recording file";
        return false;
    }

    // Claimed on a descriptor of its own: the stream's goes when the file is
    // finished, the claim only with the writer.
    releaseClaim();
    claimDescriptor = ::open (target.getFullPathName().toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (claimDescriptor >= 0 && ::flock (claimDescriptor, LOCK_EX | LOCK_NB) != 0)
        releaseClaim();

    formatWriter = std::move (writer);
    output = std::move (checked);
    reservedUpTo = 0;
    failureText.clear();
    failed.store (false, std::memory_order_release);
    fifo = std::make_shared<CaptureFifo> (channelCount, fifoSamples);
    drainBuffer.setSize (channelCount, drainChunkSamples);
    file = target;
    sampleRate = rate;
    channels = channelCount;
    samplesSinceHeader = 0;
    keepRoomAhead();
    addTimeSliceClient (this);
    startThread (juce::Thread::Priority::high);
    return true;
}

bool RecordingWriter::finish()
{
    if (fifo == nullptr)
        return false;
    closeAndStop (Remainder::write);
    // The header was last brought up to date before the failure, or counts
    // blocks that never reached the file.
    if (hasFailed() && file.getSize() > 0 && ! repairWavLength (file))
        logMessage (logWarn, "recording", "capture header not brought to its length: " + file.getFullPathName());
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
    releaseClaim();
}

} // namespace quorvalen
