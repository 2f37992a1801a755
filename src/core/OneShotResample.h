#pragma once

#include <functional>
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
/** The same into `outputFrames` places the caller owns. */
OneShotResampleResult resampleOnce (const float* input, long inputFrames, double ratio, float* output, long outputFrames);

/** libsamplerate's sinc converters, by what their callers need. */
enum class ResampleConverter { mediumSinc, bestSinc };

/** What one call of a ResampleStream came to. */
struct ResampleStep
{
    int error = 0;             // libsamplerate's error code, 0 when it converted
    bool sinkRefused = false;  // the sink said stop
    bool succeeded() const noexcept { return error == 0 && ! sinkRefused; }
};

/** Interleaved frames converted as they arrive, each piece of output handed
    to a sink as soon as the converter gives it. It reads exactly the frames
    it is given: what the converter did not take is offered again, never
    read past. Thread: one at a time. */
class ResampleStream
{
public:
    /** Receives converted interleaved frames; false stops the conversion. */
    using Sink = std::function<bool (const float* interleaved, long frames)>;

    /** ratio is output rate over input rate. Each pass has room for the
        frames offered times the ratio, plus `marginFrames`. */
    ResampleStream (int channels, ResampleConverter converter, double ratio, long marginFrames);
    ~ResampleStream();
    ResampleStream (const ResampleStream&) = delete;
    ResampleStream& operator= (const ResampleStream&) = delete;

    /** 0 when the converter was made, else libsamplerate's error code. */
    int getInitError() const noexcept { return initError; }

    /** Converts the frames; the converter's init error when it was not made. */
    ResampleStep push (const float* interleaved, long frames, const Sink& sink);
    /** Ends the input, handing out what the converter still holds. */
    ResampleStep finish (const Sink& sink);

private:
    ResampleStep run (const float* interleaved, long frames, bool endOfInput, const Sink& sink);

    const int channels;
    const double ratio;
    const long marginFrames;
    void* state = nullptr;
    int initError = 0;
    std::vector<float> converted;
};

/** A mono signal converted as it arrives, with the converter resampleOnce
    uses (so the same signal comes out, give or take rounding), for a
    signal too long to hold at its own rate: what is kept follows the
    output rate. Thread: one at a time. */
class MonoResampleStream
{
public:
    /** ratio is output rate over input rate. */
    explicit MonoResampleStream (double ratio);
    ~MonoResampleStream();
    MonoResampleStream (const MonoResampleStream&) = delete;
    MonoResampleStream& operator= (const MonoResampleStream&) = delete;

    /** Converts the frames, appending what comes out to `output`; 0 or
        libsamplerate's error code (also when the converter could not be made). */
    int push (const float* input, long frames, std::vector<float>& output);
    /** Ends the input, appending what the converter still holds. */
    int finish (std::vector<float>& output);

private:
    ResampleStream stream;
};

/** libsamplerate's text for an error code. */
const char* resampleErrorText (int error);

} // namespace quorvalen
