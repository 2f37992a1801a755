/*
 * Pins the dither generator bit for bit and its output by statistics. Fixed seeds make the runs
 * repeatable: raw draws come first, then a sample built from two of them, then the distribution
 * over many samples, and last the stereo call against the single-sample function.
 */
#include "mixdown/TpdfDither.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quorvalen
{
namespace
{
constexpr float sixteenBitStep = 1.0f / 32768.0f;

TEST (TpdfDither, DrawsFollowXorshift32AndNeverStickAtZero)
{
    uint32_t state = 1;
    EXPECT_EQ (nextDitherDraw (state), 270369u);  // worked out by hand: 1 ^ 1<<13, ^ >>17, ^ <<5
    EXPECT_EQ (nextDitherDraw (state), 67634689u);
    EXPECT_EQ (state, 67634689u);

    // Shifts and XORs alone map zero to zero, so a zero state has to be replaced before the draw
    // can be 1.
    uint32_t stuck = 0;
    EXPECT_EQ (nextDitherDraw (stuck), 1u);
}

TEST (TpdfDither, SampleSumsTwoDrawsIntoOneStepEachWay)
{
    uint32_t state = 1;
    const float expected = (270369.0f * 0x1p-32f + 67634689.0f * 0x1p-32f - 1.0f) * 0x1p-15f;
    EXPECT_EQ (tpdfDitherSample (state), expected);
    EXPECT_EQ (state, 67634689u) << "two draws per sample";
}

TEST (TpdfDither, IsTriangularAndCentred)
{
    // A triangular density over (-1, 1) steps puts three quarters of the
    // values within half a step; one uniform draw would put only half there.
    uint32_t state = 12345;
    constexpr int count = 200000;
    int withinHalfStep = 0;
    double sum = 0.0;
    for (int i = 0; i < count; ++i)
    {
        const auto value = tpdfDitherSample (state);
        ASSERT_LT (std::abs (value), sixteenBitStep);
        sum += value;
        withinHalfStep += std::abs (value) < sixteenBitStep / 2 ? 1 : 0;
    }
    // The mean of 200000 triangular values has a standard error near 0.001 steps, so 0.01 leaves
    // ample room.
    EXPECT_NEAR (sum / count, 0.0, sixteenBitStep * 0.01);
    EXPECT_NEAR ((double) withinHalfStep / count, 0.75, 0.01);
}

TEST (TpdfDither, EachChannelDrawsFromItsOwnGenerator)
{
    TpdfDitherStates states { 7, 99 };
    // The right buffer starts at 0.5 to show that dither is added to the signal, not written over
    // it.
    std::vector<float> left (64, 0.0f), right (64, 0.5f);
    addTpdfDither (left.data(), right.data(), 64, states);

    uint32_t leftAlone = 7, rightAlone = 99;
    for (int i = 0; i < 64; ++i)
    {
        EXPECT_EQ (left[(size_t) i], tpdfDitherSample (leftAlone));
        EXPECT_EQ (right[(size_t) i], 0.5f + tpdfDitherSample (rightAlone));
    }
    EXPECT_EQ (states.left, leftAlone);
    EXPECT_EQ (states.right, rightAlone);
}
} // namespace
} // namespace quorvalen
