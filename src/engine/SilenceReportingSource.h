#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <cstdint>
#include <limits>

namespace quorvalen
{

/** Where on the timeline a source can sound, in device samples: [from, to).
    Outside it every block of the source is silence. The default spans the
    whole timeline. */
struct SoundingSpan
{
    int64_t fromSamples = std::numeric_limits<int64_t>::min();
    int64_t toSamples = std::numeric_limits<int64_t>::max();

    bool isBounded() const noexcept
    {
        return fromSamples != std::numeric_limits<int64_t>::min() && toSamples != std::numeric_limits<int64_t>::max();
    }
    bool operator== (const SoundingSpan& other) const noexcept
    {
        return fromSamples == other.fromSamples && toSamples == other.toSamples;
    }
    bool operator!= (const SoundingSpan& other) const noexcept { return ! (*this == other); }
};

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

    /** A block the graph knows to be silent (it lies before the source's
        sounding span): the source moves on as far as a block would, without
        producing anything, so that what it buffers follows. Thread: audio. */
    virtual void passUnheard (int numSamples) noexcept = 0;

    /** Where the source can sound; the graph reads it when it builds a render
        snapshot and renders the source only in blocks near it. The owner
        tells the graph when it changes (BusGraph::noteSoundingSpansChanged).
        Thread: message. */
    virtual SoundingSpan getSoundingSpan() const { return {}; }
};

} // namespace quorvalen
