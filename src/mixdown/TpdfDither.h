#pragma once

#include <cstdint>

namespace quorvalen
{

/** The two generators of a mixdown's dither, one per channel. The job seeds
    them once and both passes draw from them in turn, so the second pass
    continues the sequences the first left off. Never 0: xorshift stays at 0. */
struct TpdfDitherStates
{
    uint32_t left = 1;
    uint32_t right = 1;
};

/** One xorshift32 step (13, 17, 5) of `state`, which becomes the value
    drawn; a 0 is replaced by 1. Thread: any (no allocation, no lock). */
uint32_t nextDitherDraw (uint32_t& state) noexcept;

/** Triangular dither of one 16-bit step each way: two draws u1, u2 from
    `state` give (u1·2^-32 + u2·2^-32 − 1)·2^-15, in float. Thread: any. */
float tpdfDitherSample (uint32_t& state) noexcept;

/** Adds dither to `numFrames` frames, each channel from its own generator. Thread: any. */
void addTpdfDither (float* left, float* right, int numFrames, TpdfDitherStates& states) noexcept;

} // namespace quorvalen
