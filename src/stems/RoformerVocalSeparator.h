#pragma once

#include "stems/RoformerSessionCache.h"
#include "stems/RoformerStft.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace quorvalen
{

/** The Mel-Band RoFormer vocal engine: 11 s chunks of the stereo 44.1 kHz
    mixture (peak-normalised to 0.9), each turned into its spectrum, given to
    the model (one input, one output, both [1, 2050, 1101, 2]), multiplied by
    the complex mask it returns, turned back into audio and joined by
    Hamming-weighted overlap-add. Owned by the separator for the process.
    Thread: the stem job's; one call at a time. */
class RoformerVocalSeparator
{
public:
    explicit RoformerVocalSeparator (RoformerGpuProviderAppend appendGpuProvider);

    /** The vocals, 2 channels × the mixture's length, at its scale. A mono
        mixture feeds both channels; channels past the second are ignored; an
        empty one gives an empty 2-channel result without touching the model
        or any callback. Throws StemSeparationError (cancelled or model),
        OrtError, std::bad_alloc. */
    juce::AudioBuffer<float> separate (const juce::String& modelPath, const juce::AudioBuffer<float>& mixture, bool useGpu,
                                       double overlap, const RoformerCallbacks& callbacks, const juce::String& jobId);

private:
    RoformerSessionCache cache;
    RoformerVocalStft stft;
};

} // namespace quorvalen
