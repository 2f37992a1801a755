#pragma once

#include <vector>

namespace quorvalen
{

/** What one whole-signal conversion gave: libsamplerate's error code (0 when it
    worked) and how many of the output places it filled. */
struct OneShotResampleResult
{
    int error = 0;
    long framesGenerated = 0;
};

/** Converts a whole mono signal in one call of libsamplerate's src_simple with its
    best sinc converter, writing at most output.size() frames into output (places
    it does not fill keep their values). ratio is output rate over input rate.
    Thread: any; keeps no state. */
OneShotResampleResult resampleOnce (const float* input, long inputFrames, double ratio, std::vector<float>& output);

/** libsamplerate's text for an error code. */
const char* resampleErrorText (int error);

} // namespace quorvalen
