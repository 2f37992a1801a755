#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <vector>

namespace quorvalen::test
{

/** What a capturing writer received, one vector per channel. Read it once the
    FIFO in front of the writer is deleted: deleting it writes what it held. */
struct CapturedAudio
{
    std::vector<std::vector<float>> channels;
};

/** A format writer that keeps the floats it is given, so a test sees exactly
    what went through a writer FIFO (no file, no 24-bit rounding). */
class CapturingWriter : public juce::AudioFormatWriter
{
public:
    CapturingWriter (CapturedAudio& into, int channelCount)
        : juce::AudioFormatWriter (nullptr, "capture", 48000.0, (unsigned int) channelCount, 32), captured (into)
    {
        usesFloatingPointData = true;
        captured.channels.assign ((size_t) channelCount, {});
    }

    bool write (const int** samples, int numSamples) override
    {
        for (size_t channel = 0; channel < captured.channels.size(); ++channel)
        {
            const auto* floats = reinterpret_cast<const float*> (samples[channel]);
            captured.channels[channel].insert (captured.channels[channel].end(), floats, floats + numSamples);
        }
        return true;
    }

private:
    CapturedAudio& captured;
};

/** A writer FIFO of `fifoSamples` drained by `thread` into `into`. A FIFO
    holds one sample less than its size, so a block as long refuses. */
inline std::unique_ptr<juce::AudioFormatWriter::ThreadedWriter> makeCapturingFifo (CapturedAudio& into, int channelCount,
                                                                                   juce::TimeSliceThread& thread,
                                                                                   int fifoSamples)
{
    return std::make_unique<juce::AudioFormatWriter::ThreadedWriter> (new CapturingWriter (into, channelCount), thread,
                                                                      fifoSamples);
}

} // namespace quorvalen::test
