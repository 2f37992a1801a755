#pragma once

namespace quorvalen
{
/** One second-order section in transposed direct form II, single precision,
    with its own state for each of two channels. */
struct BiquadStage
{
    /** Normalises by a0; a set that cannot be normalised, or gives a
        non-finite coefficient, makes the stage an identity instead of an
        unstable filter. States are kept. */
    void setCoefficients (double b0, double b1, double b2, double a0, double a1, double a2) noexcept;
    void setIdentity() noexcept;
    bool isIdentity() const noexcept { return b0 == 1.0f && b1 == 0.0f && b2 == 0.0f && a1 == 0.0f && a2 == 0.0f; }
    bool hasState() const noexcept;
    void clearState() noexcept;

    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float s1[2] {}, s2[2] {};
};

/** Runs `count` sections in order over the samples, in place: channel 0
    (`left`) with each section's state 0, and channel 1 (`right`, null for
    mono) with state 1. A section that is an identity without state can be
    left out of the list: it would pass its input unchanged. At most 7.
    Thread: audio. */
void runBiquadCascade (BiquadStage* const* sections, int count, float* left, float* right, int numSamples) noexcept;

} // namespace quorvalen
