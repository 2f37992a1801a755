#include "engine/OfflineArrangement.h"

#include "engine/AudioEngine.h"
#include "engine/clips/ClipPlayer.h"

namespace quorvalen
{

OfflineArrangement::OfflineArrangement (int blockSizeSamples, double sampleRateHz, juce::ThreadPool& warpBuilds,
                                        juce::AudioFormatManager& formats, AudioReaderFactory createReader)
    : blockSize (juce::jmax (blockSizeSamples, 1)), sampleRate (sampleRateHz)
{
    JUCE_ASSERT_MESSAGE_THREAD
    jassert (sampleRateHz > 0.0);
    auto& graph = arrangement.getBusGraph();
    graph.setPositionSource (&clock.samplePosition);
    // Before any clip: the clip player reads ahead at the graph's rate.
    clock.prepareToPlay (blockSize, sampleRate);
    readAheadThread.startThread();
    clips = std::make_unique<ClipPlayer> (graph, clock, activity, readAheadScheduler, warpBuilds, formats,
                                          std::move (createReader));
    // The render's thread owns the player while it runs: nothing may park
    // or unpark its clips meanwhile.
    clips->keepEveryClipBuffered();
}

OfflineArrangement::~OfflineArrangement()
{
    JUCE_ASSERT_MESSAGE_THREAD
    activity.transportRunning.store (false);
    // No block renders any more: each collect below frees what it finds.
    clips.reset();
    clock.releaseResources();
    arrangement.clear();
    readAheadThread.stopThread (AudioEngine::readAheadStopTimeoutMs);
    readAheadScheduler.collect();
}

void OfflineArrangement::attachPlayHead (std::unique_ptr<juce::AudioPlayHead> head)
{
    JUCE_ASSERT_MESSAGE_THREAD
    arrangement.getBusGraph().setPlayHead (head.get());
    playHead = std::move (head);
}

bool OfflineArrangement::startAt (int64_t positionSamples, int warpBudgetMs)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const bool warpReady = clips->awaitWarpBuilds (warpBudgetMs);
    clock.samplePosition.store (juce::jmax<int64_t> (positionSamples, 0));
    // As a start of playback does: the tracks begin at the delay that lines
    // them up with the plugins' latency, not gliding to it from none.
    arrangement.getBusGraph().resetDelayLines();
    clips->positionAll (positionSamples);
    activity.transportRunning.store (true);
    return warpReady;
}

bool OfflineArrangement::renderNextBlock (const juce::AudioSourceChannelInfo& region)
{
    const bool ready = clips->primeForOfflineRender (readAheadWaitMs);
    clock.getNextAudioBlock (juce::AudioSourceChannelInfo (region.buffer, region.startSample,
                                                           juce::jmin (region.numSamples, blockSize)));
    return ready;
}

} // namespace quorvalen
