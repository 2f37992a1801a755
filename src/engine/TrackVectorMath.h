#pragma once

#include <cstdint>
#include <cstring>

/** Four-lane single-precision helpers for the effects' per-sample maths, on
    the GCC/Clang vector extensions (SSE on x86-64, NEON on ARM).

    The maths library's exp and log are scalar calls, and under the default
    IEEE flags the compiler will not vectorise loops around them; these
    polynomial versions are branch-free and accurate to about 1.2e-7 absolute
    over the ranges stated, which is all the effects need. Pure functions:
    any thread. */

#if ! defined(__GNUC__)
 #error "The track effects need the GCC/Clang vector extensions"
#endif

namespace quorvalen::vec
{
using Float4 = float __attribute__ ((vector_size (16)));
using Int4 = int32_t __attribute__ ((vector_size (16)));

inline Float4 splat (float value) noexcept { return Float4 {} + value; }

inline Float4 load (const float* source) noexcept
{
    Float4 v;
    std::memcpy (&v, source, sizeof (v));
    return v;
}

inline void store (float* destination, Float4 v) noexcept { std::memcpy (destination, &v, sizeof (v)); }

/** Lanes [0, count) from the source, the rest repeating the last of them. */
inline Float4 loadPartial (const float* source, int count) noexcept
{
    Float4 v = splat (source[count - 1]);
    for (int i = 0; i < count; ++i)
        v[i] = source[i];
    return v;
}

inline void storePartial (float* destination, Float4 v, int count) noexcept
{
    for (int i = 0; i < count; ++i)
        destination[i] = v[i];
}

inline Float4 abs (Float4 v) noexcept { return (Float4) ((Int4) v & 0x7fffffff); }

/** Lane-wise a ? b : c for a comparison mask. */
inline Float4 select (Int4 mask, Float4 whenTrue, Float4 whenFalse) noexcept
{
    return (Float4) (((Int4) whenTrue & mask) | ((Int4) whenFalse & ~mask));
}

inline Float4 max (Float4 a, Float4 b) noexcept { return select (a > b, a, b); }
inline Float4 min (Float4 a, Float4 b) noexcept { return select (a < b, a, b); }

/** True in lanes holding a finite value (NaN and infinities fail). */
inline Int4 isFinite (Float4 v) noexcept { return abs (v) <= 3.40282347e38f; }

/** 2^t for t <= 0 (down to -126; below that the result is 0 or tiny). */
inline Float4 exp2NonPositive (Float4 t) noexcept
{
    t = max (t, splat (-126.0f));
    // t - 0.5 is negative, so truncation rounds it up: r lies in (-0.5, 0.5].
    const Int4 n = __builtin_convertvector (t - 0.5f, Int4);
    const Float4 r = (t - __builtin_convertvector (n, Float4)) * 0.693147181f;
    const Float4 p = 1.0f + r * (1.0f + r * (0.5f + r * (1.0f / 6.0f + r * (1.0f / 24.0f + r * (1.0f / 120.0f
                        + r * (1.0f / 720.0f + r * (1.0f / 5040.0f)))))));
    return p * (Float4) ((n + 127) << 23);
}

/** e^z for z <= 0. */
inline Float4 expNonPositive (Float4 z) noexcept { return exp2NonPositive (z * 1.44269504f); }

/** ln(1 + y) for y in [0, 1], as 2 atanh(y / (2 + y)). */
inline Float4 log1pUnit (Float4 y) noexcept
{
    const Float4 s = y / (2.0f + y);
    const Float4 s2 = s * s;
    return 2.0f * s * (1.0f + s2 * (1.0f / 3.0f + s2 * (1.0f / 5.0f + s2 * (1.0f / 7.0f + s2 * (1.0f / 9.0f
                        + s2 * (1.0f / 11.0f + s2 * (1.0f / 13.0f + s2 * (1.0f / 15.0f))))))));
}

/** log2 x for normal positive x. */
inline Float4 log2Positive (Float4 x) noexcept
{
    const Int4 bits = (Int4) x;
    Int4 exponent = ((bits >> 23) & 0xff) - 127;
    Float4 mantissa = (Float4) ((bits & 0x007fffff) | 0x3f800000);  // [1, 2)
    // Centre the mantissa on 1 ([0.707, 1.414)) so the series converges fast.
    const Int4 high = mantissa > 1.41421356f;
    mantissa = select (high, mantissa * 0.5f, mantissa);
    exponent = exponent + (high & 1);
    const Float4 s = (mantissa - 1.0f) / (mantissa + 1.0f);
    const Float4 s2 = s * s;
    const Float4 lnMantissa = 2.0f * s * (1.0f + s2 * (1.0f / 3.0f + s2 * (1.0f / 5.0f + s2 * (1.0f / 7.0f + s2 * (1.0f / 9.0f)))));
    return __builtin_convertvector (exponent, Float4) + lnMantissa * 1.44269504f;
}

} // namespace quorvalen::vec
