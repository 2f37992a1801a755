#include "engine/OfflineArrangement.h"

#include "engine/AudioEngine.h"
#include "core/Logger.h"
#include "core/ThreadJoins.h"
#include "engine/clips/ClipPlayer.h"

#include <algorithm>

namespace quorvalen
{
namespace
{
/** The count asked for, or one per spare core (leaving one to the render),
    within 1..maxReadAheadThreads. */
int readAheadThreadCount (int asked)
{
    const int wanted = asked > 0 ? asked : juce::SystemStats::getNumCpus() - 1;
    return std::clamp (wanted, 1, OfflineArrangement::maxReadAheadThreads);
}
} // namespace

OfflineArrangement::OfflineArrangement (int blockSizeSamples, double sampleRateHz, juce::ThreadPool& warpBuilds,
                                        juce::AudioFormatManager& formats, AudioReaderFactory createReader,
                                        int readAheadThreads)
    : blockSize (juce::jmax (blockSizeSamples, 1)), sampleRate (sampleRateHz)
{
    JUCE_ASSERT_MESSAGE_THREAD
    jassert (sampleRateHz > 0.0);
    auto& graph = arrangement.getBusGraph();
    graph.setPositionSource (&clock.samplePosition);
    graph.setLoopSource (&clock.timelineLoop);
    clock.setStoppedLiveMix (&graph);
    // Before any clip: the clip player reads ahead at the graph's rate.
    clock.prepareToPlay (blockSize, sampleRate);
    const int threadCount = readAheadThreadCount (readAheadThreads);
    for (int i = 0; i < threadCount; ++i)
        readAhead.push_back (std::make_unique<ReadAheadThread> (
            "quorvalen-offline-readahead" + (i == 0 ? juce::String() : "-" + juce::String (i + 1))));
    clips = std::make_unique<ClipPlayer> (graph, clock, activity, readAhead.front()->scheduler, warpBuilds, formats,
                                          std::move (createReader));
    // The render's thread owns the player while it runs: it moves the
    // clips' window itself, block by block, and nothing else parks or
    // unparks them meanwhile.
    clips->followOfflineRender();
}

OfflineArrangement::~OfflineArrangement()
{
    JUCE_ASSERT_MESSAGE_THREAD
    activity.transportRunning.store (false);
    // No block renders any more: each collect below frees what it finds.
    clips.reset();
    clock.releaseResources();
    arrangement.clear();
    for (auto& worker : readAhead)
        stopAndJoin (worker->thread, "engine");
    for (auto& worker : readAhead)
        worker->scheduler.collect();
}

void OfflineArrangement::startReadAhead()
{
    if (std::exchange (readAheadStarted, true))
        return;
    std::vector<ReadAheadScheduler*> schedulers;
    for (auto& worker : readAhead)
        schedulers.push_back (&worker->scheduler);
    clips->spreadReadAheadOver (schedulers);
    for (auto& worker : readAhead)
        worker->thread.startThread();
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
    // After the stretchers are in: the deal knows which clips are warped.
    startReadAhead();
    activity.transportRunning.store (true);
    return warpReady;
}

juce::String OfflineArrangement::describeUnreadSource() const
{
    const auto unread = clips->findClipOfUnopenedFile();
    return unread.has_value() ? unopenedSourceText (unread->clipId, unread->reason) : juce::String();
}

bool OfflineArrangement::renderNextBlock (const juce::AudioSourceChannelInfo& region, const std::atomic<bool>& stop)
{
    return renderNextBlock (region, std::function<bool()> ([&stop] { return stop.load(); }));
}

bool OfflineArrangement::renderNextBlock (const juce::AudioSourceChannelInfo& region,
                                          const std::function<bool()>& stopRequested)
{
    const int numSamples = juce::jmin (region.numSamples, blockSize);
    // Before startAt no clip plays, and no read-ahead thread runs to wait for.
    if (activity.transportRunning.load())
    {
        const PositioningThread::Scope positioningHere;
        const auto position = clock.samplePosition.load();
        const auto startedMs = juce::Time::getMillisecondCounterHiRes();
        while (! clips->primeForOfflineRender (position, numSamples, readAheadPollMs))
        {
            if (stopRequested())
                return false;
            const auto waitedMs = juce::Time::getMillisecondCounterHiRes() - startedMs;
            if (waitedMs > slowReadAheadLogMs && ! std::exchange (slowReadAheadLogged, true))
                logMessage (logWarn, "engine", "offline render waits for its clips' read-ahead at sample "
                                                   + juce::String (position) + " for over "
                                                   + juce::String (slowReadAheadLogMs) + " ms; it renders once they are in");
        }
    }
    clock.getNextAudioBlock (juce::AudioSourceChannelInfo (region.buffer, region.startSample, numSamples));
    return true;
}

} // namespace quorvalen
