/*
 * Converts audio between sample rates with libsamplerate, either a whole mono signal in one call
 * or a stream piece by piece. Both push and finish of a stream go through run, which offers input,
 * hands each piece of output to the sink and repeats until the converter is done. The mono stream
 * is the same loop with a sink that appends to a vector. Errors come back as libsamplerate's
 * codes.
 */
#include "core/OneShotResample.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>

namespace quorvalen
{

OneShotResampleResult resampleOnce (const float* input, long inputFrames, double ratio, std::vector<float>& output)
{
    return resampleOnce (input, inputFrames, ratio, output.data(), (long) output.size());
}

OneShotResampleResult resampleOnce (const float* input, long inputFrames, double ratio, float* output, long outputFrames)
{
    SRC_DATA data {};
    data.data_in = input;
    data.input_frames = inputFrames;
    data.data_out = output;
    data.output_frames = outputFrames;
    data.src_ratio = ratio;

    OneShotResampleResult result;
    result.error = src_simple (&data, SRC_SINC_BEST_QUALITY, 1);
    // After an error the count is reported as 0, whatever the library left in its field.
    result.framesGenerated = result.error == 0 ? data.output_frames_gen : 0;
    return result;
}

ResampleStream::ResampleStream (int channelCount, ResampleConverter converter, double outputOverInput, long margin)
    : channels (channelCount), ratio (outputOverInput), marginFrames (margin)
{
    state = src_new (converter == ResampleConverter::bestSinc ? SRC_SINC_BEST_QUALITY : SRC_SINC_MEDIUM_QUALITY, channels, &initError);
}

ResampleStream::~ResampleStream()
{
    if (state != nullptr)
        src_delete (static_cast<SRC_STATE*> (state));
}

ResampleStep ResampleStream::push (const float* interleaved, long frames, const Sink& sink)
{
    return run (interleaved, frames, false, sink);
}

ResampleStep ResampleStream::finish (const Sink& sink)
{
    // libsamplerate ignores the end of input when the input pointer is null;
    // with no frames offered it reads nothing through it.
    static constexpr float noFrames[1] = { 0.0f };
    return run (noFrames, 0, true, sink);
}

ResampleStep ResampleStream::run (const float* interleaved, long frames, bool endOfInput, const Sink& sink)
{
    if (state == nullptr)
        return { initError, false };  // src_new sets it whenever it makes no converter
    for (;;)
    {
        // Room for one pass, in frames: 512 frames at ratio 2 with a margin of 64 give 1024 + 64 =
        // 1088. When finishing, no frames are offered but one is counted, so the same stream gets
        // 2 + 64 = 66 a pass and drains over several passes.
        const auto capacity = (long) std::ceil (ratio * (double) std::max (frames, 1L)) + marginFrames;
        // Counted in samples, so frames times channels. The buffer only grows and is kept between
        // calls, which spares an allocation per push.
        if (converted.size() < (size_t) (capacity * channels))
            converted.resize ((size_t) (capacity * channels));

        SRC_DATA data {};
        data.data_in = interleaved;
        data.input_frames = frames;
        data.data_out = converted.data();
        data.output_frames = capacity;
        data.end_of_input = endOfInput ? 1 : 0;
        data.src_ratio = ratio;
        if (const auto error = src_process (static_cast<SRC_STATE*> (state), &data); error != 0)
            return { error, false };
        // A refusal ends the call at once: input of this push that was not yet taken is not
        // offered again.
        if (data.output_frames_gen > 0 && ! sink (converted.data(), data.output_frames_gen))
            return { 0, true };
        // Only what the converter took is consumed: the rest is offered again, never read past.
        interleaved += data.input_frames_used * channels;
        frames -= data.input_frames_used;
        const bool stalled = data.input_frames_used == 0 && data.output_frames_gen == 0;
        // At the end of input the converter may hold more than one pass has room for, so only a
        // pass that gives nothing ends the loop. Before that, the loop ends when all frames are
        // taken, or when a pass neither took nor gave anything, since repeating it would never
        // finish.
        if (endOfInput ? data.output_frames_gen == 0 : (frames <= 0 || stalled))
            return {};
    }
}

namespace
{
constexpr long monoMarginFrames = 64;

ResampleStream::Sink appendingTo (std::vector<float>& output)
{
    // Holds the vector by reference, so the sink must not outlive it; here each sink lasts for a
    // single push or finish.
    return [&output] (const float* frames, long count)
    {
        output.insert (output.end(), frames, frames + count);
        return true;
    };
}
} // namespace

MonoResampleStream::MonoResampleStream (double outputOverInput)
    : stream (1, ResampleConverter::bestSinc, outputOverInput, monoMarginFrames)
{
}

MonoResampleStream::~MonoResampleStream() = default;

int MonoResampleStream::push (const float* input, long frames, std::vector<float>& output)
{
    return stream.push (input, frames, appendingTo (output)).error;
}

int MonoResampleStream::finish (std::vector<float>& output)
{
    return stream.finish (appendingTo (output)).error;
}

const char* resampleErrorText (int error)
{
    return src_strerror (error);
}

} // namespace quorvalen
