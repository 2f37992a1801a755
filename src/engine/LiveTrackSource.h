#pragma once

#include <cstdint>

namespace quorvalen
{
/** A track's source that is not a clip: it renders on the audio thread from
    memory its owner prepared (a scratch platter, a jog-driven deck). The bus
    graph runs it through the track's chain exactly as it runs the track's
    clips (beat repeat, effects, plugins, delay compensation, automation,
    sends, pan), on the live graph and on an offline arrangement alike, so
    what is heard live bakes and mixes down the same.

    Its owner keeps it alive while the graph holds it, and after
    BusGraph::removeLiveSource until the graph frees what it retired (hand
    it over with BusGraph::retire). */
class LiveTrackSource
{
public:
    virtual ~LiveTrackSource() = default;

    /** Thread: message, while no block renders it. Allocates whatever the
        blocks need; the graph calls it when it takes the source (if it is
        prepared itself) and on every prepare of its own. */
    virtual void prepareToPlay (int maximumBlockSamples, double sampleRateHz) = 0;
    /** Thread: message, once no block can render it. */
    virtual void releaseResources() = 0;

    /** Thread: audio. Writes (replaces) `numSamples` samples of each of the
        `numChannels` channels: the block that starts at the timeline sample
        `timelinePositionSamples`. No lock, allocation, wait or I/O. */
    virtual void renderBlock (float* const* channels, int numChannels, int numSamples,
                              int64_t timelinePositionSamples) noexcept = 0;
};

} // namespace quorvalen
