#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

namespace quorvalen
{

/** Writes `destination` as a 2-channel copy of a mono take (24-bit WAV at
    its rate, every sample as the take holds it), streaming in blocks, and
    puts it in place only once it is whole and flushed; false, with
    destination as it was, when the source is not one readable mono file of
    integer samples or a block fails. Thread: any. */
bool duplicateTakeToStereo (const juce::File& source, const juce::File& destination, juce::AudioFormatManager& formats);

/** Writes the two channels of a 2-channel take as two mono files, every
    sample as the take holds it; false, with neither file made, when the
    source is not one readable 2-channel file of integer samples, left and
    right are one path, or a block fails. Thread: any. */
bool splitStereoFile (const juce::File& source, const juce::File& left, const juce::File& right,
                      juce::AudioFormatManager& formats);

} // namespace quorvalen
