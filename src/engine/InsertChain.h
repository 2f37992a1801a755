#pragma once

#include "InsertProcessor.h"

namespace quorvalen
{
/** A track's chain of plugin inserts as the bus graph drives it. The graph
    owns one per track that has plugins, hands it to the track's effect chain
    as its insert processor and lines the tracks up by its latency.

    The chain keeps two sides: the slots the message thread edits and a slot
    list the audio thread runs. publish() builds a new audio-side list and keeps
    the previous one alive; the graph calls freeRetired() only from a collect
    that finds no block holding a render snapshot older than the latest, when
    no block can still be inside any list the chain replaced. */
class InsertChain : public InsertProcessor
{
public:
    // Thread: message (an offline render: its worker), while no block runs
    // through the chain: it is new, or the device is stopped.
    virtual void prepare (double sampleRateHz, int maximumBlockSamples) = 0;
    virtual void releaseResources() = 0;

    // Thread: message (an offline render: its worker).
    /** Not owned; handed on to every plugin. May be null. */
    virtual void setPlayHead (juce::AudioPlayHead* playHead) = 0;
    /** Makes the edited slots the audio side's list; the previous list stays
        alive until freeRetired(). */
    virtual void publish() = 0;
    virtual void freeRetired() = 0;
    /** The chain's total latency in samples at the prepared rate. */
    virtual int getTotalLatencySamples() const = 0;
};

} // namespace quorvalen
