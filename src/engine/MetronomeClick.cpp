/*
 * Synthesises one click sample ahead of time, then mixes it into each block at beat positions
 * worked out from the absolute sample position alone, so no state carries between blocks.
 */
#include "engine/MetronomeClick.h"

#include <cmath>

namespace quorvalen
{

void MetronomeClick::build (double sampleRateHz)
{
    // The negated comparison also catches NaN.
    if (! (sampleRateHz > 0.0))
    {
        click.clear();
        return;
    }

    const auto lengthSamples = static_cast<int> (sampleRateHz * clickSeconds);
    // At least one (silent) sample, so an empty click only ever means an unusable rate.
    click.assign ((size_t) juce::jmax (lengthSamples, 1), 0.0f);

    for (int k = 0; k < lengthSamples; ++k)
    {
        const double t = k / sampleRateHz;
        click[(size_t) k] = (float) (clickLevel * std::exp (-t / decaySeconds)
                                     * std::sin (juce::MathConstants<double>::twoPi * clickFrequencyHz * t));
    }
}

void MetronomeClick::render (juce::AudioBuffer<float>& buffer, int startSample, int numSamples, int64_t positionSamples,
                             double sampleRateHz) const noexcept
{
    const double beatsPerMinute = getBpm();
    if (! isEnabled() || ! (beatsPerMinute > 0.0) || ! (sampleRateHz > 0.0) || numSamples < 1 || click.empty())
        return;

    const double beatSamples = sampleRateHz * 60.0 / beatsPerMinute;
    if (beatSamples < 1.0)
        return;

    const auto clickLength = static_cast<int64_t> (click.size());
    const auto blockEnd = positionSamples + numSamples;
    // Reaches back one click length to catch a tail from an earlier block. At 48000 Hz and 120
    // bpm, a block of 512 at 24500 gives beats 0 to 1; beat 0 ended at 1680 and adds nothing, beat
    // 1 resumes at click[500].
    const auto first = juce::jmax<int64_t> (0, (int64_t) std::floor ((double) (positionSamples - clickLength + 1) / beatSamples));
    const auto last = (int64_t) std::floor ((double) (blockEnd - 1) / beatSamples);

    for (auto beat = first; beat <= last; ++beat)
    {
        // Rounded from the beat's index, so fractional beat lengths never accumulate drift.
        const auto beatStart = (int64_t) std::llround ((double) beat * beatSamples);
        const auto from = juce::jmax (positionSamples, beatStart);
        const auto to = juce::jmin (blockEnd, beatStart + clickLength);

        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        {
            auto* samples = buffer.getWritePointer (channel, startSample);
            for (auto k = from; k < to; ++k)
                samples[k - positionSamples] += click[(size_t) (k - beatStart)];
        }
    }
}

} // namespace quorvalen
