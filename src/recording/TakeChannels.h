#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

namespace quorvalen
{

/** Writes `destination` as a 2-channel copy of a mono take (24-bit WAV at
    its rate, every sample as the take holds it), streaming in blocks, and
    puts it in place only once it is whole and flushed, and only where no
    file is: false, with destination as it was, when the source is not one
    readable mono file of integer samples, a block fails or the name is
    taken. Thread: any. */
bool duplicateTakeToStereo (const juce::File& source, const juce::File& destination, juce::AudioFormatManager& formats);

/** Writes the two channels of a 2-channel take as two mono files, every
    sample as the take holds it, each only where no file is; false, with
    neither file made (and whatever bore their names untouched), when the
    source is not one readable 2-channel file of integer samples, left and
    right are one path, a block fails or a name is taken. Thread: any. */
bool splitStereoFile (const juce::File& source, const juce::File& left, const juce::File& right,
                      juce::AudioFormatManager& formats);

} // namespace quorvalen
