#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <memory>

namespace quorvalen
{
class CaptureFifo;
class CheckedFileOutput;

/** One capture written to disk as a 24-bit PCM WAV without blocking the input
    device's thread: the capture tap pushes blocks into `getFifo()`, and this
    writer's own thread polls it and drains it into the file (the tap wakes
    no one, so it never locks). Shared between its owners
    (the session, the finaliser's record, the calibration), who detach the
    FIFO from the tap before finishing or abandoning. The tap shares the
    FIFO, so a block it still writes after the detach lands in live memory
    (and is lost). Thread: open, finish and abandon on the message thread or
    a pool thread. */
class RecordingWriter : private juce::TimeSliceThread, private juce::TimeSliceClient
{
public:
    RecordingWriter();
    /** Stops the thread, then writes what the FIFO holds and closes the file, as `finish` without its disk sync. */
    ~RecordingWriter() override;

    /** Creates the file (and its folder) for `channels` at `sampleRate`;
        `maxSamples` is what the free-space check allows for. False with a
        sentence for the user in `errorOut`. */
    bool open (const juce::File& target, double sampleRate, int channels, juce::int64 maxSamples, juce::String& errorOut);
    /** Writes what is left and closes the file; true when a non-empty file
        was produced. After a failed write the file's header is brought to
        the whole frames that reached it. The capture stays claimed (see
        below) until the writer goes: whoever finishes it from the file
        holds the writer till then. */
    bool finish();
    /** Closes and deletes the partial file. */
    void abandon();

    /** Whether a capture file is claimed: a live writer (of any process)
        holds an advisory lock on it from open until it goes or abandons, and
        a process that dies lets go of it. A capture that is not claimed was
        left by a process killed while it recorded. Thread: any. */
    static bool isCaptureClaimed (const juce::File& capture);

    /** Whether the disk filled or a write into the file failed (a file size
        limit, an I/O error). The writer keeps room set aside on the disk
        ahead of what it wrote (reserveAheadSeconds), so a disk that fills
        leaves room for what the FIFO and the buffers still hold: that is
        written on until the owner stops the capture. After a failed write
        every byte that still fitted is in its place (a short write is
        carried on with until nothing more goes), and from then on what
        comes through the FIFO is dropped. Thread: any. */
    bool hasFailed() const noexcept { return failed.load (std::memory_order_acquire); }
    /** The failure as a sentence for the user: one that says "disk space"
        when the volume is full. Empty unless hasFailed. Thread: any. */
    juce::String getFailure() const;

    /** Where the tap writes; null before open and after finish or abandon. */
    std::shared_ptr<CaptureFifo> getFifo() const noexcept { return fifo; }
    const juce::File& getFile() const noexcept { return file; }
    double getSampleRate() const noexcept { return sampleRate; }
    int getNumChannels() const noexcept { return channels; }

    static constexpr int fifoSamples = 32768;
    /** How long the writer's thread sleeps once it emptied the FIFO: the
        FIFO lasts 170 ms at 192 kHz, so it never fills between two looks. */
    static constexpr int pollIntervalMs = 2;
    /** The most one read moves from the FIFO towards the file. */
    static constexpr int drainChunkSamples = 8192;
    /** How often (in seconds of audio written) the file's header is brought
        up to date, so a capture cut off by a crash or a kill reads back to
        within that much of where it stopped. */
    static constexpr double headerUpdateSeconds = 1.0;
    /** The room set aside on the disk ahead of the audio written, in
        seconds of audio: far more than the FIFO and the buffers hold, and
        than the owner takes to stop a capture whose disk filled. */
    static constexpr double reserveAheadSeconds = 2.0;
    /** Kept free beyond the capture itself. */
    static constexpr juce::int64 spareDiskBytes = juce::int64 (32) << 20;

private:
    // Thread: the writer's own.
    /** Writes what the FIFO holds, then asks to be called after `pollIntervalMs`. */
    int useTimeSlice() override;

    // Thread: the writer's own while it runs, the owner once it stopped.
    /** Writes into the file until a read finds the FIFO empty. */
    void drainAll();
    /** Checks what the last write or header update left on the stream. */
    bool wroteCleanly (bool writeReturned) const;
    void noteFailure();
    /** Keeps reserveAheadSeconds of room set aside past the write position;
        a disk without that room is full. */
    void keepRoomAhead();
    void releaseClaim();

    // Thread: the owner.
    enum class Remainder
    {
        write,
        discard
    };
    /** Stops the thread, writes what the FIFO still holds or not, and closes
        the file (completing its header). */
    void closeAndStop (Remainder remainder);

    // The FIFO, scratch and format writer are used by the writer's thread
    // while it runs and by the owner only after stopping it.
    std::shared_ptr<CaptureFifo> fifo;
    juce::AudioBuffer<float> drainBuffer;
    std::unique_ptr<juce::AudioFormatWriter> formatWriter;
    std::unique_ptr<CheckedFileOutput> output;  // what formatWriter's stream writes through
    juce::File file;
    int claimDescriptor = -1;  // holds the lock that claims the file
    // Set once by the thread that writes, before `failed` is raised; read after it.
    juce::String failureText;
    std::atomic<bool> failed { false };
    juce::int64 samplesSinceHeader = 0;  // the writer's thread, or the owner once it stopped
    juce::int64 reservedUpTo = 0;        // bytes from the file's start; as samplesSinceHeader
    double sampleRate = 0.0;
    int channels = 0;

    JUCE_DECLARE_NON_COPYABLE (RecordingWriter)
};

} // namespace quorvalen
