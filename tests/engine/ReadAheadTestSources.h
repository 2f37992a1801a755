#pragma once

// Upstream sources and a driver for testing the read-ahead.
#include "core/ThreadJoins.h"
#include "engine/ReadAheadSource.h"
#include "BlockGate.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <atomic>
#include <functional>
#include <limits>
#include <thread>

namespace quorvalen::test
{

/** What a clip's offset source reads through a pointer its owner replaces. */
struct RampParameters
{
    explicit RampParameters (float gainToUse, std::atomic<int>* destroyedCount = nullptr)
        : gain (gainToUse), destroyed (destroyedCount)
    {
    }
    ~RampParameters()
    {
        if (destroyed != nullptr)
            destroyed->fetch_add (1);
    }

    const float gain;
    std::atomic<int>* const destroyed;
};

/** The sample at file position p is (p + 1) x gain on the left and its
    negation on the right, so every output sample names the position (and the
    channel) it came from, exactly. Each render loads the parameter pointer
    once, passes the gate and the hook, and only then reads the parameters:
    a parameter object freed while a render holds it is a use after free. */
class RampSource final : public juce::PositionableAudioSource
{
public:
    static float valueAt (juce::int64 position, int channel, float gain)
    {
        const auto value = (float) (position + 1) * gain;
        return channel == 0 ? value : -value;
    }

    std::atomic<const RampParameters*> parameters { nullptr };
    BlockGate gate;
    /** Runs inside a render, on the rendering thread; for single-thread tests. */
    std::function<void()> onRender;
    std::atomic<int> renders { 0 };
    juce::int64 totalLength = std::numeric_limits<int>::max();

    void prepareToPlay (int, double) override {}
    void releaseResources() override {}
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        const auto* held = parameters.load (std::memory_order_seq_cst);
        gate.holdIfArmed();
        if (onRender)
            onRender();

        const float gain = held != nullptr ? held->gain : 1.0f;
        for (int c = 0; c < info.buffer->getNumChannels(); ++c)
        {
            auto* samples = info.buffer->getWritePointer (c, info.startSample);
            for (int i = 0; i < info.numSamples; ++i)
                samples[i] = position + i < totalLength ? valueAt (position + i, c, gain) : 0.0f;
        }
        position += info.numSamples;
        renders.fetch_add (1);
    }
    void setNextReadPosition (juce::int64 newPosition) override { position = newPosition; }
    juce::int64 getNextReadPosition() const override { return position; }
    juce::int64 getTotalLength() const override { return totalLength; }
    bool isLooping() const override { return false; }

private:
    juce::int64 position = 0;  // the rendering thread's
};

/** The read-ahead thread, with an end ThreadSanitizer can see. JUCE's
    threads are detached and joined by polling a flag in uninstrumented code,
    so destroying one looks to ThreadSanitizer like a race with the thread's
    last use of its locks; here the thread's last step is a release store the
    stopping thread acquires. */
class ReadAheadTestThread final : public juce::TimeSliceThread
{
public:
    ReadAheadTestThread() : juce::TimeSliceThread ("quorvalen-readahead") {}
    ~ReadAheadTestThread() override { stop(); }

    void start()
    {
        started = true;
        startThread();
    }

    /** Returns once the thread has ended. */
    void stop()
    {
        stopAndJoin (*this, "test");
        if (started)
            while (! finished.load (std::memory_order_acquire))
                std::this_thread::yield();
    }

    void run() override
    {
        juce::TimeSliceThread::run();
        finished.store (true, std::memory_order_release);
    }

private:
    bool started = false;
    std::atomic<bool> finished { false };
};

/** The master clock as a read-ahead sees it: a position and a block count. */
struct TestClock
{
    std::atomic<int64_t> positionSamples { 0 };
    std::atomic<int64_t> blockCount { 0 };
    LoopWindow loop;

    ReadAheadSource::PlayClock get() noexcept { return { &positionSamples, &blockCount, &loop }; }
};

/** Plays the audio thread for a read-ahead. Renders without allocating. */
class BlockPuller
{
public:
    BlockPuller (ReadAheadSource& sourceToPull, TestClock& clockToAdvance, int blockSamples)
        : source (sourceToPull), clock (clockToAdvance), buffer (source.getNumChannels(), blockSamples)
    {
    }

    /** One device block: a new block count, the source, then the clock moves
        on, as the master clock does it. */
    const juce::AudioBuffer<float>& pullBlock()
    {
        clock.blockCount.fetch_add (1);
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, buffer.getNumSamples()));
        clock.positionSamples.fetch_add (buffer.getNumSamples());
        return buffer;
    }

    /** One device block as the graph renders it: false when the source
        reported it silent and left the buffer as it was. */
    bool pullBlockUnlessSilent()
    {
        clock.blockCount.fetch_add (1);
        const bool rendered = source.renderUnlessSilent (juce::AudioSourceChannelInfo (&buffer, 0, buffer.getNumSamples()));
        clock.positionSamples.fetch_add (buffer.getNumSamples());
        return rendered;
    }

    const juce::AudioBuffer<float>& getBuffer() const noexcept { return buffer; }
    void fillBuffer (float value)
    {
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), value, buffer.getNumSamples());
    }

    /** A later piece of the current block (the graph splits automated blocks). */
    const juce::AudioBuffer<float>& pullPiece()
    {
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, buffer.getNumSamples()));
        return buffer;
    }

    int getBlockSamples() const noexcept { return buffer.getNumSamples(); }

private:
    ReadAheadSource& source;
    TestClock& clock;
    juce::AudioBuffer<float> buffer;
};

} // namespace quorvalen::test
