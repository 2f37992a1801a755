#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace quorvalen
{
class CaptureFifo;

/** One capture written to disk as a 24-bit PCM WAV without blocking the input
    device's thread: the capture tap pushes blocks into `getFifo()`, and this
    writer's own thread polls it and drains it into the file (the tap wakes
    no one, so it never locks). Shared between its owners
    (the session, the finaliser's record, the calibration), who detach the
    FIFO from the tap and wait for its callbacks before finishing or
    abandoning. Thread: open, finish and abandon on the message thread or a
    pool thread, while no tap writes into the FIFO. */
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
    /** Writes what is left and closes the file; true when a non-empty file was produced. */
    bool finish();
    /** Closes and deletes the partial file. */
    void abandon();

    /** Where the tap writes; null before open and after finish or abandon. */
    CaptureFifo* getFifo() const noexcept { return fifo.get(); }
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
    /** Kept free beyond the capture itself. */
    static constexpr juce::int64 spareDiskBytes = juce::int64 (32) << 20;

private:
    // Thread: the writer's own.
    /** Writes what the FIFO holds, then asks to be called after `pollIntervalMs`. */
    int useTimeSlice() override;

    // Thread: the writer's own while it runs, the owner once it stopped.
    /** Writes into the file until a read finds the FIFO empty. */
    void drainAll();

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
    std::unique_ptr<CaptureFifo> fifo;
    juce::AudioBuffer<float> drainBuffer;
    std::unique_ptr<juce::AudioFormatWriter> formatWriter;
    juce::File file;
    juce::int64 samplesSinceHeader = 0;  // the writer's thread, or the owner once it stopped
    double sampleRate = 0.0;
    int channels = 0;

    JUCE_DECLARE_NON_COPYABLE (RecordingWriter)
};

} // namespace quorvalen
