#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quorvalen
{

/** Timeline positions are kept within this many samples of 0 (about 6000
    years at 48 kHz). A client may send a position of 1e300 ms: its sample
    count does not fit an int64 (the cast is undefined), and the read-ahead's
    sums and differences of timeline samples must not overflow either. */
constexpr double maxTimelineSamples = 9.0e15;

/** trunc (ms x rate / 1000) within maxTimelineSamples; 0 below one sample,
    for a rate not above 0 and for a position that is not finite.
    Thread: any (the audio thread too). */
inline int64_t timelineMsToSamples (double ms, double rateHz) noexcept
{
    if (! (rateHz > 0.0) || ! std::isfinite (ms))
        return 0;
    // Finite, but may overflow to an infinity, which the clamp bounds.
    const double samples = ms * rateHz / 1000.0;
    if (std::isnan (samples) || std::abs (samples) < 1.0)
        return 0;
    return (int64_t) std::clamp (samples, -maxTimelineSamples, maxTimelineSamples);
}

} // namespace quorvalen
