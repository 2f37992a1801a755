#include "plugins/PluginHost.h"

#include "engine/BusGraph.h"
#include "engine/MasterClockSource.h"
#include "engine/PlaybackActivity.h"
#include "plugins/PluginCatalogue.h"

#include <juce_events/juce_events.h>

namespace quorvalen
{

PluginHost::PluginHost (BusGraph& busGraph, const MasterClockSource& clock, const PlaybackActivity& activity)
    : graph (busGraph),
      playHead (clock.samplePosition, clock.getSampleRateSource(), activity.transportRunning)
{
    graph.setPlayHead (&playHead);
}

PluginHost::~PluginHost()
{
    graph.setPlayHead (nullptr);
}

PluginCatalogue& PluginHost::getPluginCatalogue()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (catalogue == nullptr)
        catalogue = std::make_unique<PluginCatalogue>();
    return *catalogue;
}

void PluginHost::removeTrackPluginChain (const juce::String& trackId)
{
    JUCE_ASSERT_MESSAGE_THREAD
    graph.removeTrackState (trackId);
}

juce::MemoryBlock PluginHost::getPluginSlotState (const juce::String&, const juce::String&) const
{
    JUCE_ASSERT_MESSAGE_THREAD
    return {};
}

void PluginHost::setBpm (double bpm)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (bpm > 0.0)
        playHead.setBpm (bpm);
}

} // namespace quorvalen
