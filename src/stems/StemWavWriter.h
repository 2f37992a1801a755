#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>

namespace quorvalen
{

/** Longest file name Linux file systems hold, in UTF-8 bytes. */
constexpr int maxFileNameBytes = 255;

/** A stem's file name: sourceName + " - " + stem + " - " + runId + ".wav"
    (without the run id part when it is empty). Only the source-name part is
    made legal and shortened (whole characters, never into a UTF-8 sequence)
    so the whole name fits in 255 bytes; the stem and run id always survive,
    so the four stems of a run never share one file. */
juce::String stemFileName (const juce::String& sourceName, const juce::String& stem, const juce::String& runId);

/** A stem's 24-bit 44.1 kHz stereo WAV written piece by piece, as its
    samples become final, so most of a stem is on its way to disk before its
    last segment is separated. JUCE's WAV writer makes the file (header,
    rounding and clipping to 24 bits), under a temporary name of this
    process's own beside the target; each of its writes, its flush of the
    final header and the file's close are checked and the file flushed to
    disk, then finish() renames it over the target in one step, so the target
    is either the earlier file or the complete new one. Failures throw
    StemSeparationError (io) naming the file. Thread: one at a time. */
class StemWavStream
{
public:
    /** Creates the temporary; throws "Could not open stem temp output: …". */
    explicit StemWavStream (const juce::File& target);
    /** Removes the temporary unless finish() put it in place. */
    ~StemWavStream();

    StemWavStream (const StemWavStream&) = delete;
    StemWavStream& operator= (const StemWavStream&) = delete;

    /** Appends `count` frames of the two channels. */
    void append (const float* left, const float* right, int count);
    /** The final header, the flush to disk and the rename over the target. */
    void finish();

    const juce::File& getTarget() const noexcept { return target; }

private:
    struct Output;
    juce::File target;
    std::unique_ptr<Output> output;
};

/** Writes the stereo stem as a 24-bit 44.1 kHz WAV at `target` in one go
    through a StemWavStream. Throws StemSeparationError (io) naming the file,
    after removing the temporary. Thread: the separating one, or a task of
    the run's. */
void writeStemWav (const juce::File& target, const juce::AudioBuffer<float>& stem);

} // namespace quorvalen
