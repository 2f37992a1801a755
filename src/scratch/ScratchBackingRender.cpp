#include "scratch/ScratchBackingRender.h"

#include "engine/OfflineArrangement.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace quorvalen
{
namespace
{
/** Samples of `ms` at the rate, clamped while still a double: a huge or
    non-finite time must not overflow the integer it becomes. */
juce::int64 samplesOf (double ms, double maxMs, double rateHz) noexcept
{
    const double clamped = std::isfinite (ms) ? std::clamp (ms, 0.0, maxMs) : 0.0;
    return (juce::int64) std::llround (clamped * rateHz / 1000.0);
}

juce::String durationOverCapText()
{
    return "Backing window is longer than " + juce::String (juce::roundToInt (maxScratchBackingMs / 60000.0))
           + " minutes";
}
} // namespace

bool renderScratchBacking (OfflineArrangement& arrangement, double startMs, double durationMs, ScratchBackingRender& out,
                           juce::String& error, const std::function<bool()>& isCancelled)
{
    const double rateHz = std::max (1.0, arrangement.getSampleRateHz());
    if (durationMs > maxScratchBackingMs)
    {
        error = durationOverCapText();
        return false;
    }
    // Ten years of timeline still fits an int64 of samples at any rate a device runs at.
    constexpr double maxStartMs = 10.0 * 365.0 * 24.0 * 3600.0 * 1000.0;
    const auto start = samplesOf (startMs, maxStartMs, rateHz);
    const auto length = samplesOf (durationMs, maxScratchBackingMs, rateHz);
    if (length < 1)
    {
        error = "Backing window duration is zero";
        return false;
    }
    const auto end = start + length;

    const auto cancelled = [&isCancelled] { return isCancelled && isCancelled(); };
    if (cancelled())
    {
        error = "Cancelled";
        return false;
    }

    auto buffer = std::make_shared<juce::AudioBuffer<float>> (2, (int) length);
    buffer->clear();
    const int blockSize = std::min (scratchBackingBlockSamples, arrangement.getBlockSizeSamples());
    juce::AudioBuffer<float> mix (2, blockSize);

    for (juce::int64 position = 0; position < end;)
    {
        const juce::ScopedNoDenormals noDenormals;
        if (cancelled())
        {
            error = "Cancelled";
            return false;
        }
        const int n = (int) std::min<juce::int64> (end - position, blockSize);
        mix.clear();
        // The wait for the clips' audio asks too: a clip whose file stalls
        // must not hold the render past a stop.
        if (! arrangement.renderNextBlock (juce::AudioSourceChannelInfo (&mix, 0, n), cancelled))
        {
            error = "Cancelled";
            return false;
        }
        // A file that went away since the render began leaves a gap as well.
        if (error = arrangement.describeUnreadSource(); error.isNotEmpty())
            return false;

        const auto first = std::max (position, start);
        const auto last = std::min (position + n, end);
        for (int channel = 0; channel < 2 && first < last; ++channel)
            buffer->copyFrom (channel, (int) (first - start), mix, channel, (int) (first - position), (int) (last - first));
        position += n;
    }

    out.buffer = std::move (buffer);
    out.sampleRateHz = rateHz;
    return true;
}

} // namespace quorvalen
