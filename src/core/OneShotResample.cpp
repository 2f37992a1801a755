#include "core/OneShotResample.h"

#include <samplerate.h>

namespace quorvalen
{

OneShotResampleResult resampleOnce (const float* input, long inputFrames, double ratio, std::vector<float>& output)
{
    SRC_DATA data {};
    data.data_in = input;
    data.input_frames = inputFrames;
    data.data_out = output.data();
    data.output_frames = (long) output.size();
    data.src_ratio = ratio;

    OneShotResampleResult result;
    result.error = src_simple (&data, SRC_SINC_BEST_QUALITY, 1);
    result.framesGenerated = result.error == 0 ? data.output_frames_gen : 0;
    return result;
}

const char* resampleErrorText (int error)
{
    return src_strerror (error);
}

} // namespace quorvalen
