#pragma once

#include "library/tempo/KissFft.h"

#include <vector>

namespace quorvalen
{

/** Complex spectral difference onset detector: per hop, how far each rising
    bin moved from where its magnitude and phase trend predicted, summed over
    a Hann-windowed frame. Half-wave rectified: falling bins add nothing, so
    note ends do not look like onsets.
    Thread: one at a time; one detector per analysis. */
class OnsetDetectionFunction
{
public:
    OnsetDetectionFunction (int hopSamples, int frameSamples);

    /** Takes the next hopSamples samples; returns the detection value of the frame
        ending with them (0 or above). */
    double nextSample (const double* hop);

private:
    int hopSamples, frameSamples;
    std::vector<double> frame, window;
    std::vector<double> magnitude, previousMagnitude, phase, previousPhase, phaseBeforePrevious;
    KissFft fft;
};

} // namespace quorvalen
