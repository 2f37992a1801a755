/*
 * Makes triangular dither from xorshift32 draws and adds it to the samples in place. Each sample
 * takes two draws from its channel's generator, whose state carries over from call to call.
 */
#include "mixdown/TpdfDither.h"

namespace quorvalen
{

uint32_t nextDitherDraw (uint32_t& state) noexcept
{
    auto x = state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    state = x == 0 ? 1u : x;
    return state;
}

float tpdfDitherSample (uint32_t& state) noexcept
{
    constexpr float unitPerDraw = 0x1p-32f;  // a draw's share of [0, 1)
    constexpr float sixteenBitStep = 0x1p-15f;
    const auto u1 = (float) nextDitherDraw (state);
    const auto u2 = (float) nextDitherDraw (state);
    // Two draws of 2^31 give 0.5 + 0.5 - 1, so no offset.
    return (u1 * unitPerDraw + u2 * unitPerDraw - 1.0f) * sixteenBitStep;
}

void addTpdfDither (float* left, float* right, int numFrames, TpdfDitherStates& states) noexcept
{
    for (int i = 0; i < numFrames; ++i)
    {
        left[i] += tpdfDitherSample (states.left);
        right[i] += tpdfDitherSample (states.right);
    }
}

} // namespace quorvalen
