#include "engine/scratch/ScratchDeck.h"

#include "core/Logger.h"
#include "engine/AudioBlockReport.h"
#include "engine/BusGraph.h"
#include "engine/OutputMixer.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <array>
#include <atomic>

namespace quorvalen
{

/** The scratch source as an input of the output mixer. It stays an input
    while the mixer runs, so the mixer prepares the source at every device
    start wherever it sounds; it renders the source only while the deck
    routes it here, and silence otherwise. Thread: audio for the blocks,
    device start and stop for the rest; `routed` is written on the message
    thread. */
class ScratchDeck::OutputFeed final : public juce::AudioSource
{
public:
    explicit OutputFeed (ScratchAudioSource& sourceToFeed) : source (sourceToFeed) {}

    void prepareToPlay (int blockSamples, double rateHz) override { source.prepareToPlay (blockSamples, rateHz); }
    void releaseResources() override { source.releaseResources(); }

    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        if (info.buffer == nullptr || info.numSamples <= 0)
            return;
        if (! routed.load (std::memory_order_acquire))
        {
            info.clearActiveBufferRegion();
            return;
        }

        // The mixer never hands out more channels than its own scratch holds;
        // a first input gets the device's, and any past that stay silent.
        std::array<float*, OutputMixer::maxChannels> channels {};
        const int numChannels = std::min (info.buffer->getNumChannels(), OutputMixer::maxChannels);
        for (int channel = 0; channel < numChannels; ++channel)
            channels[(size_t) channel] = info.buffer->getWritePointer (channel, info.startSample);
        for (int channel = numChannels; channel < info.buffer->getNumChannels(); ++channel)
            info.buffer->clear (channel, info.startSample, info.numSamples);
        // The platter runs on its own count of samples: the timeline means nothing to it.
        source.renderBlock (channels.data(), numChannels, info.numSamples, 0);
    }

    std::atomic<bool> routed { false };

private:
    ScratchAudioSource& source;
};

ScratchDeck::ScratchDeck (BusGraph& busGraph, OutputMixer& outputMixer)
    : graph (busGraph), mixer (outputMixer), outputFeed (std::make_unique<OutputFeed> (scratchSource))
{
}

ScratchDeck::~ScratchDeck() = default;

void ScratchDeck::connectToOutput()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (connectedToOutput)
        return;
    mixer.addInput (outputFeed.get());
    mixer.addInput (&backingMonitor);
    connectedToOutput = true;
}

void ScratchDeck::disconnectFromOutput()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (! connectedToOutput)
        return;
    mixer.removeInput (outputFeed.get());
    mixer.removeInput (&backingMonitor);
    connectedToOutput = false;
}

// A move takes the source out of one place before it enters the other, and
// neither step waits for the audio thread. A block that still renders the
// graph's previous snapshot may render it in both places, once: it then
// plays two blocks' worth in one block, which only a move in the middle of
// a gesture could make heard (a re-open moves a source the close silenced).
void ScratchDeck::attachToTrack (const juce::String& trackId)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (trackId.isEmpty())
    {
        attachToOutput();
        return;
    }
    outputFeed->routed.store (false, std::memory_order_release);
    if (attachedTrackId == trackId)
        return;
    detachFromTrack();
    // Already prepared by the mixer: preparing it again here would reset the
    // platter while a block may still be rendering it.
    graph.addLiveSource (trackId, &scratchSource, { true, SourcePreparation::byOwner });
    attachedTrackId = trackId;
}

void ScratchDeck::attachToOutput()
{
    JUCE_ASSERT_MESSAGE_THREAD
    detachFromTrack();
    outputFeed->routed.store (true, std::memory_order_release);
}

void ScratchDeck::detach()
{
    JUCE_ASSERT_MESSAGE_THREAD
    outputFeed->routed.store (false, std::memory_order_release);
    detachFromTrack();
}

void ScratchDeck::trackRemoved (const juce::String& trackId)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (trackId.isNotEmpty() && attachedTrackId == trackId)
        attachToOutput();
}

bool ScratchDeck::isOnOutput() const noexcept
{
    return outputFeed->routed.load (std::memory_order_acquire);
}

void ScratchDeck::detachFromTrack()
{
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
    detach();
}

void ScratchDeck::collect()
{
    scratchSource.collect();
    backingMonitor.collect();
    reportDroppedGestures (juce::Time::getMillisecondCounterHiRes());
}

void ScratchDeck::reportDroppedGestures (double nowMs)
{
    // The audio thread only counts; a queue that overflows at every block
    // must not flood the log, so drops gather into one line a second, as
    // starved blocks do.
    const auto dropped = scratchSource.getNumDroppedGestures();
    if (dropped == reportedDroppedGestures
        || (lastDroppedLineMs.has_value() && nowMs - *lastDroppedLineMs < AudioBlockReport::minIntervalMs))
        return;

    const auto sinceText = lastDroppedLineMs.has_value()
                               ? " in the last " + juce::String ((nowMs - *lastDroppedLineMs) / 1000.0, 1) + " s"
                               : juce::String();
    logMessage (logWarn, "scratch", "scratch gestures dropped=" + juce::String ((juce::int64) (dropped - reportedDroppedGestures))
                                        + " (the platter's queue was full)" + sinceText);
    reportedDroppedGestures = dropped;
    lastDroppedLineMs = nowMs;
}

} // namespace quorvalen
