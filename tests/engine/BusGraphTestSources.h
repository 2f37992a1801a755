#pragma once

// Clip sources, a live source and an insert chain for driving a bus graph in tests.
#include "engine/InsertChain.h"
#include "engine/LiveTrackSource.h"
#include "engine/SilenceReportingSource.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

namespace quorvalen::test
{

/** A live source playing a sine from a table in memory at the timeline
    position it is handed (440 Hz left, 660 Hz right, so a swapped or bled
    channel shows): the same stretch of the timeline sounds the same on any
    graph. The table is built on prepare; a block only reads it. */
class MemorySine final : public LiveTrackSource
{
public:
    explicit MemorySine (float amplitudeToUse = 0.4f) : amplitude (amplitudeToUse) {}

    /** The sample at a timeline position: what a clip source built from it
        plays (a second of table, whole periods of both tones, repeated). */
    static float valueAt (int64_t position, int channel, double rateHz, float amplitude)
    {
        const auto length = (int64_t) rateHz;
        const auto index = ((position % length) + length) % length;
        const double frequencyHz = channel == 0 ? 440.0 : 660.0;
        return amplitude * (float) std::sin (juce::MathConstants<double>::twoPi * frequencyHz * (double) index / rateHz);
    }

    // Thread: message.
    void prepareToPlay (int, double sampleRateHz) override
    {
        const int length = (int) sampleRateHz;
        table.setSize (2, length);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < length; ++i)
                table.setSample (c, i, valueAt (i, c, sampleRateHz, amplitude));
        ++prepareCount;
    }
    void releaseResources() override { ++releaseCount; }

    // Thread: audio.
    void renderBlock (float* const* channels, int numChannels, int numSamples, int64_t position) noexcept override
    {
        const int64_t length = table.getNumSamples();
        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < numSamples; ++i)
                channels[c][i] = length == 0 ? 0.0f
                                             : table.getSample (std::min (c, 1), (int) ((((position + i) % length) + length) % length));
        ++blocksRendered;
    }

    const float amplitude;
    std::atomic<int> prepareCount { 0 }, releaseCount { 0 }, blocksRendered { 0 };

private:
    juce::AudioBuffer<float> table;
};

/** A clip source generating sample values from its own read position, so
    every call continues where the last one ended. Renders without allocating. */
class TestSource final : public juce::PositionableAudioSource
{
public:
    using Generator = std::function<float (int64_t position, int channel)>;

    explicit TestSource (Generator generatorToUse) : generator (std::move (generatorToUse)) {}

    static Generator constant (float left, float right)
    {
        return [=] (int64_t, int channel) { return channel == 0 ? left : right; };
    }
    static Generator impulse (int64_t at, float left, float right)
    {
        return [=] (int64_t position, int channel) { return position == at ? (channel == 0 ? left : right) : 0.0f; };
    }
    static Generator impulses (std::vector<int64_t> at, float value)
    {
        return [=] (int64_t position, int) {
            return std::find (at.begin(), at.end(), position) != at.end() ? value : 0.0f;
        };
    }
    static Generator sine (double frequencyHz, float amplitude, double rateHz)
    {
        return [=] (int64_t position, int channel) {
            const auto phase = juce::MathConstants<double>::twoPi * frequencyHz * (double) position / rateHz;
            return amplitude * (float) std::sin (phase + channel * 0.5);
        };
    }

    // Thread: message (the graph's structure calls).
    void prepareToPlay (int, double) override
    {
        if (throwOnPrepare)
            throw std::runtime_error ("prepare failed");
        ++prepareCount;
    }
    void releaseResources() override { ++releaseCount; }

    // Thread: audio.
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        for (int c = 0; c < info.buffer->getNumChannels(); ++c)
        {
            auto* samples = info.buffer->getWritePointer (c, info.startSample);
            for (int i = 0; i < info.numSamples; ++i)
                samples[i] = generator (position + i, c);
        }
        position += info.numSamples;
        if (pieces < (int) pieceLengthsRecorded.size())
            pieceLengthsRecorded[(size_t) pieces++] = info.numSamples;
    }

    void setNextReadPosition (juce::int64 newPosition) override { position = newPosition; }
    juce::int64 getNextReadPosition() const override { return position; }
    juce::int64 getTotalLength() const override { return std::numeric_limits<int>::max(); }
    bool isLooping() const override { return false; }

    /** The lengths of the first 64 blocks rendered. */
    std::vector<int> pieceLengths() const
    {
        return { pieceLengthsRecorded.begin(), pieceLengthsRecorded.begin() + pieces };
    }

    int prepareCount = 0;
    int releaseCount = 0;
    bool throwOnPrepare = false;

private:
    Generator generator;
    juce::int64 position = 0;
    std::array<int, 64> pieceLengthsRecorded {};
    int pieces = 0;
};

/** A plugin chain stand-in that reports a latency and really delays its audio
    by it (up to maxDelaySamples), then applies a gain. */
class DelayingChain final : public InsertChain
{
public:
    static constexpr int maxDelaySamples = 4096;

    DelayingChain (int latencySamplesToReport, float gainToApply)
        : ring (2, maxDelaySamples + 1)
    {
        ring.clear();
        latencySamples.store (latencySamplesToReport);
        gain.store (gainToApply);
    }

    // Thread: audio.
    void process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) override
    {
        const int length = ring.getNumSamples();
        const int delay = juce::jlimit (0, maxDelaySamples, latencySamples.load (std::memory_order_relaxed));
        const float g = gain.load (std::memory_order_relaxed);
        for (int c = 0; c < std::min (2, buffer.getNumChannels()); ++c)
        {
            auto* samples = buffer.getWritePointer (c, startSample);
            auto* history = ring.getWritePointer (c);
            for (int i = 0, w = writePosition; i < numSamples; ++i, w = (w + 1) % length)
            {
                history[w] = samples[i];
                samples[i] = g * history[(w - delay + length) % length];
            }
        }
        writePosition = (writePosition + numSamples) % length;
    }

    ~DelayingChain() override
    {
        if (onDestroyed)
            onDestroyed();
    }

    void resetBypassRamps() override {}

    // Thread: message.
    void prepare (double, int) override { ++prepareCount; }
    void releaseResources() override {}
    void setPlayHead (juce::AudioPlayHead* newPlayHead) override { playHead = newPlayHead; }
    void publish() override { if (onPublish) onPublish(); }
    void freeRetired() override { if (onFreeRetired) onFreeRetired(); }
    int getTotalLatencySamples() const override { return latencySamples.load (std::memory_order_relaxed); }

    std::atomic<int> latencySamples { 0 };
    std::atomic<float> gain { 1.0f };
    juce::AudioPlayHead* playHead = nullptr;
    int prepareCount = 0;
    std::function<void()> onPublish, onFreeRetired, onDestroyed;

private:
    juce::AudioBuffer<float> ring;
    int writePosition = 0;
};

/** A clip source that sounds only within a span of the timeline and counts
    how the graph calls it: rendered (a constant, so a missing source shows
    in the mix) or passed unheard. */
class SpanSource final : public juce::PositionableAudioSource,
                         public SilenceReportingSource
{
public:
    SpanSource (SoundingSpan spanToReport, float valueToPlay) : span (spanToReport), value (valueToPlay) {}

    // Thread: message.
    void prepareToPlay (int, double) override {}
    void releaseResources() override {}
    SoundingSpan getSoundingSpan() const override { return span; }

    // Thread: audio.
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        for (int c = 0; c < info.buffer->getNumChannels(); ++c)
            juce::FloatVectorOperations::fill (info.buffer->getWritePointer (c, info.startSample), value, info.numSamples);
        position += info.numSamples;
    }
    bool renderUnlessSilent (const juce::AudioSourceChannelInfo& info) override
    {
        ++rendered;
        getNextAudioBlock (info);
        return true;
    }
    void passUnheard (int numSamples) noexcept override
    {
        ++passedUnheard;
        position += numSamples;
    }

    void setNextReadPosition (juce::int64 newPosition) override { position = newPosition; }
    juce::int64 getNextReadPosition() const override { return position; }
    juce::int64 getTotalLength() const override { return std::numeric_limits<int>::max(); }
    bool isLooping() const override { return false; }

    SoundingSpan span;
    const float value;
    std::atomic<int> rendered { 0 }, passedUnheard { 0 };

private:
    juce::int64 position = 0;
};

} // namespace quorvalen::test
