#pragma once

#include "stems/StemCleanup.h"

namespace quorvalen
{

/** Removes accompaniment bleed from a vocal stem with a soft time-frequency
    mask: each cell keeps V/(V + weight·B) of its amplitude (at least the
    strength's floor), V the vocal power and B the power of `residual`, the
    mixture minus the vocals. In place; the residual is only read. A stem
    shorter than one 2048-point frame, a residual with fewer channels or
    samples, or a sample that is not finite in either leaves the vocals
    unchanged. Every sample is resynthesised under a full overlap of frames,
    so the stem's ends are masked like its middle and never exceed what the
    frames hold. Thread: a worker. */
void debleedVocals (juce::AudioBuffer<float>& vocals, const juce::AudioBuffer<float>& residual, double sampleRateHz,
                    CleanupStrength strength);

/** False as soon as a sample of any channel is NaN or infinite. */
bool isAllFinite (const juce::AudioBuffer<float>& buffer) noexcept;

} // namespace quorvalen
