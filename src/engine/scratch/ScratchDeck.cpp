#include "engine/scratch/ScratchDeck.h"

#include "engine/BusGraph.h"
#include "engine/OutputMixer.h"

#include <juce_events/juce_events.h>

namespace quorvalen
{

ScratchDeck::ScratchDeck (BusGraph& busGraph, OutputMixer& outputMixer) : graph (busGraph), mixer (outputMixer) {}

ScratchDeck::~ScratchDeck() = default;

void ScratchDeck::connectBacking()
{
    if (! backingConnected)
        mixer.addInput (&backingMonitor);
    backingConnected = true;
}

void ScratchDeck::disconnectBacking()
{
    if (backingConnected)
        mixer.removeInput (&backingMonitor);
    backingConnected = false;
}

void ScratchDeck::attachToTrack (const juce::String& trackId)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (attachedTrackId == trackId)
        return;
    detachFromTrack();
    graph.addLiveSource (trackId, &scratchSource);
    attachedTrackId = trackId;
}

void ScratchDeck::detachFromTrack()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (attachedTrackId.isEmpty())
        return;
    // Not released: the deck owns the source and keeps it alive; its
    // controls are rebuilt whole, so nothing waits for the last block.
    graph.removeLiveSource (&scratchSource, false);
    attachedTrackId.clear();
}

void ScratchDeck::setRealism (int level)
{
    if (level >= (int) VinylRealism::off && level <= (int) VinylRealism::high)
        scratchSource.setRealism ((VinylRealism) level);
}

std::optional<ScratchSessionSnapshot> ScratchDeck::getSessionSnapshot()
{
    return link != nullptr ? link->getSessionSnapshot() : std::nullopt;
}

bool ScratchDeck::pollPlaybackEnd()
{
    return link != nullptr && link->pollPlaybackEnd();
}

void ScratchDeck::reset()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (link != nullptr)
        link->reset();
    scratchSource.stopReplay();
    scratchSource.stop();
    backingMonitor.clear();
    detachFromTrack();
}

void ScratchDeck::collect()
{
    scratchSource.collect();
    backingMonitor.collect();
}

} // namespace quorvalen
