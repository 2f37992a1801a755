// The audio-thread side of the bus graph: no lock, allocation, log or wait
// anywhere below. Buffers were sized by prepareToPlay, the snapshot is pinned,
// and everything shared with the message thread is an atomic.
#include "BusGraph.h"

#include "LiveTrackSource.h"

#include <algorithm>
#include <utility>

namespace quorvalen
{
namespace
{
constexpr int graphChannels = 2;

void raisePeak (std::atomic<float>& peak, float value) noexcept
{
    auto current = peak.load (std::memory_order_relaxed);
    while (value > current && ! peak.compare_exchange_weak (current, value, std::memory_order_relaxed))
    {
    }
}

enum class SourceCall
{
    skip,         // cannot sound near the block: not touched
    passUnheard,  // sounds soon after it: moves on so its read-ahead follows
    render
};
} // namespace

/** Where on the timeline a piece of a block plays, and near it: the piece's
    own stretch and, when the clock's loop ends within the lead, the same
    stretch a loop length back, where the timeline goes on past the loop end
    (the sources render the loop start right after it). */
struct BusGraph::BlockWindows
{
    struct Window
    {
        int64_t soundFrom = 0, soundTo = 0;  // a span that meets [soundFrom, soundTo) renders
        int64_t leadTo = 0;                  // one that starts in [soundTo, leadTo) is passed unheard
    };
    Window windows[2];
    int count = 0;
    bool clips = true;  // false: the tracks' clip sources are neither rendered nor passed

    void add (int64_t from, int64_t to, int64_t leadTo) noexcept
    {
        windows[count++] = { from - soundingSlackSamples, to + soundingSlackSamples, leadTo };
    }

    static SourceCall callFor (const SoundingSpan& span, const Window& window) noexcept
    {
        if (span.fromSamples >= window.leadTo || span.toSamples <= window.soundFrom)
            return SourceCall::skip;
        return span.fromSamples < window.soundTo ? SourceCall::render : SourceCall::passUnheard;
    }

    /** What the source gets in this piece, over every window. */
    SourceCall callFor (const SoundingSpan& span) const noexcept
    {
        auto call = SourceCall::skip;
        for (int w = 0; w < count; ++w)
            call = std::max (call, callFor (span, windows[w]));
        return call;
    }
};

namespace
{
/** out[k] += (from + (to - from) k / n) x in[k]: a gain change spread over the
    piece, so a pan move never steps. */
void addWithGainRamp (float* out, const float* in, float from, float to, int numSamples) noexcept
{
    if (from == to)
    {
        juce::FloatVectorOperations::addWithMultiply (out, in, to, numSamples);
        return;
    }

    const float step = (to - from) / (float) numSamples;
    for (int k = 0; k < numSamples; ++k)
        out[k] += (from + step * (float) k) * in[k];
}
} // namespace

//==============================================================================
void BusGraph::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    (void) renderMix (info, true);
}

bool BusGraph::renderLiveSourcesOnly (const juce::AudioSourceChannelInfo& info)
{
    return renderMix (info, false);
}

bool BusGraph::renderMix (const juce::AudioSourceChannelInfo& info, bool clips)
{
    if (info.buffer == nullptr || info.numSamples <= 0)
        return false;

    info.clearActiveBufferRegion();

    // Held to the end of the block, also on the way out of an exception.
    const Published<RenderSnapshot>::ScopedRead pin (renderSnapshots);
    auto& output = *info.buffer;
    const int channels = std::min (output.getNumChannels(), 2);
    if (blockSize == 0 || channels == 0 || pin.get() == nullptr)
        return false;
    if (! clips && ! pin.get()->hasLiveSources)
        return false;

    const juce::ScopedNoDenormals noDenormals;
    const auto& snapshot = *pin.get();
    const int64_t base = positionSource != nullptr ? positionSource->load (std::memory_order_relaxed) : 0;
    const double rate = sampleRate > 0.0 ? sampleRate : fallbackSampleRateHz;
    const int pieceLength = snapshot.hasAutomation ? std::min (blockSize, maxAutomatedSubBlockSamples) : blockSize;

    const auto loop = loopSource != nullptr ? loopSource->read (rate) : LoopWindow::Span {};

    for (int done = 0; done < info.numSamples;)
    {
        const int length = std::min (pieceLength, info.numSamples - done);
        const int offset = info.startSample + done;
        const int64_t position = base + done;

        // Nearing the loop end, what lies past it plays from the loop start:
        // the same window a loop length back.
        BlockWindows windows;
        windows.clips = clips;
        const auto leadEnd = position + length + primeLeadSamples;
        windows.add (position, position + length, leadEnd);
        if (loop.isLoop() && position < loop.endSamples && leadEnd > loop.endSamples)
        {
            const auto back = loop.lengthSamples();
            windows.add (position - back, position + length - back, leadEnd - back);
        }

        reverbSendBuffer.clear (0, length);
        delaySendBuffer.clear (0, length);
        const auto piece = ++renderedPieces;

        for (const auto& entry : snapshot.entries)
        {
            if (! clips && entry.liveSources.empty())
                continue;
            auto& runtime = *entry.runtime;
            const bool started = runtime.transportStarted.exchange (false, std::memory_order_acquire);
            if (started)
                runtime.evaluator.restart();
            // A pan ramps only from the piece this track rendered just before,
            // while it plays on. Any other first piece (a new track, one
            // switched on again, the first after a start) takes its pan at
            // once: ramping from the centre a track is made with, or from
            // where it stood when it last played, would put a hard-left track
            // on the right channel for a piece.
            const auto previousPiece = std::exchange (runtime.lastRenderedPiece, piece);
            const bool continuesPreviousPiece = previousPiece != 0 && previousPiece + 1 == piece && ! started;
            runtime.applyAutomation (entry.automation, position, length, rate);
            runtime.renderBlock (entry, windows, juce::AudioSourceChannelInfo (&trackBuffer, 0, length), position);

            // Sends see the track after its effects and before the pan.
            const float reverbLevel = runtime.reverbSend.load (std::memory_order_relaxed);
            const float delayLevel = runtime.delaySend.load (std::memory_order_relaxed);
            for (int c = 0; c < channels; ++c)
            {
                if (reverbLevel != 0.0f)
                    reverbSendBuffer.addFrom (c, 0, trackBuffer, c, 0, length, reverbLevel);
                if (delayLevel != 0.0f)
                    delaySendBuffer.addFrom (c, 0, trackBuffer, c, 0, length, delayLevel);
            }

            if (channels >= 2)
            {
                float leftGain = 1.0f, rightGain = 1.0f;
                constantPowerPanGains (runtime.pan.load (std::memory_order_relaxed), leftGain, rightGain);
                if (! continuesPreviousPiece)
                {
                    runtime.lastPanLeft = leftGain;
                    runtime.lastPanRight = rightGain;
                }
                if (! trackBuffer.hasBeenCleared())
                {
                    addWithGainRamp (output.getWritePointer (0, offset), trackBuffer.getReadPointer (0),
                                     runtime.lastPanLeft, leftGain, length);
                    addWithGainRamp (output.getWritePointer (1, offset), trackBuffer.getReadPointer (1),
                                     runtime.lastPanRight, rightGain, length);
                }
                runtime.lastPanLeft = leftGain;
                runtime.lastPanRight = rightGain;
            }
            else
            {
                // Mono output: the track's first channel at unity, no pan law.
                output.addFrom (0, offset, trackBuffer, 0, 0, length);
            }
        }

        sendEffects.process (reverbSendBuffer, delaySendBuffer, output, offset, length);
        done += length;
        // The clips' clock: a block without them leaves their read-ahead where it was.
        if (clips)
            renderedSamples.store (renderedSamples.load (std::memory_order_relaxed) + length, std::memory_order_relaxed);
    }
    return true;
}

//==============================================================================
void BusGraph::TrackRuntime::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    info.clearActiveBufferRegion();
    fx.process (*info.buffer, info.startSample, info.numSamples);
}

void BusGraph::TrackRuntime::applyAutomation (const TrackAutomation* automationToApply, int64_t position,
                                              int numSamples, double sampleRateHz) noexcept
{
    AutomatedValues values;
    if (! evaluator.evaluate (automationToApply, position, numSamples, sampleRateHz, values))
        return;  // the parameters keep what the setters wrote

    // After a jump (play, seek, new automation) the effects take the values at
    // once; otherwise they glide. Sends and pan are used as they are: pan
    // ramps across the piece anyway.
    using Id = TrackParameterId;
    const auto change = values.isJump ? ParameterChange::immediate : ParameterChange::glide;
    auto& tone = fx.getTone();
    auto& saturation = fx.getSaturation();
    auto& crusher = fx.getBitCrusher();

    if (values.has (Id::filter))          tone.setFilter (values.get (Id::filter), change);
    if (values.has (Id::toneBass))        tone.setBassDb (values.get (Id::toneBass), change);
    if (values.has (Id::toneMid))         tone.setMidDb (values.get (Id::toneMid), change);
    if (values.has (Id::toneTreble))      tone.setTrebleDb (values.get (Id::toneTreble), change);
    if (values.has (Id::leveler))         fx.getLeveler().setAmount (values.get (Id::leveler), change);
    if (values.has (Id::punch))           fx.getPunch().setTarget (values.get (Id::punch), change);
    if (values.has (Id::saturationDrive)) saturation.setDrive (values.get (Id::saturationDrive), change);
    if (values.has (Id::saturationMix))   saturation.setMix (values.get (Id::saturationMix), change);
    if (values.has (Id::bitCrusherRate))  crusher.setRate (values.get (Id::bitCrusherRate), change);
    if (values.has (Id::bitCrusherBits))  crusher.setBits (values.get (Id::bitCrusherBits), change);
    if (values.has (Id::bitCrusherBoost)) crusher.setBoost (values.get (Id::bitCrusherBoost), change);
    if (values.has (Id::bitCrusherMix))   crusher.setMix (values.get (Id::bitCrusherMix), change);
    if (values.has (Id::level))           fx.setLevelGain (values.get (Id::level), change);
    if (values.has (Id::reverbSend))      reverbSend.store (values.get (Id::reverbSend), std::memory_order_relaxed);
    if (values.has (Id::delaySend))       delaySend.store (values.get (Id::delaySend), std::memory_order_relaxed);
    if (values.has (Id::pan))             pan.store (values.get (Id::pan), std::memory_order_relaxed);
}

void BusGraph::TrackRuntime::renderBlock (const RenderEntry& entry, const BlockWindows& windows,
                                          const juce::AudioSourceChannelInfo& region, int64_t position)
{
    auto& buffer = *region.buffer;
    const int start = region.startSample;
    const int numSamples = region.numSamples;

    region.clearActiveBufferRegion();

    // The first source that sounds writes in place; the others are summed at
    // unity. A source that reports its block silent is passed over.
    bool first = true;
    const auto render = [&] (const RenderSource& renderSource)
    {
        auto* source = renderSource.source;
        auto* reporting = renderSource.reporting;
        if (source == nullptr)
            return;

        if (first)
        {
            if (reporting == nullptr)
                source->getNextAudioBlock (region);
            else if (! reporting->renderUnlessSilent (region))
                return;
            first = false;
            return;
        }

        if (scratch.getNumSamples() < numSamples)
            return;

        const juce::AudioSourceChannelInfo scratchRegion (&scratch, 0, numSamples);
        if (reporting == nullptr)
        {
            scratch.clear (0, numSamples);
            source->getNextAudioBlock (scratchRegion);
        }
        else if (! reporting->renderUnlessSilent (scratchRegion))
        {
            return;
        }
        const int shared = std::min (buffer.getNumChannels(), scratch.getNumChannels());
        for (int c = 0; c < shared; ++c)
            buffer.addFrom (c, start, scratch, c, 0, numSamples);
    };

    const auto& sources = entry.sources;
    const auto bounded = sources.begin() + (std::ptrdiff_t) entry.firstBounded;
    if (windows.clips)
        std::for_each (sources.begin(), bounded, render);

    // Only the sources whose span meets a window: those starting from the
    // longest span before it on, up to its lead. A source that two windows
    // reach is called in the first only.
    for (int w = 0; w < (windows.clips ? windows.count : 0); ++w)
    {
        const auto& window = windows.windows[w];
        const auto earliest = window.soundFrom - entry.longestSpanSamples;
        auto it = std::lower_bound (bounded, sources.end(), earliest,
                                    [] (const RenderSource& s, int64_t from) { return s.span.fromSamples < from; });
        for (; it != sources.end() && it->span.fromSamples < window.leadTo; ++it)
        {
            const auto call = windows.callFor (it->span);
            if (call == SourceCall::skip)
                continue;
            bool reachedBefore = false;
            for (int earlier = 0; earlier < w; ++earlier)
                reachedBefore = reachedBefore || BlockWindows::callFor (it->span, windows.windows[earlier]) != SourceCall::skip;
            if (reachedBefore)
                continue;
            if (call == SourceCall::render)
                render (*it);
            else if (it->reporting != nullptr)
                it->reporting->passUnheard (numSamples);
        }
    }

    // A live source replaces what it is given: the first that sounds writes
    // in place, the others go through the scratch buffer and are summed.
    for (auto* live : entry.liveSources)
    {
        auto& target = first ? buffer : scratch;
        const int targetStart = first ? start : 0;
        if (! first && scratch.getNumSamples() < numSamples)
            continue;
        float* channels[graphChannels] {};
        const int numChannels = std::min (target.getNumChannels(), graphChannels);
        for (int c = 0; c < numChannels; ++c)
            channels[c] = target.getWritePointer (c, targetStart);
        live->renderBlock (channels, numChannels, numSamples, position);
        if (! first)
            for (int c = 0; c < std::min (buffer.getNumChannels(), numChannels); ++c)
                buffer.addFrom (c, start, scratch, c, 0, numSamples);
        first = false;
    }

    if (resetRequested.exchange (false, std::memory_order_acquire))
        beatRepeat.reset();
    beatRepeat.process (buffer, start, numSamples, position, entry.schedule);

    fx.process (buffer, start, numSamples);
    delayLine.process (buffer, start, numSamples);

    if (buffer.getNumChannels() > 0)
    {
        raisePeak (peakL, buffer.getMagnitude (0, start, numSamples));
        raisePeak (peakR, buffer.getMagnitude (buffer.getNumChannels() >= 2 ? 1 : 0, start, numSamples));
    }

    if (deactivateRequested.exchange (false))
        deactivateReady.store (true);
}

} // namespace quorvalen
