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

/** A drum pattern: kick on beats 1 and 3, snare on 2 and 4, a hat on every
    eighth. swing (0 .. 1/3 of a beat) delays the off-beat hats, as a shuffle does. */
inline std::vector<float> drumPattern (double bpm, double seconds, double rateHz, double firstBeatSec, double swing, std::uint32_t seed)
{
    constexpr double twoPi = 6.283185307179586;
    std::vector<float> x ((size_t) (seconds * rateHz), 0.0f);
    ClickNoise noise (seed);
    const auto beatSec = 60.0 / bpm;
    int beat = 0;
    for (double t = firstBeatSec; t < seconds; t += beatSec, ++beat)
    {
        const auto at = (long) std::lround (t * rateHz);
        if (beat % 2 == 0)
        {
            // Kick: a sine falling from 110 to 50 Hz under a 60 ms decay.
            double phase = 0.0;
            for (long i = 0; i < (long) (0.25 * rateHz) && at + i < (long) x.size(); ++i)
            {
                const auto frequency = 50.0 + 60.0 * std::exp (-(double) i / (0.03 * rateHz));
                phase += twoPi * frequency / rateHz;
                x[(size_t) (at + i)] += (float) (0.9 * std::exp (-(double) i / (0.06 * rateHz)) * std::sin (phase));
            }
        }
        else
        {
            // Snare: noise and a 190 Hz body under a 40 ms decay.
            for (long i = 0; i < (long) (0.2 * rateHz) && at + i < (long) x.size(); ++i)
            {
                const auto envelope = std::exp (-(double) i / (0.04 * rateHz));
                x[(size_t) (at + i)] += (float) (envelope * (0.5 * noise.next() + 0.3 * std::sin (twoPi * 190.0 * i / rateHz)));
            }
        }
        addClick (x, at, 0.25f, rateHz * 0.008, noise);
        addClick (x, (long) std::lround ((t + beatSec * (0.5 + swing)) * rateHz), 0.2f, rateHz * 0.008, noise);
    }
    return x;
}

/** Adds white noise of this rms. */
inline void addNoise (std::vector<float>& x, float rms, std::uint32_t seed)
{
    ClickNoise noise (seed);
    const auto scale = rms * 1.7320508f;  // a uniform -1 .. 1 has an rms of 1 / sqrt (3)
    for (auto& v : x)
        v += scale * noise.next();
}

/** A room: four parallel feedback combs and two all-passes (a Schroeder reverb),
    mixed wet with the dry signal; decaySec is the time to fall by 60 dB. */
inline std::vector<float> addReverb (const std::vector<float>& dry, double rateHz, double decaySec, float wet)
{
    const double combMs[] = { 29.7, 37.1, 41.1, 43.7 };
    std::vector<float> sum (dry.size(), 0.0f);
    for (const auto delayMs : combMs)
    {
        const auto delay = (size_t) (delayMs * rateHz / 1000.0);
        const auto feedback = (float) std::pow (10.0, -3.0 * delayMs / 1000.0 / decaySec);
        std::vector<float> line (dry.size(), 0.0f);
        for (size_t i = 0; i < dry.size(); ++i)
        {
            line[i] = dry[i] + (i >= delay ? feedback * line[i - delay] : 0.0f);
            sum[i] += 0.25f * line[i];
        }
    }
    for (const auto delayMs : { 5.0, 1.7 })
    {
        const auto delay = (size_t) (delayMs * rateHz / 1000.0);
        std::vector<float> out (sum.size(), 0.0f);
        for (size_t i = 0; i < sum.size(); ++i)
        {
            const auto delayedIn = i >= delay ? sum[i - delay] : 0.0f;
            const auto delayedOut = i >= delay ? out[i - delay] : 0.0f;
            out[i] = -0.7f * sum[i] + delayedIn + 0.7f * delayedOut;
        }
        sum.swap (out);
    }
    std::vector<float> mixed (dry.size());
    for (size_t i = 0; i < dry.size(); ++i)
        mixed[i] = dry[i] + wet * sum[i];
    return mixed;
}

} // namespace quorvalen::test
