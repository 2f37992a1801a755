#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace quorvalen
{

/** A source that can say a block of it is silent without writing it: the
    graph then neither clears nor sums it. A project of thousands of clips,
    most of them far from the playhead, costs the audio thread little more
    than the clips that sound. */
class SilenceReportingSource
{
public:
    virtual ~SilenceReportingSource() = default;

    /** Renders the block as getNextAudioBlock does and returns true; or,
        when the block is silent, moves on as far as a block would, leaves the
        buffer as it was and returns false. Thread: audio. */
    virtual bool renderUnlessSilent (const juce::AudioSourceChannelInfo& info) = 0;
};

} // namespace quorvalen
