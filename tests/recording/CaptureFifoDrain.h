#pragma once

#include "recording/CaptureFifo.h"

#include <vector>

namespace quorvalen::test
{

/** What came out of a capture FIFO, one vector per channel. */
struct CapturedAudio
{
    std::vector<std::vector<float>> channels;
};

/** Reads everything `fifo` holds onto the end of `into`, sized to the FIFO's
    channels when it is empty. Thread: the FIFO's consumer. Returns how many
    samples were read. */
inline int drainFifo (CaptureFifo& fifo, CapturedAudio& into)
{
    constexpr int chunkSamples = 1000;  // not a divisor of the usual FIFO sizes, so reads wrap mid-chunk
    if (into.channels.empty())
        into.channels.assign ((size_t) fifo.getNumChannels(), {});
    std::vector<std::vector<float>> chunk ((size_t) fifo.getNumChannels(), std::vector<float> (chunkSamples));
    std::vector<float*> pointers;
    for (auto& channel : chunk)
        pointers.push_back (channel.data());

    int total = 0;
    for (int count; (count = fifo.read (pointers.data(), chunkSamples)) > 0; total += count)
        for (size_t channel = 0; channel < chunk.size(); ++channel)
            into.channels[channel].insert (into.channels[channel].end(), chunk[channel].begin(),
                                           chunk[channel].begin() + count);
    return total;
}

} // namespace quorvalen::test
