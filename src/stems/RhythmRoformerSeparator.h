#pragma once

#include "stems/RoformerSessionCache.h"
#include "stems/RoformerStft.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace quorvalen
{

/** The drums and bass the rhythm model gives, each 2 × the input's length. */
struct BsRoformerRhythmStems
{
    juce::AudioBuffer<float> drums;
    juce::AudioBuffer<float> bass;
};

/** The BS-RoFormer rhythm engine: 8 s chunks of the stereo 44.1 kHz input
    (not normalised) as real and imaginary spectrum planes, two inputs
    [1, 2, 1025, 801]; the model returns four stems' planes, two outputs
    [1, 4, 2, 1025, 801], of which stem 0 is drums and stem 1 bass; both are
    turned back into audio and joined by Hann-weighted overlap-add. Owned by
    the separator for the process. Thread: the stem job's, or the rhythm task
    while the job waits for it; one call at a time. */
class RhythmRoformerSeparator
{
public:
    explicit RhythmRoformerSeparator (RoformerGpuProviderAppend appendGpuProvider);

    /** Drums and bass of an input of at least one sample (a mono input feeds
        both channels). Throws StemSeparationError (cancelled or model),
        OrtError, std::bad_alloc. */
    BsRoformerRhythmStems separate (const juce::String& modelPath, const juce::AudioBuffer<float>& input, bool useGpu,
                                    double overlap, const RoformerCallbacks& callbacks, const juce::String& jobId);

private:
    RoformerSessionCache cache;
    RhythmRoformerStft stft;
};

/** Two empty buffers for an empty input (nothing else happens), otherwise
    the engine's separate. */
BsRoformerRhythmStems separateRhythm (RhythmRoformerSeparator& engine, const juce::String& modelPath,
                                      const juce::AudioBuffer<float>& input, bool useGpu, double overlap,
                                      const RoformerCallbacks& callbacks, const juce::String& jobId);

} // namespace quorvalen
