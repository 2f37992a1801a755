#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace quorvalen
{

/** One capture written to disk as a 24-bit PCM WAV without blocking the input
    device's thread: the capture tap pushes blocks into `getFifo()`, and this
    writer's own thread drains it into the file. Shared between its owners
    (the session, the finaliser's record, the calibration), who detach the
    FIFO from the tap and wait for its callbacks before finishing or
    abandoning. Thread: open, finish and abandon on the message thread or a
    pool thread, while no tap writes into the FIFO. */
class RecordingWriter : private juce::TimeSliceThread
{
public:
    RecordingWriter();
    /** Flushes what the FIFO holds into the file, then stops the thread. */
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
    juce::AudioFormatWriter::ThreadedWriter* getFifo() const noexcept { return threadedWriter.get(); }
    const juce::File& getFile() const noexcept { return file; }
    double getSampleRate() const noexcept { return sampleRate; }
    int getNumChannels() const noexcept { return channels; }

    static constexpr int fifoSamples = 32768;
    static constexpr int streamBufferBytes = 32768;
    /** Kept free beyond the capture itself. */
    static constexpr juce::int64 spareDiskBytes = juce::int64 (32) << 20;

private:
    void closeAndStop();

    std::unique_ptr<juce::AudioFormatWriter::ThreadedWriter> threadedWriter;
    juce::File file;
    double sampleRate = 0.0;
    int channels = 0;

    JUCE_DECLARE_NON_COPYABLE (RecordingWriter)
};

} // namespace quorvalen
