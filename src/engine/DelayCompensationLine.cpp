/*
 * Writes incoming audio into a circular buffer and replaces it in place with samples read from a
 * tap behind the write position. prepare sizes the ring and must run first, since process leaves
 * the buffer untouched until then. Each process call picks up a pending reset and then the
 * requested delay, and the position and crossfade state carry over to the next call.
 */
#include "DelayCompensationLine.h"

namespace quorvalen
{
void DelayCompensationLine::prepare (int numChannels, int maximumDelaySamples, int blockSamples)
{
    channels = juce::jlimit (1, 2, numChannels);
    maximumDelay = juce::jmax (0, maximumDelaySamples);
    crossfadeLength = juce::jmax (1, blockSamples);
    // With a maximum delay of 100 and blocks of 64 the ring holds 165 samples, so the farthest tap
    // never wraps onto the sample just written.
    length = maximumDelay + crossfadeLength + 1;
    ring.setSize (channels, length, false, false, true);
    reset();
}

int DelayCompensationLine::clampedRequest() const noexcept
{
    return juce::jlimit (0, maximumDelay, requestedDelay.load (std::memory_order_relaxed));
}

void DelayCompensationLine::reset() noexcept
{
    ring.clear();
    writePosition = 0;
    crossfadeRemaining = 0;
    currentDelay = nextDelay = clampedRequest();
}

void DelayCompensationLine::process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept
{
    if (length <= 1 || numSamples <= 0)
        return;

    if (resetRequested.exchange (false, std::memory_order_relaxed))
        reset();

    const int delay = clampedRequest();
    // A request that arrives during a crossfade waits: the running fade finishes, and a later
    // block compares again.
    if (crossfadeRemaining == 0 && delay != currentDelay)
    {
        nextDelay = delay;
        crossfadeRemaining = crossfadeLength;
    }

    const int numChannels = juce::jmin (channels, buffer.getNumChannels());

    if (crossfadeRemaining == 0 && currentDelay == 0)
    {
        for (int c = 0; c < numChannels; ++c)
        {
            const float* source = buffer.getReadPointer (c, startSample);
            float* destination = ring.getWritePointer (c);
            // A block that crosses the ring's end is copied in runs, each after the first starting
            // at index 0.
            for (int done = 0, w = writePosition; done < numSamples;)
            {
                const int run = juce::jmin (numSamples - done, length - w);
                juce::FloatVectorOperations::copy (destination + w, source + done, run);
                done += run;
                w = 0;
            }
        }

        writePosition = (int) (((juce::int64) writePosition + numSamples) % length);
        return;
    }

    int w = writePosition;
    int remaining = crossfadeRemaining;
    int delayAfter = currentDelay;

    for (int c = 0; c < numChannels; ++c)
    {
        float* samples = buffer.getWritePointer (c, startSample);
        float* history = ring.getWritePointer (c);
        // Every channel starts from the same saved state; the members change only after the loop.
        w = writePosition;
        remaining = crossfadeRemaining;
        // The tap switches to the new delay as soon as the crossfade ends, even
        // when that happens inside a block shorter than the prepared one.
        int tapDelay = currentDelay;

        for (int i = 0; i < numSamples; ++i)
        {
            history[w] = samples[i];
            // The sample is stored before the read, so a delay of 0 returns it. Adding length
            // keeps the index from going negative: w 2, delay 5, length 165 gives 162.
            float y = history[(w - tapDelay + length) % length];

            if (remaining > 0)
            {
                --remaining;
                // For a crossfade of 4 samples the weights are 0.25, 0.5, 0.75 and 1, so the last
                // one is already wholly the new tap.
                const float toNext = 1.0f - (float) remaining / (float) crossfadeLength;
                y += (history[(w - nextDelay + length) % length] - y) * toNext;
                if (remaining == 0)
                    tapDelay = nextDelay;
            }

            samples[i] = y;
            w = w + 1 == length ? 0 : w + 1;
        }

        delayAfter = tapDelay;
    }

    writePosition = w;
    crossfadeRemaining = remaining;
    currentDelay = delayAfter;
}

} // namespace quorvalen
