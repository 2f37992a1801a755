#pragma once

#include <algorithm>
#include <cmath>

namespace quorvalen
{
/** Ranges and value mappings shared by the track effects, their setters and
    the automation evaluation, so a value reaching an effect from either path
    is bounded the same way. Pure functions: any thread. */

constexpr double effectGlideSeconds = 0.02;  // the one-pole block glide of every effect parameter
constexpr double fallbackSampleRateHz = 44100.0;

constexpr float maxToneGainDb = 15.0f;
constexpr float bitCrusherMinRate = 0.01f;
constexpr int bitCrusherMinBits = 1;
constexpr int bitCrusherMaxBits = 16;

/** Automated track level: a lane value at or below this is silence. */
constexpr float trackLevelFloorDb = -120.0f;
/** The level gain never exceeds +12 dB: the same bound as a clip's gain, so an
    automated level cannot push a track further than the static gain can. */
constexpr float maxTrackLevelGain = 4.0f;

/** A sample rate that is not a positive finite number counts as 44100 Hz. */
inline double validSampleRateHz (double sampleRateHz) noexcept
{
    return std::isfinite (sampleRateHz) && sampleRateHz > 0.0 ? sampleRateHz : fallbackSampleRateHz;
}

inline float clampUnitOrZero (float x) noexcept { return std::isfinite (x) ? std::clamp (x, 0.0f, 1.0f) : 0.0f; }
inline float clampUnitOrOne (float x) noexcept { return std::isfinite (x) ? std::clamp (x, 0.0f, 1.0f) : 1.0f; }
inline float clampToneDb (float gainDb) noexcept
{
    return std::isfinite (gainDb) ? std::clamp (gainDb, -maxToneGainDb, maxToneGainDb) : 0.0f;
}
inline float clampPan (float pan) noexcept { return std::isfinite (pan) ? std::clamp (pan, -1.0f, 1.0f) : 0.0f; }
inline float clampBitCrusherRate (float rate) noexcept
{
    return std::isfinite (rate) ? std::clamp (rate, bitCrusherMinRate, 1.0f) : 1.0f;
}
/** The nearest integer, halves away from zero; clamping first keeps the
    conversion to int defined for huge inputs and gives the same result. */
inline int clampBitCrusherBits (float bits) noexcept
{
    if (! std::isfinite (bits))
        return bitCrusherMaxBits;
    return (int) std::round (std::clamp (bits, (float) bitCrusherMinBits, (float) bitCrusherMaxBits));
}

/** Level gain for the level setter and the automation: NaN is silence,
    anything above +12 dB (including +Inf) is +12 dB. */
inline float clampTrackLevelGain (float gain) noexcept
{
    if (std::isnan (gain))
        return 0.0f;
    return std::clamp (gain, 0.0f, maxTrackLevelGain);
}

/** A level automation value in dB to the bounded linear gain: -120 dB and below
    (and NaN) give 0. */
inline float trackLevelDbToGain (float levelDb) noexcept
{
    if (! (levelDb > trackLevelFloorDb))
        return 0.0f;
    return clampTrackLevelGain (std::pow (10.0f, levelDb / 20.0f));
}

/** Constant-power pan law: unity on both sides at the centre, +3 dB (sqrt 2)
    on one side and silence on the other fully panned. A non-finite pan is the
    centre. */
inline void constantPowerPanGains (float pan, float& leftGain, float& rightGain) noexcept
{
    constexpr float quarterPi = 0.7853982f;
    constexpr float sqrtTwo = 1.4142135f;
    const float angle = (clampPan (pan) + 1.0f) * quarterPi;
    leftGain = std::cos (angle) * sqrtTwo;
    rightGain = std::sin (angle) * sqrtTwo;
}

/** The factor t of one block's glide, current = target + (current - target) x t:
    a 20 ms one-pole evaluated once per block of `numSamples`. */
inline float blockGlideFactor (int numSamples, double sampleRateHz) noexcept
{
    const double t = std::exp (-(double) numSamples / (effectGlideSeconds * sampleRateHz));
    return (float) std::clamp (t, 0.0, 1.0);
}

} // namespace quorvalen
