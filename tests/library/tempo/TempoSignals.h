#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace quorvalen::test
{

/** Click-track pieces for the tempo tests: a short decaying noise burst, bright
    enough for the onset detector in every band the analysis weights. The noise
    comes from a fixed linear congruential generator, so every run hears the
    same clicks. */
class ClickNoise
{
public:
    explicit ClickNoise (std::uint32_t seed) : state (seed) {}

    /** Uniform in -1 .. 1. */
    float next() noexcept
    {
        state = state * 1664525u + 1013904223u;
        return (float) ((double) (state >> 8) / (double) (1u << 23) - 1.0);
    }

private:
    std::uint32_t state;
};

/** Adds a click starting at sample `at`: noise under an exponential decay of
    decaySamples, at peak amplitude gain. */
inline void addClick (std::vector<float>& x, long at, float gain, double decaySamples, ClickNoise& noise)
{
    const auto length = (long) (decaySamples * 6.0);
    for (long i = 0; i < length && at + i < (long) x.size(); ++i)
        if (at + i >= 0)
            x[(size_t) (at + i)] += gain * (float) std::exp (-(double) i / decaySamples) * noise.next();
}

/** A click every beat at this tempo from firstBeatSec to the end. */
inline std::vector<float> clickTrack (double bpm, double seconds, double rateHz, double firstBeatSec = 0.1, std::uint32_t seed = 1)
{
    std::vector<float> x ((size_t) (seconds * rateHz), 0.0f);
    ClickNoise noise (seed);
    for (double t = firstBeatSec; t < seconds; t += 60.0 / bpm)
        addClick (x, (long) std::lround (t * rateHz), 0.8f, rateHz * 0.004, noise);
    return x;
}

} // namespace quorvalen::test
