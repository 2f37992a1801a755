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
    int run (const float* input, long frames, bool endOfInput, std::vector<float>& output);

    const double ratio;
    void* state = nullptr;
    int initError = 0;
    std::vector<float> converted;
};

/** libsamplerate's text for an error code. */
const char* resampleErrorText (int error);

} // namespace quorvalen
