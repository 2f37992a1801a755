#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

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

/** Writes the stereo stem as a 24-bit 44.1 kHz WAV at `target`. The file is
    written under a temporary name of this process's own beside it, every
    write and the close checked and flushed to disk, and then renamed over
    the target in one step, so the target is either the earlier file or the
    complete new one. Throws StemSeparationError (io) naming the file, after
    removing the temporary. Thread: the separating one. */
void writeStemWav (const juce::File& target, const juce::AudioBuffer<float>& stem);

} // namespace quorvalen
