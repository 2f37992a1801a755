#pragma once

#include "stems/StemCleanup.h"

#include <functional>

namespace quorvalen
{

/** Removes late room reverberation from a vocal stem: the power of the late
    tail in each bin is predicted from the stem's own smoothed power a few
    frames earlier, decayed as a room of the strength's T60 would, and each
    cell between 120 Hz and 12 kHz is attenuated by the share that prediction
    explains; broadband onsets pass untouched. In place. Progress (0 … 1,
    every 96 frames and at the end) may throw, which ends the call with the
    stem unchanged: the stem is only written at the very end, and not at all
    when any result is not finite. A stem shorter than 2048 samples, without
    channels, at a rate ≤ 0 or with a non-finite sample is left as it was,
    with no progress reported. Thread: a worker. */
void dereverbVocals (juce::AudioBuffer<float>& vocals, double sampleRateHz, CleanupStrength strength,
                     const std::function<void (double)>& progress);

} // namespace quorvalen
