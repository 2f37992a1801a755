#include "core/OneShotResample.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>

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

MonoResampleStream::MonoResampleStream (double outputOverInput) : ratio (outputOverInput)
{
    state = src_new (SRC_SINC_BEST_QUALITY, 1, &initError);
}

MonoResampleStream::~MonoResampleStream()
{
    if (state != nullptr)
        src_delete (static_cast<SRC_STATE*> (state));
}

int MonoResampleStream::push (const float* input, long frames, std::vector<float>& output)
{
    return run (input, frames, false, output);
}

int MonoResampleStream::finish (std::vector<float>& output)
{
    // libsamplerate ignores the end of input when the input pointer is null.
    static constexpr float noFrames[1] = { 0.0f };
    return run (noFrames, 0, true, output);
}

int MonoResampleStream::run (const float* input, long frames, bool endOfInput, std::vector<float>& output)
{
    if (state == nullptr)
        return initError;  // src_new sets it whenever it makes no converter
    constexpr long marginFrames = 64;
    for (;;)
    {
        const auto capacity = (long) std::ceil (ratio * (double) std::max (frames, 1L)) + marginFrames;
        if (converted.size() < (size_t) capacity)
            converted.resize ((size_t) capacity);

        SRC_DATA data {};
        data.data_in = input;
        data.input_frames = frames;
        data.data_out = converted.data();
        data.output_frames = capacity;
        data.end_of_input = endOfInput ? 1 : 0;
        data.src_ratio = ratio;
        if (const auto error = src_process (static_cast<SRC_STATE*> (state), &data); error != 0)
            return error;
        output.insert (output.end(), converted.data(), converted.data() + data.output_frames_gen);
        // Only what the converter took is consumed: the rest is offered again.
        input += data.input_frames_used;
        frames -= data.input_frames_used;
        const bool stalled = data.input_frames_used == 0 && data.output_frames_gen == 0;
        if (endOfInput ? data.output_frames_gen == 0 : (frames <= 0 || stalled))
            return 0;
    }
}

const char* resampleErrorText (int error)
{
    return src_strerror (error);
}

} // namespace quorvalen
